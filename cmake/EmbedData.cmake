# Embeds the locale data kept as files (data/locale/) into a static library.
#
#   qvx_embed_locale_data(<target>
#     ENGLISH <en.json>
#     BUNDLED_DIR <folder with <code>.json files>
#     FINISHED <finished.txt>    # the languages whose translation is complete
#     CODES <code> ...)          # the bundled translations in their stored order
#
# A small host program (data/tools/embed_locale_data.cpp) turns the files into two C++
# sources at build time, after checking every translation against the English table (a bad
# file fails the build); editing any input file regenerates them. The library defines the
# accessors declared in src/infrastructure/locale/locale_data.hpp and depends on nothing
# but the standard library.
function(qvx_embed_locale_data target)
  cmake_parse_arguments(ARG "" "ENGLISH;BUNDLED_DIR;FINISHED" "CODES" ${ARGN})
  if(NOT ARG_ENGLISH OR NOT ARG_BUNDLED_DIR OR NOT ARG_FINISHED OR NOT ARG_CODES)
    message(FATAL_ERROR "qvx_embed_locale_data: ENGLISH, BUNDLED_DIR, FINISHED and CODES are required")
  endif()

  if(NOT TARGET qvx_embed_locale_data)
    # The check is a library of its own so that the unit tests can call it too.
    add_library(qvx_locale_check STATIC ${PROJECT_SOURCE_DIR}/data/tools/locale_check.cpp)
    target_include_directories(qvx_locale_check PUBLIC ${PROJECT_SOURCE_DIR}/data/tools)
    target_link_libraries(qvx_locale_check PUBLIC nlohmann_json::nlohmann_json OpenSSL::Crypto)
    add_executable(qvx_embed_locale_data ${PROJECT_SOURCE_DIR}/data/tools/embed_locale_data.cpp)
    target_link_libraries(qvx_embed_locale_data PRIVATE qvx_locale_check)
    # The translations' fingerprints are computed here, once, by the program's own hash.
    target_sources(qvx_embed_locale_data PRIVATE ${PROJECT_SOURCE_DIR}/src/infrastructure/locale/siphash.cpp)
    target_include_directories(qvx_embed_locale_data PRIVATE ${PROJECT_SOURCE_DIR}/src)
  endif()

  set(out_dir ${CMAKE_CURRENT_BINARY_DIR}/embedded)
  set(inputs ${ARG_ENGLISH} ${ARG_FINISHED})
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
    COMMAND qvx_embed_locale_data ${out_dir} ${ARG_ENGLISH} ${ARG_FINISHED} ${pairs}
    DEPENDS qvx_embed_locale_data ${inputs}
    COMMENT "Embedding the locale data"
    VERBATIM)

  # The same arguments for the locale_check test entry (tests/CMakeLists.txt).
  set_property(GLOBAL PROPERTY QVX_LOCALE_CHECK_ARGS ${ARG_ENGLISH} ${ARG_FINISHED} ${pairs})

  add_library(${target} STATIC ${outputs})
  target_include_directories(${target} PRIVATE ${PROJECT_SOURCE_DIR}/src)
endfunction()
