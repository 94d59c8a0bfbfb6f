# Writes a CTest file with one entry per test suite of a GoogleTest executable, so ctest runs the
# suites side by side (one process per suite: a process per test would spend most of its time
# starting the sanitizer runtime). Run after the executable is built:
#   cmake -DEXE=<test exe> -DPREFIX=<entry name prefix> -DOUT=<file> -DLABEL=<label> -DTIMEOUT=<s>
#         "-DLOCKS=<suite regex>=<lock>;..." "-DARGS=<extra args>" -P qvx_gtest_suites.cmake
# A suite whose name matches a LOCKS regex gets that RESOURCE_LOCK (tests that share fixed ports).
execute_process(COMMAND "${EXE}" --gtest_list_tests OUTPUT_VARIABLE listing RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "${EXE} --gtest_list_tests failed (${rc})")
endif()
string(REPLACE "\n" ";" lines "${listing}")
set(suites)
foreach(line IN LISTS lines)
  # Suite lines start in the first column ("Suite." or "Prefix/Suite/0.  # TypeParam = ...").
  if(line MATCHES "^([^ #][^ ]*)\\.")
    list(APPEND suites "${CMAKE_MATCH_1}")
  endif()
endforeach()
list(REMOVE_DUPLICATES suites)
set(out "# Written by qvx_gtest_suites.cmake from ${EXE}\n")
foreach(suite IN LISTS suites)
  set(name "${PREFIX}${suite}")
  string(APPEND out "add_test([=[${name}]=] [=[${EXE}]=] [=[--gtest_filter=${suite}.*]=] ${ARGS})\n")
  set(props "LABELS [=[${LABEL}]=] TIMEOUT ${TIMEOUT}")
  foreach(pair IN LISTS LOCKS)
    string(REGEX MATCH "^([^=]*)=(.*)$" _ "${pair}")
    set(pattern "${CMAKE_MATCH_1}")
    set(lock "${CMAKE_MATCH_2}")
    if(suite MATCHES "${pattern}")
      string(APPEND props " RESOURCE_LOCK [=[${lock}]=]")
    endif()
  endforeach()
  string(APPEND out "set_tests_properties([=[${name}]=] PROPERTIES ${props})\n")
endforeach()
file(WRITE "${OUT}.new" "${out}")
file(RENAME "${OUT}.new" "${OUT}")
