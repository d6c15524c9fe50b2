# The live-Wayland capture harness (wayland_desktop.h), shared by the integration tests and
# bench/wayland_capture.
if(TARGET wayland_desktop)
  return()
endif()
include(${CMAKE_CURRENT_LIST_DIR}/../x11/harness.cmake)
add_library(wayland_desktop STATIC ${CMAKE_CURRENT_LIST_DIR}/wayland_desktop.cpp)
target_include_directories(wayland_desktop PUBLIC ${CMAKE_CURRENT_LIST_DIR})
target_link_libraries(wayland_desktop PUBLIC capture_desktop)
