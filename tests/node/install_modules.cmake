# Installs the client libraries of the Node.js tests into DEST_DIR with `npm ci`, from the
# package.json and package-lock.json in SOURCE_DIR. Skipped when DEST_DIR already holds the
# modules of the same lockfile, so repeated test runs neither reinstall nor need the network.
#
# cmake -DSOURCE_DIR=... -DDEST_DIR=... -DNPM=... -P install_modules.cmake

set(lock ${SOURCE_DIR}/package-lock.json)
set(stamp ${DEST_DIR}/node_modules/.installed-package-lock.json)
if(EXISTS ${stamp})
  file(SHA256 ${lock} wanted)
  file(SHA256 ${stamp} installed)
  if(wanted STREQUAL installed)
    return()
  endif()
endif()

file(MAKE_DIRECTORY ${DEST_DIR})
file(COPY ${SOURCE_DIR}/package.json ${lock} DESTINATION ${DEST_DIR})
execute_process(COMMAND ${NPM} ci --no-audit --no-fund
                WORKING_DIRECTORY ${DEST_DIR}
                RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "npm ci failed in ${DEST_DIR} (status ${status})")
endif()
file(COPY_FILE ${lock} ${stamp})
