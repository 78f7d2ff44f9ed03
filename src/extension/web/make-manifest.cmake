# Writes one browser's manifest from the shared source:
#   cmake -DIN=manifest.json -DOUT=... -DBROWSER=chromium|firefox -DVERSION=x.y.z -P make-manifest.cmake
# Chromium keeps the public key that fixes its extension ID and runs the
# background as a service worker; Firefox keeps its add-on id, runs the
# background scripts as an event page and needs host access for its
# per-request proxy decision.
file(READ "${IN}" text)
string(REPLACE "@VW_VERSION@" "${VERSION}" text "${text}")
string(JSON firefoxHosts GET "${text}" firefox_host_permissions)
string(JSON text REMOVE "${text}" firefox_host_permissions)
if(BROWSER STREQUAL "chromium")
  string(JSON text REMOVE "${text}" browser_specific_settings)
  string(JSON text REMOVE "${text}" background scripts)
elseif(BROWSER STREQUAL "firefox")
  string(JSON text REMOVE "${text}" key)
  string(JSON text REMOVE "${text}" background service_worker)
  string(JSON text SET "${text}" host_permissions "${firefoxHosts}")
else()
  message(FATAL_ERROR "BROWSER must be chromium or firefox")
endif()
file(WRITE "${OUT}.tmp" "${text}\n")
file(RENAME "${OUT}.tmp" "${OUT}")
