# Build time of the sanitizer builds: most of it goes into compiling
# Boost.Asio's code in every file that uses it, and into debug information.

# Line tables and function names are what the sanitizers' stack traces print
# (file:line of every frame); full variable information roughly doubles the
# object files and costs a sixth of the compile time. Set -g for a debugger
# session that needs local variables.
set(VELTO_SANITIZER_DEBUG_INFO "-g1" CACHE STRING
    "Debug information level of the sanitizer builds (-g1: line tables, -g: full)")

# velto_asio_compiled_once(<interface target>): the target's users compile
# Boost.Asio's non-template functions from one object file instead of as
# inline code in each file; the TLS part needs OpenSSL and is only pulled in
# by programs that use it.
function(velto_asio_compiled_once target)
  set(dir ${PROJECT_BINARY_DIR}/generated/boost_asio)
  file(CONFIGURE OUTPUT ${dir}/asio_impl.cpp CONTENT "#include <boost/asio/impl/src.hpp>\n")
  file(CONFIGURE OUTPUT ${dir}/asio_ssl_impl.cpp CONTENT "#include <boost/asio/ssl/impl/src.hpp>\n")
  add_library(velto_asio_impl STATIC ${dir}/asio_impl.cpp ${dir}/asio_ssl_impl.cpp)
  target_compile_definitions(velto_asio_impl PUBLIC BOOST_ASIO_SEPARATE_COMPILATION)
  get_target_property(definitions ${target} INTERFACE_COMPILE_DEFINITIONS)
  target_compile_definitions(velto_asio_impl PRIVATE ${definitions})
  target_link_libraries(velto_asio_impl PUBLIC Boost::headers Threads::Threads OpenSSL::SSL OpenSSL::Crypto)
  target_link_libraries(${target} INTERFACE velto_asio_impl)
endfunction()

# Test programs' own files (test bodies, gtest's assertion templates) are half
# of what the sanitizer builds compile, and at -O1 they cost twice what they
# cost at -Og; the code under test keeps -O1 and every check of the
# sanitizers stays on.
set(VELTO_TEST_CODE_OPTIMIZATION "-Og" CACHE STRING
    "Optimization of the test programs' own files in the sanitizer builds (empty: as the library)")
function(velto_test_code_options target)
  if((VELTO_SANITIZE OR VELTO_TSAN) AND CMAKE_BUILD_TYPE STREQUAL "Debug" AND VELTO_TEST_CODE_OPTIMIZATION)
    target_compile_options(${target} PRIVATE ${VELTO_TEST_CODE_OPTIMIZATION})
  endif()
endfunction()

# The test programs link the static client core with the sanitizer runtimes;
# lld links them in less than half the time of the default linker. (gold is
# not an option: it exports the library's GNU-unique template statics past
# the version script.) Empty keeps the compiler's default.
set(VELTO_LINKER "lld" CACHE STRING "Linker for -fuse-ld= (lld, bfd, or empty for the default)")
if(VELTO_LINKER)
  include(CheckLinkerFlag)
  check_linker_flag(CXX "-fuse-ld=${VELTO_LINKER}" VELTO_LINKER_WORKS_${VELTO_LINKER})
  if(VELTO_LINKER_WORKS_${VELTO_LINKER})
    add_link_options(-fuse-ld=${VELTO_LINKER})
  else()
    message(STATUS "Linker ${VELTO_LINKER} not usable, keeping the default")
  endif()
endif()
