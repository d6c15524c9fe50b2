# A release build puts HUSHLET_NOTE_SERVER into every link it makes and uploads there. Over plain
# http the envelope and the reader page travel unprotected, and browsers give the reader page no
# WebCrypto off loopback; the default (the local server of scripts/run) suits only development.
# Also runs alone: cmake -DCMAKE_BUILD_TYPE=… -DHUSHLET_NOTE_SERVER=… -P NoteServerAddress.cmake
if(CMAKE_BUILD_TYPE MATCHES "^(Release|RelWithDebInfo|MinSizeRel)$" AND NOT HUSHLET_NOTE_SERVER MATCHES "^https://")
  message(WARNING "HUSHLET_NOTE_SERVER is '${HUSHLET_NOTE_SERVER}', not an https address: this "
                  "${CMAKE_BUILD_TYPE} build would upload notes and hand out links over plain http, "
                  "where the reader page cannot open them off loopback. Set the note server's public "
                  "address: -DHUSHLET_NOTE_SERVER=https://notes.example.org")
endif()
