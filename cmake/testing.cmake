# Test helpers. Every test runs under the sanitizers when the build has them;
# any sanitizer report aborts the test and so fails the run.
if(VELTO_BUILD_TESTS)
  enable_testing()
  find_package(GTest REQUIRED)
endif()

# The tests' own helpers (<testing/...>: programs they start, tools they
# need, the test vectors); they use GoogleTest, so no product code sees them.
add_library(velto_test_support INTERFACE)
target_include_directories(velto_test_support INTERFACE ${PROJECT_SOURCE_DIR}/test/support)

set(VELTO_TEST_ENV
  "ASAN_OPTIONS=detect_leaks=1:abort_on_error=0:halt_on_error=1:strict_string_checks=1:detect_stack_use_after_return=0"
  "UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1"
  "LSAN_OPTIONS=report_objects=0"
  "VELTO_SOURCE_DIR=${PROJECT_SOURCE_DIR}"
  "VELTO_VECTORS_DIR=${PROJECT_SOURCE_DIR}/test/vectors")

# velto_gtest(<name> SOURCES ... LIBS ... [TIMEOUT s] [LABELS ...])
function(velto_gtest name)
  cmake_parse_arguments(T "" "TIMEOUT" "SOURCES;LIBS;LABELS" ${ARGN})
  if(NOT VELTO_BUILD_TESTS)
    return()
  endif()
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE ${T_LIBS} velto_test_support GTest::gtest GTest::gmock GTest::gtest_main)
  velto_test_code_options(${name})
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 300)
  endif()
  add_test(NAME ${name} COMMAND ${name})
  set_tests_properties(${name} PROPERTIES TIMEOUT ${T_TIMEOUT} ENVIRONMENT "${VELTO_TEST_ENV}")
  if(T_LABELS)
    set_tests_properties(${name} PROPERTIES LABELS "${T_LABELS}")
  endif()
endfunction()

# velto_script_test(<name> COMMAND ... [TIMEOUT s])
function(velto_script_test name)
  cmake_parse_arguments(T "" "TIMEOUT" "COMMAND" ${ARGN})
  if(NOT VELTO_BUILD_TESTS)
    return()
  endif()
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 300)
  endif()
  add_test(NAME ${name} COMMAND ${T_COMMAND})
  set_tests_properties(${name} PROPERTIES TIMEOUT ${T_TIMEOUT} ENVIRONMENT "${VELTO_TEST_ENV}")
endfunction()

# velto_benchmark(<name> SOURCES ... LIBS ...); `make bench` builds them all
# through the target velto_benchmarks.
if(VELTO_BUILD_BENCH)
  add_custom_target(velto_benchmarks)
endif()
function(velto_benchmark name)
  cmake_parse_arguments(T "" "" "SOURCES;LIBS" ${ARGN})
  if(NOT VELTO_BUILD_BENCH)
    return()
  endif()
  find_package(benchmark REQUIRED)
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE ${T_LIBS} benchmark::benchmark)
  add_dependencies(velto_benchmarks ${name})
  # The helpers every comparison shares: pinning, cost counters, the wire
  # capture, side processes and the summary rows.
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR}/test/bench)
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR}/bench)
endfunction()
