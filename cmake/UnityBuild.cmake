# Unity builds: a target's sources are compiled in batches of a few files per compiler
# run, so the heavy headers (nlohmann/json, fmt, spdlog, gtest, cpp-httplib) are parsed
# and their templates compiled once per batch instead of once per file. Files that cannot
# share a batch (helpers of the same name in one namespace) are listed with
# qvx_unity_skip and compiled alone.
option(QVX_UNITY_BUILD "Compile the libraries and test programs in batches of files" ON)
set(QVX_UNITY_BATCH_SIZE 16 CACHE STRING "Files per batch of a unity build")

function(qvx_unity target)
  if(QVX_UNITY_BUILD)
    set_target_properties(${target} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE ${QVX_UNITY_BATCH_SIZE})
  endif()
endfunction()

# Sources of src/ that are compiled alone (also by the fuzz build, which compiles them too).
# iflytek.cpp, the Boost.Beast client, takes longest of all: alone it compiles beside the batches.
set(QVX_UNITY_SKIP_SOURCES)
foreach(file
    application/action_orchestrator/orchestrator.cpp
    application/action_orchestrator/panel_overlay_guard.cpp
    application/connections/connection_helpers.cpp
    application/connections/connection_provider_setup.cpp
    application/connections/connection_rules.cpp
    application/delivery/save_to_file.cpp
    application/pipeline/reply_normalize.cpp
    commands/frontend_support_commands.cpp
    config/settings_normalize.cpp
    domain/action_options.cpp
    domain/action_traits.cpp
    domain/chat_records.cpp
    domain/connection_json.cpp
    domain/history_entry.cpp
    domain/preset_request_params.cpp
    domain/prompt_library_entry.cpp
    domain/quick_prompt.cpp
    domain/stt_config.cpp
    infrastructure/catalogs/phrase_stores.cpp
    infrastructure/catalogs/quick_prompt_catalog.cpp
    infrastructure/catalogs/token_usage.cpp
    infrastructure/catalogs/user_prompt_catalog.cpp
    infrastructure/clipboard/clipboard_paste.cpp
    infrastructure/providers/google_gemini.cpp
    infrastructure/providers/iflytek.cpp
    infrastructure/providers/iflytek_wire.cpp
    infrastructure/providers/openai_reply.cpp
    infrastructure/providers/request_body.cpp
    infrastructure/providers/sse_parser.cpp)
  list(APPEND QVX_UNITY_SKIP_SOURCES ${PROJECT_SOURCE_DIR}/src/${file})
endforeach()

# Marks sources of the current directory's targets as compiled alone.
function(qvx_unity_skip)
  set_source_files_properties(${ARGN} PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
endfunction()
