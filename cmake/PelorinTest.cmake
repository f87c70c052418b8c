# pelorin_add_test(<name> LABEL <label> SOURCES <files...> LIBS <libs...> [ENV <k=v...>])
# One GoogleTest executable registered with CTest, its cases discovered one by one.
function(pelorin_add_test name)
  cmake_parse_arguments(T "" "LABEL" "SOURCES;LIBS;ENV" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gtest GTest::gtest_main)
  # Allocation-failure tests need malloc to return null under ASan instead of
  # aborting, and a cap (1 GiB) that a test can exceed without using the memory.
  # ThreadSanitizer (the tsan flavour) stops a test at its first report.
  set(env "ASAN_OPTIONS=allocator_may_return_null=1:max_allocation_size_mb=1024:detect_leaks=1"
          "TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1" ${T_ENV})
  gtest_discover_tests(${name}
    DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 120
    PROPERTIES LABELS "${T_LABEL}" ENVIRONMENT "${env}" TIMEOUT 120)
endfunction()
