# What `cmake --install` puts beside the binary, and the Debian package CPack makes of it.
# The package depends on exactly the shared libraries the binary links (dpkg-shlibdeps), so a
# clean machine gets GTK, WebKitGTK and the rest from apt.
if(NOT HUSHLET_BUILD_GTK)
  return()
endif()

include(GNUInstallDirs)

install(FILES ${PROJECT_SOURCE_DIR}/packaging/app.hushlet.Hushlet.desktop DESTINATION ${CMAKE_INSTALL_DATADIR}/applications)

# The hicolor theme wants the pixel size in the folder name; the @2x drawing is the 256 one.
foreach(icon "32x32.png=32x32" "128x128.png=128x128" "128x128@2x.png=256x256")
  string(REPLACE "=" ";" icon "${icon}")
  list(GET icon 0 file)
  list(GET icon 1 size)
  install(FILES ${PROJECT_SOURCE_DIR}/icons/${file}
          DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/${size}/apps RENAME hushlet.png)
endforeach()

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME hushlet)
set(CPACK_PACKAGE_VENDOR "Hushlet")
set(CPACK_PACKAGE_CONTACT "Hushlet maintainers <maintainers@hushlet.invalid>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Tray app that seals secrets into one-time links")
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION
    "Type or paste a secret, or press a global hotkey in any X11 application to take its\nselection. Hushlet encrypts the text locally, stores only the sealed envelope on a note\nserver, and puts a one-time link on the clipboard.")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# Run-time programs, not libraries, so dpkg-shlibdeps cannot see them: xdg-open opens links.
set(CPACK_DEBIAN_PACKAGE_DEPENDS "xdg-utils")

include(CPack)
