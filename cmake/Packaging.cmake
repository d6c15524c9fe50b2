# What `cmake --install` puts beside the binaries, and the two Debian packages CPack makes of it:
# `hushlet` (the app, hushlet-open and hushlet-send) and `hushlet-noteserver` (the server, its systemd unit,
# settings and the nginx site as an example). Each depends on exactly the shared libraries its
# binaries link (dpkg-shlibdeps), so a clean machine gets the rest from apt; packaging/build-debs
# builds them on each Debian release, against that release's libraries.
include(GNUInstallDirs)

# Each package's copyright file and changelog, as Debian policy wants them (the changelog
# compressed reproducibly, without a name or time in the gzip header).
set(DEBIAN_FILES ${PROJECT_SOURCE_DIR}/packaging/noteserver/debian)
set(VERSION ${PROJECT_VERSION})
configure_file(${DEBIAN_FILES}/changelog ${CMAKE_BINARY_DIR}/debian/changelog @ONLY)
execute_process(COMMAND gzip -9nf ${CMAKE_BINARY_DIR}/debian/changelog)
foreach(component app noteserver)
  if(component STREQUAL app)
    set(package hushlet)
  else()
    set(package hushlet-noteserver)
  endif()
  install(FILES ${DEBIAN_FILES}/copyright ${CMAKE_BINARY_DIR}/debian/changelog.gz
          DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/${package} COMPONENT ${component})
endforeach()

set(CPACK_COMPONENTS_ALL noteserver)
if(HUSHLET_BUILD_GTK)
  list(APPEND CPACK_COMPONENTS_ALL app)
  install(FILES ${PROJECT_SOURCE_DIR}/packaging/app.hushlet.Hushlet.desktop DESTINATION ${CMAKE_INSTALL_DATADIR}/applications)

  # The hicolor theme wants the pixel size in the folder name; the @2x drawing is the 256 one.
  foreach(icon "32x32.png=32x32" "128x128.png=128x128" "128x128@2x.png=256x256")
    string(REPLACE "=" ";" icon "${icon}")
    list(GET icon 0 file)
    list(GET icon 1 size)
    install(FILES ${PROJECT_SOURCE_DIR}/icons/${file}
            DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/${size}/apps RENAME hushlet.png)
  endforeach()
endif()

# The server's reader page is compiled into its binary; the rest of its package is set-up.
set(NOTESERVER_FILES ${PROJECT_SOURCE_DIR}/packaging/noteserver)
install(FILES ${NOTESERVER_FILES}/hushlet-noteserver.service DESTINATION lib/systemd/system COMPONENT noteserver)
# Beside the binary, not under /usr/share/doc: minimal images drop the docs.
install(FILES ${NOTESERVER_FILES}/nginx/hushlet-noteserver.conf DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/hushlet-noteserver
        COMPONENT noteserver)
install(FILES ${NOTESERVER_FILES}/hushlet-noteserver.default DESTINATION /etc/default RENAME hushlet-noteserver
        COMPONENT noteserver)
install(FILES ${PROJECT_SOURCE_DIR}/tools/noteserver/README.md
        DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/hushlet-noteserver COMPONENT noteserver)

set(CPACK_GENERATOR DEB)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_PACKAGE_NAME hushlet)
set(CPACK_PACKAGE_VENDOR "Hushlet")
set(CPACK_PACKAGE_CONTACT "Hushlet maintainers <maintainers@hushlet.invalid>")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)

set(CPACK_DEBIAN_APP_PACKAGE_NAME hushlet)
set(CPACK_DEBIAN_APP_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_APP_DESCRIPTION
    "Tray app that seals secrets into one-time links\nType or paste a secret, or press a global hotkey in any X11 application to\ntake its selection. Hushlet encrypts the text locally, stores only the sealed\nenvelope on a note server, and puts a one-time link on the clipboard.")
# Run-time programs, not libraries, so dpkg-shlibdeps cannot see them: xdg-open opens links.
set(CPACK_DEBIAN_APP_PACKAGE_DEPENDS "xdg-utils")

set(CPACK_DEBIAN_NOTESERVER_PACKAGE_NAME hushlet-noteserver)
set(CPACK_DEBIAN_NOTESERVER_PACKAGE_SECTION net)
set(CPACK_DEBIAN_NOTESERVER_DESCRIPTION
    "Note server for Hushlet's one-time links\nStores sealed note envelopes for their lifetime, hands each out once, and\nserves the reader page for share links. It never sees a key or a password.\nRuns as a hardened systemd service behind a TLS proxy, on its own memory\nstore or on Redis.")
set(CPACK_DEBIAN_NOTESERVER_PACKAGE_SUGGESTS "nginx, redis-server, redis-sentinel")
set(CPACK_DEBIAN_NOTESERVER_PACKAGE_CONTROL_EXTRA
    ${NOTESERVER_FILES}/debian/conffiles ${NOTESERVER_FILES}/debian/postinst
    ${NOTESERVER_FILES}/debian/prerm ${NOTESERVER_FILES}/debian/postrm)
set(CPACK_DEBIAN_NOTESERVER_PACKAGE_CONTROL_STRICT_PERMISSION ON)

include(CPack)
