# pelorin_add_test(<name> LABEL <label> SOURCES <files...> LIBS <libs...> [ENV <k=v...>])
# One GoogleTest executable registered with CTest, its cases discovered one by
# one, and once more as <name>_whole: all its cases in one process, in a
# shuffled order (the seed is printed), which shows state that one case
# leaves for another.
include(${CMAKE_CURRENT_LIST_DIR}/PelorinTargets.cmake)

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
  add_test(NAME ${name}_whole COMMAND ${name} --gtest_shuffle)
  set_tests_properties(${name}_whole PROPERTIES LABELS "${T_LABEL}" ENVIRONMENT "${env}" TIMEOUT 600)
endfunction()

# In an optimised build (the Windows flavour) the test programs, their helpers
# that link GoogleTest and GoogleTest itself compile at -O1: at -O3 they take
# about half as long again to compile, and how fast a test runs does not
# matter. What ships keeps the build type's optimisation. Call once, from the
# top folder: it runs when the whole tree has been read.
function(pelorin_compile_tests_lightly)
  if(CMAKE_BUILD_TYPE MATCHES "^(Release|RelWithDebInfo|MinSizeRel)$")
    cmake_language(DEFER DIRECTORY ${CMAKE_SOURCE_DIR} CALL _pelorin_compile_tests_lightly ${CMAKE_SOURCE_DIR})
  endif()
endfunction()

function(_pelorin_compile_tests_lightly folder)
  set(googletest gtest gtest_main gmock gmock_main GTest::gtest GTest::gtest_main GTest::gmock GTest::gmock_main)
  pelorin_compiled_targets(${folder} targets)
  foreach(target ${targets})
    get_target_property(links ${target} LINK_LIBRARIES)
    set(is_test_code FALSE)
    if(target IN_LIST googletest)
      set(is_test_code TRUE)
    elseif(links)
      foreach(link ${links})
        if(link IN_LIST googletest)
          set(is_test_code TRUE)
        endif()
      endforeach()
    endif()
    if(is_test_code)
      target_compile_options(${target} PRIVATE -O1)
    endif()
  endforeach()
endfunction()
