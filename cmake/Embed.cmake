# pelorin_embed(<target> FUNC <name> ROOT <dir> FILES <relative paths...> [DEPENDS <extra...>])
# Adds to <target> a generated source that defines `const server::FileTree& <name>()` holding the
# files. The table is made again, and its object rebuilt, whenever one of the files changes.
function(pelorin_embed target)
  cmake_parse_arguments(ARG "" "FUNC;ROOT" "FILES;DEPENDS" ${ARGN})
  set(out "${CMAKE_CURRENT_BINARY_DIR}/${ARG_FUNC}_embed.cpp")
  set(abs "")
  foreach(f IN LISTS ARG_FILES)
    list(APPEND abs "${ARG_ROOT}/${f}")
  endforeach()
  string(REPLACE ";" "|" files_arg "${ARG_FILES}")
  add_custom_command(
    OUTPUT "${out}"
    COMMAND ${CMAKE_COMMAND} "-DOUT=${out}" "-DFUNC=${ARG_FUNC}" "-DROOT=${ARG_ROOT}"
            "-DFILES=${files_arg}" -P "${PROJECT_SOURCE_DIR}/scripts/embed.cmake"
    DEPENDS ${abs} ${ARG_DEPENDS} "${PROJECT_SOURCE_DIR}/scripts/embed.cmake"
    COMMENT "Embedding ${ARG_FUNC}"
    VERBATIM)
  set_source_files_properties("${out}" PROPERTIES OBJECT_DEPENDS "${abs}")
  target_sources(${target} PRIVATE "${out}")
endfunction()
