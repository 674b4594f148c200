# Run with cmake -P: compiles one small object per case and runs the program's
# own seam check (cmake/check_test_seams.cmake, absent mode) on it. A symbol
# whose name says it is for tests must fail the check and be named in its
# message; names that only look alike must pass.
#   -DCXX=<compiler> -DNM=<nm> -DTOVALO_CMAKE_DIR=<the project's cmake folder> -DWORK_DIR=<scratch folder>
cmake_policy(SET CMP0007 NEW)
file(REMOVE_RECURSE ${WORK_DIR})
file(MAKE_DIRECTORY ${WORK_DIR})

# name|source|the symbol the check must name, or nothing when it must pass;
# "@" stands for ";", which would split the list.
set(cases
  "free function|void reset_cache_for_tests() {}|reset_cache_for_tests()"
  "member|struct Store { void break_lock_for_tests()@ }@ void Store::break_lock_for_tests() {}|Store::break_lock_for_tests()"
  "scoped seam|struct ScopedClockForTests { ScopedClockForTests()@ }@ ScopedClockForTests::ScopedClockForTests() {}|ScopedClockForTests::ScopedClockForTests()"
  "for testing|void set_before_replace_for_testing() {}|set_before_replace_for_testing()"
  "seams|struct ScopedFetchTestSeams { ~ScopedFetchTestSeams()@ }@ ScopedFetchTestSeams::~ScopedFetchTestSeams() {}|ScopedFetchTestSeams::~ScopedFetchTestSeams()"
  "hooks|void set_preview_asset_test_hooks() {}|set_preview_asset_test_hooks()"
  "variable|int g_git_run_limit_for_tests = 1@|g_git_run_limit_for_tests"
  "in a namespace|namespace app::runtime { void reset_bg_prefs_for_tests() {} }|app::runtime::reset_bg_prefs_for_tests()"
  "alike: latest hooks|void run_latest_hooks() {}|"
  "alike: contest|void contest_results() {}|"
  "alike: testament|void wait_for_testament() {}|"
  "alike: tests of a platform|void platform_tests_dir() {}|"
  "alike: attest|void attest_seams() {}|"
)

set(failures)
set(index 0)
foreach(entry IN LISTS cases)
  string(REPLACE "|" ";" parts "${entry}")
  list(GET parts 0 name)
  list(GET parts 1 source)
  list(LENGTH parts count)
  set(expected "")
  if(count GREATER 2)
    list(GET parts 2 expected)
  endif()
  math(EXPR index "${index} + 1")
  set(dir ${WORK_DIR}/case_${index})
  file(MAKE_DIRECTORY ${dir})
  string(REPLACE "@" ";" source "${source}")
  file(WRITE ${dir}/case.cpp "${source}\n")
  execute_process(COMMAND ${CXX} -std=c++20 -O0 -c ${dir}/case.cpp -o ${dir}/case.o
                  RESULT_VARIABLE rc ERROR_VARIABLE err)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "${name}: the case did not compile: ${err}")
  endif()
  execute_process(COMMAND ${CMAKE_COMMAND} -DNM=${NM} -DPATTERNS=${TOVALO_CMAKE_DIR}/test_seam_symbols.txt
                          -DMODE=absent -DFILES=${dir}/case.o -DWORK_DIR=${dir}
                          -P ${TOVALO_CMAKE_DIR}/check_test_seams.cmake
                  RESULT_VARIABLE rc OUTPUT_VARIABLE output ERROR_VARIABLE output)
  if(expected STREQUAL "")
    if(NOT rc EQUAL 0)
      list(APPEND failures "${name}: refused an ordinary name:\n${output}")
    endif()
  elseif(rc EQUAL 0)
    list(APPEND failures "${name}: passed with ${expected} in the program")
  else()
    string(FIND "${output}" "${expected}" at)
    string(FIND "${output}" "Test seams were compiled into" refused)
    if(at EQUAL -1 OR refused EQUAL -1)
      list(APPEND failures "${name}: failed without naming ${expected}:\n${output}")
    endif()
  endif()
endforeach()

if(failures)
  list(JOIN failures "\n" listed)
  message(FATAL_ERROR "${listed}")
endif()
