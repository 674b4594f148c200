# Run with cmake -P: compiles one small object per case (with debug
# information) and runs the program's own seam check
# (cmake/check_test_seams.cmake, absent mode) on it. A symbol whose name or
# namespace says it is for tests, and code from a file of the tests' folder,
# must fail the check and be named in its message; names and folders that
# only look alike must pass.
#   -DCXX=<compiler> -DNM=<nm> -DREADELF=<readelf> -DTOVALO_CMAKE_DIR=<the project's cmake folder>
#   -DWORK_DIR=<scratch folder>
cmake_policy(SET CMP0007 NEW)
file(REMOVE_RECURSE ${WORK_DIR})
file(MAKE_DIRECTORY ${WORK_DIR})

# name|source|the symbol or file the check must name, or nothing when it must
# pass|where the source lies in the case's folder (case.cpp when empty; the
# case's tests/ is the tests' folder)|a header beside it, as path=text; "@"
# stands for ";", which would split the list.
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
  "testing namespace|namespace tovalo::platform::shell::gtk::testing { bool pump_until(int) { return true@ } }|tovalo::platform::shell::gtk::testing::pump_until(int)"
  "fakes namespace|namespace tovalo::fakes::codex_app_server { void record_line() {} }|tovalo::fakes::codex_app_server::record_line()"
  "GoogleTest|namespace testing { struct Test { virtual ~Test()@ }@ Test::~Test() {} }|testing::Test::~Test()"
  "alike: attesting namespace|namespace attesting { void run() {} }|"
  "alike: a function named testing|namespace load { void testing() {} }|"
  "alike: nofakes namespace|namespace nofakes { void run() {} }|"
  "a source of tests/|void start_recorder() {}|tests/support/recorder.cpp|tests/support/recorder.cpp"
  "a header of tests/|#include \"../tests/fake_clock.hpp\"\nint now() { return fake_now()@ }|src/../tests|src/clock.cpp|tests/fake_clock.hpp=inline int fake_now() { return 7@ }"
  "alike: a contests folder|void rank() {}||src/contests/rank.cpp"
  "alike: a tests folder elsewhere|void probe() {}||vendor/tests/probe.cpp"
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
  set(path case.cpp)
  if(count GREATER 3)
    list(GET parts 3 path)
    if(path STREQUAL "")
      set(path case.cpp)
    endif()
  endif()
  math(EXPR index "${index} + 1")
  set(dir ${WORK_DIR}/case_${index})
  file(MAKE_DIRECTORY ${dir})
  if(count GREATER 4)
    list(GET parts 4 header)
    string(REGEX MATCH "^[^=]+" header_path "${header}")
    string(REGEX REPLACE "^[^=]+=" "" header_text "${header}")
    string(REPLACE "@" ";" header_text "${header_text}")
    file(WRITE ${dir}/${header_path} "#pragma once\n${header_text}\n")
  endif()
  string(REPLACE "@" ";" source "${source}")
  string(REPLACE "\\n" "\n" source "${source}")
  file(WRITE ${dir}/${path} "${source}\n")
  execute_process(COMMAND ${CXX} -std=c++20 -O0 -g -c ${dir}/${path} -o ${dir}/case.o
                  RESULT_VARIABLE rc ERROR_VARIABLE err)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "${name}: the case did not compile: ${err}")
  endif()
  execute_process(COMMAND ${CMAKE_COMMAND} -DNM=${NM} -DREADELF=${READELF} -DTEST_SOURCE_DIR=${dir}/tests
                          -DPATTERNS=${TOVALO_CMAKE_DIR}/test_seam_symbols.txt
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
