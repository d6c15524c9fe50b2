# hushlet_embed_assets(<target> DIR <built folder> NAMESPACE <c++ namespace> DEPENDS <stamp or target>...)
# Makes a static library whose <namespace>::assets() returns the folder's files, Brotli-compressed.
add_executable(embed_assets ${CMAKE_CURRENT_LIST_DIR}/embed_assets.cpp)
target_link_libraries(embed_assets PRIVATE PkgConfig::BROTLI)
# The tool runs at build time: keep sanitizer runtimes out of it.
target_compile_options(embed_assets PRIVATE -fno-sanitize=all)
target_link_options(embed_assets PRIVATE -fno-sanitize=all)

function(hushlet_embed_assets target)
  cmake_parse_arguments(ARG "" "DIR;NAMESPACE" "DEPENDS" ${ARGN})
  set(out ${CMAKE_CURRENT_BINARY_DIR}/${target}.cpp)
  add_custom_command(
    OUTPUT ${out}
    COMMAND embed_assets ${ARG_DIR} ${out} ${ARG_NAMESPACE}
    DEPENDS embed_assets ${ARG_DEPENDS}
    COMMENT "Embedding ${ARG_DIR} (Brotli)"
    VERBATIM)
  add_library(${target} STATIC ${out})
  target_include_directories(${target} PUBLIC ${PROJECT_SOURCE_DIR}/src)
endfunction()
