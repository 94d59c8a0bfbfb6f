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
# iflytek.cpp, the Boost.Beast client, takes longest of all: alone it compiles beside the
# batches instead of holding one batch on the critical path. Every other file shares a batch,
# so a file's own helpers must not reuse a name another file of its namespace defines
# (anonymous-namespace functions, file-level aliases): name them for what they do.
set(QVX_UNITY_SKIP_SOURCES ${PROJECT_SOURCE_DIR}/src/infrastructure/providers/iflytek.cpp)

# Marks sources of the current directory's targets as compiled alone.
function(qvx_unity_skip)
  set_source_files_properties(${ARGN} PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
endfunction()
