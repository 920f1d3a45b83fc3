# tv4_embed_tree(<target> SYMBOL <name> BASE <dir> [FILES <f>...])
# Compiles every file below BASE (or the FILES given) into <target> as
# tv4::embedded::<name>(), a Bundle of relative paths and immutable bytes.
if(NOT TARGET tv4_embed_tool)
  add_executable(tv4_embed_tool ${CMAKE_SOURCE_DIR}/tools/embed/embed_tree.cpp)
  set_target_properties(tv4_embed_tool PROPERTIES CXX_STANDARD 20)
endif()

function(tv4_embed_tree target)
  cmake_parse_arguments(ARG "" "SYMBOL;BASE" "FILES" ${ARGN})
  if(NOT ARG_FILES)
    file(GLOB_RECURSE ARG_FILES CONFIGURE_DEPENDS LIST_DIRECTORIES false "${ARG_BASE}/*")
  endif()
  set(out_dir ${CMAKE_CURRENT_BINARY_DIR}/embedded)
  set(out_cpp ${out_dir}/${ARG_SYMBOL}.cpp)
  set(out_hpp ${out_dir}/${ARG_SYMBOL}.hpp)
  file(MAKE_DIRECTORY ${out_dir})
  # The file list goes through a response-free argv; keep trees modest.
  add_custom_command(
    OUTPUT ${out_cpp} ${out_hpp}
    COMMAND tv4_embed_tool ${out_cpp} ${out_hpp} ${ARG_SYMBOL} ${ARG_BASE} ${ARG_FILES}
    DEPENDS tv4_embed_tool ${ARG_FILES}
    COMMENT "Embedding ${ARG_SYMBOL}"
    VERBATIM)
  target_sources(${target} PRIVATE ${out_cpp})
  target_include_directories(${target} PUBLIC ${out_dir})
endfunction()
