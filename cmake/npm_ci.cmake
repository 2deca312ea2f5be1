# Runs `npm ci` in DIR when its package.json or package-lock.json changed
# since the last run, or its node_modules is gone; STAMP remembers the
# digest of the two files. The stamp is only written after a run, so what
# depends on it rebuilds only when the packages really changed.
#
# cmake -DNPM=<npm> -DDIR=<folder> -DSTAMP=<file> -P npm_ci.cmake
file(SHA256 ${DIR}/package.json manifest)
file(SHA256 ${DIR}/package-lock.json lock)
set(want "${manifest} ${lock}")
set(have "")
if(EXISTS ${STAMP})
  file(READ ${STAMP} have)
endif()
# A lock without packages leaves no node_modules behind.
file(READ ${DIR}/package-lock.json lock_text)
string(FIND "${lock_text}" "\"node_modules/" first_package)
if(have STREQUAL want AND (IS_DIRECTORY ${DIR}/node_modules OR first_package EQUAL -1))
  return()
endif()
message(STATUS "npm ci in ${DIR}")
execute_process(COMMAND ${NPM} ci --no-audit --no-fund --loglevel=error
                WORKING_DIRECTORY ${DIR} RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "npm ci in ${DIR} failed (${rc})")
endif()
file(WRITE ${STAMP} "${want}")
