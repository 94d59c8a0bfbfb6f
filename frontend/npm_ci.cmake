# Installs the front end's packages with `npm ci` when node_modules is missing or older than package-lock.json.
#   cmake -DNPM=<npm> -DFRONTEND_DIR=<frontend> [-DSTAMP=<file to touch>] -P npm_ci.cmake
set(lock "${FRONTEND_DIR}/package-lock.json")
set(installed "${FRONTEND_DIR}/node_modules/.package-lock.json")
if(NOT EXISTS "${installed}" OR "${lock}" IS_NEWER_THAN "${installed}")
  message(STATUS "npm ci in ${FRONTEND_DIR}")
  execute_process(
    COMMAND "${NPM}" ci --no-audit --no-fund
    WORKING_DIRECTORY "${FRONTEND_DIR}"
    RESULT_VARIABLE result)
  if(NOT result EQUAL 0)
    message(FATAL_ERROR "npm ci failed (${result})")
  endif()
endif()
if(STAMP)
  file(TOUCH "${STAMP}")
endif()
