# The live-X11 capture harness (desktop.h), shared by the integration tests and bench/capture.
if(TARGET capture_desktop)
  return()
endif()
pkg_check_modules(CAPTURE_GTK REQUIRED IMPORTED_TARGET gtk+-3.0 x11)

# The frontmost application of a capture: a focused entry with its text selected.
add_executable(capture_selection_app ${CMAKE_CURRENT_LIST_DIR}/selection_app.cpp)
target_link_libraries(capture_selection_app PRIVATE PkgConfig::CAPTURE_GTK)
# One place whichever folder includes this first (wayland/ does, by name order): e2e looks there.
set_target_properties(capture_selection_app PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests/integration/x11)

add_library(capture_desktop STATIC ${CMAKE_CURRENT_LIST_DIR}/desktop.cpp)
target_include_directories(capture_desktop PUBLIC ${CMAKE_CURRENT_LIST_DIR})
target_link_libraries(capture_desktop PUBLIC hushlet_gtk)
target_compile_definitions(capture_desktop PRIVATE SELECTION_APP="$<TARGET_FILE:capture_selection_app>")
add_dependencies(capture_desktop capture_selection_app)
