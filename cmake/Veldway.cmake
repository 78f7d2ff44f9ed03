# Shared build helpers.

set(VW_WARNINGS -Wall -Wextra -Wpedantic)
# GCC 12's libstdc++ makes optimised builds report "literal" + std::string
# as an overlapping memcpy (GCC bug 105329); the warning says nothing there.
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND CMAKE_CXX_COMPILER_VERSION VERSION_LESS 13)
  list(APPEND VW_WARNINGS -Wno-restrict)
endif()

if(VW_SANITIZE STREQUAL "address")
  add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
elseif(VW_SANITIZE STREQUAL "thread")
  add_compile_options(-fsanitize=thread -fno-omit-frame-pointer)
  add_link_options(-fsanitize=thread)
elseif(NOT VW_SANITIZE STREQUAL "")
  message(FATAL_ERROR "VW_SANITIZE must be '', 'address' or 'thread'")
endif()

# Adds every direct subfolder of DIR that has a CMakeLists.txt, so each
# component owns its own build file.
function(vw_add_subdirectories dir)
  file(GLOB children LIST_DIRECTORIES true RELATIVE ${CMAKE_SOURCE_DIR}/${dir} ${CMAKE_SOURCE_DIR}/${dir}/*)
  list(SORT children)
  if(EXISTS ${CMAKE_SOURCE_DIR}/${dir}/CMakeLists.txt)
    add_subdirectory(${CMAKE_SOURCE_DIR}/${dir} ${CMAKE_BINARY_DIR}/${dir})
    return()
  endif()
  foreach(child ${children})
    if(IS_DIRECTORY ${CMAKE_SOURCE_DIR}/${dir}/${child} AND EXISTS ${CMAKE_SOURCE_DIR}/${dir}/${child}/CMakeLists.txt)
      add_subdirectory(${CMAKE_SOURCE_DIR}/${dir}/${child} ${CMAKE_BINARY_DIR}/${dir}/${child})
    endif()
  endforeach()
endfunction()

# Project warnings for one of our own targets.
function(vw_target_warnings target)
  target_compile_options(${target} PRIVATE ${VW_WARNINGS})
endfunction()

# Places an executable (or shared library) at DIR inside the bundle and marks
# it as part of the bundle, so the bundle is re-signed when it changes.
function(vw_bundle_target target dir)
  get_target_property(type ${target} TYPE)
  if(type STREQUAL "SHARED_LIBRARY" OR type STREQUAL "MODULE_LIBRARY")
    set_target_properties(${target} PROPERTIES LIBRARY_OUTPUT_DIRECTORY ${dir})
  else()
    set_target_properties(${target} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${dir})
  endif()
  set_property(GLOBAL APPEND PROPERTY VW_BUNDLE_TARGETS ${target})
endfunction()

# Files copied or generated into the bundle by custom commands.
function(vw_bundle_files)
  set_property(GLOBAL APPEND PROPERTY VW_BUNDLE_FILES ${ARGN})
endfunction()

# A GoogleTest executable. LABEL is one of unit, integration, e2e, slow.
# ISOLATED runs it (discovery included) in fresh network and PID namespaces
# with a temporary HOME, for tests that bind the control ports or start daemons.
# RESOURCE_LOCK names a shared host resource: tests holding the same name never
# run at the same time. Isolated tests that make /Applications or /Volumes and
# remove it afterwards take "system-folders": removing a folder detaches every
# mount on it, also the private ones in another test's mount namespace.
function(vw_add_gtest name)
  cmake_parse_arguments(ARG "ISOLATED" "LABEL;TIMEOUT;RESOURCE_LOCK" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} GTest::gtest GTest::gmock GTest::gtest_main Threads::Threads)
  vw_target_warnings(${name})
  if(NOT ARG_LABEL)
    set(ARG_LABEL unit)
  endif()
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT 120)
  endif()
  # Every test runs through a small wrapper that exports where the build
  # lives (VW_BUILD_DIR, VW_SOURCE_DIR, VW_BUNDLE_DIR); isolated ones go on
  # through the namespace harness. Discovery uses the same path.
  set(emulator ${CMAKE_BINARY_DIR}/test-env.sh)
  if(ARG_ISOLATED)
    list(APPEND emulator ${CMAKE_SOURCE_DIR}/tests/support/isolate.sh)
  endif()
  set_target_properties(${name} PROPERTIES CROSSCOMPILING_EMULATOR "${emulator}")
  set(properties LABELS ${ARG_LABEL} TIMEOUT ${ARG_TIMEOUT})
  if(ARG_RESOURCE_LOCK)
    list(APPEND properties RESOURCE_LOCK ${ARG_RESOURCE_LOCK})
  endif()
  gtest_discover_tests(${name}
    DISCOVERY_MODE PRE_TEST
    PROPERTIES ${properties})
endfunction()

# The wrapper every test runs through.
file(WRITE ${CMAKE_BINARY_DIR}/test-env.sh "#!/bin/sh
export VW_BUILD_DIR='${CMAKE_BINARY_DIR}'
export VW_SOURCE_DIR='${CMAKE_SOURCE_DIR}'
export VW_BUNDLE_DIR='${CMAKE_BINARY_DIR}/Veldway.app'
exec \"$@\"
")
file(CHMOD ${CMAKE_BINARY_DIR}/test-env.sh PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)

# Called once at the end of the top-level file: the bundle target, which
# depends on every part of the bundle and signs it when a signing tool exists.
function(vw_finish_bundle)
  get_property(targets GLOBAL PROPERTY VW_BUNDLE_TARGETS)
  get_property(files GLOBAL PROPERTY VW_BUNDLE_FILES)
  set(deps ${files})
  foreach(t ${targets})
    list(APPEND deps $<TARGET_FILE:${t}>)
  endforeach()
  if(TARGET vw-codesign)
    add_custom_command(
      OUTPUT ${CMAKE_BINARY_DIR}/bundle-signed.stamp
      COMMAND $<TARGET_FILE:vw-codesign> --sign --key ${VW_SIGNING_KEY} --certificate ${VW_SIGNING_CERTIFICATE}
              --identifier dev.quillfern.Veldway --team ${VW_TEAM_ID} ${VW_BUNDLE_DIR}
      COMMAND ${CMAKE_COMMAND} -E touch ${CMAKE_BINARY_DIR}/bundle-signed.stamp
      DEPENDS ${deps} vw-codesign ${targets} ${VW_SIGNING_KEY} ${VW_SIGNING_CERTIFICATE}
      COMMENT "Signing Veldway.app")
    add_custom_target(veldway_bundle ALL DEPENDS ${CMAKE_BINARY_DIR}/bundle-signed.stamp)
  else()
    add_custom_target(veldway_bundle ALL DEPENDS ${deps} ${targets})
  endif()
endfunction()

# libFuzzer targets. The code under test is compiled again with coverage
# instrumentation and ASan/UBSan, not linked from the libraries of the normal
# build, so that libFuzzer sees its coverage and the sanitizers check it.
# Every fuzzer joins the `fuzzers` target, which CI builds from a clean
# configure so that a broken fuzz build shows the day it breaks.
set(VW_FUZZ_SANITIZERS address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)

# The code under test, compiled once for several fuzzers of it.
function(vw_add_fuzz_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES;LIBS;DEFINITIONS" ${ARGN})
  add_library(${name} STATIC ${ARG_SOURCES})
  target_include_directories(${name} PUBLIC ${CMAKE_SOURCE_DIR}/src)
  target_link_libraries(${name} PUBLIC vw_platform ${ARG_LIBS})
  target_compile_definitions(${name} PUBLIC ${ARG_DEFINITIONS})
  target_compile_options(${name} PUBLIC -fsanitize=fuzzer-no-link,${VW_FUZZ_SANITIZERS})
  set_target_properties(${name} PROPERTIES EXCLUDE_FROM_ALL TRUE)
endfunction()

# One fuzzer: its entry point and the code under test (SOURCES, or LIBS made
# with vw_add_fuzz_library).
function(vw_add_fuzzer name)
  cmake_parse_arguments(ARG "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_include_directories(${name} PRIVATE ${CMAKE_SOURCE_DIR}/src)
  target_link_libraries(${name} PRIVATE vw_platform ${ARG_LIBS})
  target_compile_options(${name} PRIVATE -fsanitize=fuzzer,${VW_FUZZ_SANITIZERS})
  target_link_options(${name} PRIVATE -fsanitize=fuzzer,${VW_FUZZ_SANITIZERS})
  vw_target_warnings(${name})
  add_dependencies(fuzzers ${name})
endfunction()
