# Writes Info.plist from its template (cmake -P). The public update key is
# given as KEY, or read from KEY_FILE when the build made it. SUFeedURL is
# written only when FEED_URL is given.
if(KEY_FILE)
  file(READ ${KEY_FILE} SU_PUBLIC_ED_KEY)
  string(STRIP "${SU_PUBLIC_ED_KEY}" SU_PUBLIC_ED_KEY)
else()
  set(SU_PUBLIC_ED_KEY "${KEY}")
endif()
set(SU_FEED_URL_ENTRY "")
if(FEED_URL)
  string(REPLACE "&" "&amp;" escaped "${FEED_URL}")
  string(REPLACE "<" "&lt;" escaped "${escaped}")
  string(REPLACE ">" "&gt;" escaped "${escaped}")
  set(SU_FEED_URL_ENTRY "\t<key>SUFeedURL</key>\n\t<string>${escaped}</string>\n")
endif()
set(PROJECT_VERSION ${VERSION})
configure_file(${IN} ${OUT} @ONLY)
