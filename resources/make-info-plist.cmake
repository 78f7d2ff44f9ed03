# Writes Info.plist from its template (cmake -P). The public update key is
# given as KEY, or read from KEY_FILE when the build made it.
if(KEY_FILE)
  file(READ ${KEY_FILE} SU_PUBLIC_ED_KEY)
  string(STRIP "${SU_PUBLIC_ED_KEY}" SU_PUBLIC_ED_KEY)
else()
  set(SU_PUBLIC_ED_KEY "${KEY}")
endif()
set(PROJECT_VERSION ${VERSION})
configure_file(${IN} ${OUT} @ONLY)
