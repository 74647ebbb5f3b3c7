# The version text: <version>-<branch>.<commit count>+<7 hex digits of the commit>.
set(VELTO_GIT_BRANCH "unknown")
set(VELTO_GIT_COUNT "0")
set(VELTO_GIT_HASH "0000000")
find_package(Git QUIET)
if(GIT_FOUND AND EXISTS ${PROJECT_SOURCE_DIR}/.git)
  execute_process(COMMAND ${GIT_EXECUTABLE} rev-parse --abbrev-ref HEAD
    WORKING_DIRECTORY ${PROJECT_SOURCE_DIR} OUTPUT_VARIABLE _branch
    OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET RESULT_VARIABLE _rc1)
  execute_process(COMMAND ${GIT_EXECUTABLE} rev-list --count HEAD
    WORKING_DIRECTORY ${PROJECT_SOURCE_DIR} OUTPUT_VARIABLE _count
    OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET RESULT_VARIABLE _rc2)
  execute_process(COMMAND ${GIT_EXECUTABLE} rev-parse --short=7 HEAD
    WORKING_DIRECTORY ${PROJECT_SOURCE_DIR} OUTPUT_VARIABLE _hash
    OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET RESULT_VARIABLE _rc3)
  if(_rc1 EQUAL 0 AND _rc2 EQUAL 0 AND _rc3 EQUAL 0)
    # Pre-release identifiers allow only [0-9A-Za-z-].
    string(REGEX REPLACE "[^0-9A-Za-z-]" "-" VELTO_GIT_BRANCH "${_branch}")
    set(VELTO_GIT_COUNT "${_count}")
    set(VELTO_GIT_HASH "${_hash}")
  endif()
endif()
set(VELTO_VERSION_TEXT "${PROJECT_VERSION}-${VELTO_GIT_BRANCH}.${VELTO_GIT_COUNT}+${VELTO_GIT_HASH}")
configure_file(${PROJECT_SOURCE_DIR}/cmake/velto_version.h.in ${PROJECT_BINARY_DIR}/generated/velto_version.h @ONLY)
message(STATUS "velto version ${VELTO_VERSION_TEXT}")
