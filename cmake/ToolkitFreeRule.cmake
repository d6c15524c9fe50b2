# hushlet_toolkit_free(<target> <folder>)
#   The rule that the core and the neutral shell never include a GTK, GDK, WebKit, GLib/GIO, X11 or
#   Wayland header, made part of the build: before <target> compiles, every source and header directly
#   in <folder> is read, and an include of such a header (or of anything under shell/gtk/) stops the
#   build with the file and line. Headers the folder includes from elsewhere in src/ are checked by
#   their own folder's rule.
function(hushlet_toolkit_free target folder)
  file(GLOB files CONFIGURE_DEPENDS ${folder}/*.h ${folder}/*.cpp ${folder}/*.inc)
  set(stamp ${CMAKE_CURRENT_BINARY_DIR}/${target}.toolkit-free)
  add_custom_command(
    OUTPUT ${stamp}
    COMMAND ${CMAKE_COMMAND} -DFOLDER=${folder} -DSTAMP=${stamp} -P ${PROJECT_SOURCE_DIR}/cmake/check_toolkit_free.cmake
    DEPENDS ${files} ${PROJECT_SOURCE_DIR}/cmake/check_toolkit_free.cmake
    COMMENT "Checking that ${target} includes no toolkit header"
    VERBATIM)
  add_custom_target(${target}_toolkit_free DEPENDS ${stamp})
  add_dependencies(${target} ${target}_toolkit_free)
endfunction()
