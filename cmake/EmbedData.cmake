# Embeds the locale data kept as files (data/locale/) into a static library.
#
#   qvx_embed_locale_data(<target>
#     ENGLISH <en.json>
#     BUNDLED_DIR <folder with <code>.json files>
#     CODES <code> ...)          # the bundled translations in their stored order
#
# A small host program (data/tools/embed_locale_data.cpp) turns the files into two C++
# sources at build time; editing any input file regenerates them. The library defines the
# accessors declared in src/infrastructure/locale/locale_data.hpp and depends on nothing
# but the standard library.
function(qvx_embed_locale_data target)
  cmake_parse_arguments(ARG "" "ENGLISH;BUNDLED_DIR" "CODES" ${ARGN})
  if(NOT ARG_ENGLISH OR NOT ARG_BUNDLED_DIR OR NOT ARG_CODES)
    message(FATAL_ERROR "qvx_embed_locale_data: ENGLISH, BUNDLED_DIR and CODES are required")
  endif()

  if(NOT TARGET qvx_embed_locale_data)
    add_executable(qvx_embed_locale_data ${PROJECT_SOURCE_DIR}/data/tools/embed_locale_data.cpp)
    target_link_libraries(qvx_embed_locale_data PRIVATE nlohmann_json::nlohmann_json)
  endif()

  set(out_dir ${CMAKE_CURRENT_BINARY_DIR}/embedded)
  set(inputs ${ARG_ENGLISH})
  set(pairs)
  foreach(code IN LISTS ARG_CODES)
    set(file ${ARG_BUNDLED_DIR}/${code}.json)
    if(NOT EXISTS ${file})
      message(FATAL_ERROR "qvx_embed_locale_data: missing ${file}")
    endif()
    list(APPEND inputs ${file})
    list(APPEND pairs "${code}=${file}")
  endforeach()

  set(outputs ${out_dir}/english_table.cpp ${out_dir}/bundled_locales.cpp)
  add_custom_command(
    OUTPUT ${outputs}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${out_dir}
    COMMAND qvx_embed_locale_data ${out_dir} ${ARG_ENGLISH} ${pairs}
    DEPENDS qvx_embed_locale_data ${inputs}
    COMMENT "Embedding the locale data"
    VERBATIM)

  add_library(${target} STATIC ${outputs})
  target_include_directories(${target} PRIVATE ${PROJECT_SOURCE_DIR}/src)
endfunction()
