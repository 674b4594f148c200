# Run by ctest for each binary of tovalo_gtest_suites (cmake/GTestSuites.cmake),
# with binary, target, short, list_file, dir, per_test, timeout, labels and
# environment set:
# lists the binary's tests, writes the ctest tests to list_file when the binary
# or this script is newer, and includes them.
cmake_policy(PUSH)
cmake_policy(SET CMP0057 NEW)

# The fewest tests a shared process holds before it closes. Measured on the
# core binary: its suites in groups of eight or more tests cost half the CPU
# time they cost one process each.
set(tests_per_process 8)

# tovalo_suites_test(<name> <filter> [ONE_TEST])
# ONE_TEST: the filter names one test, whose skip is the entry's: ctest shows
# it as skipped. A shared process never is, as its other tests ran.
function(tovalo_suites_test name filter)
  cmake_parse_arguments(ARG "ONE_TEST" "" "" ${ARGN})
  string(APPEND content "add_test([=[${name}]=] \"${binary}\" [=[--gtest_filter=${filter}]=] --gtest_color=no)\n")
  string(APPEND content "set_tests_properties([=[${name}]=] PROPERTIES TIMEOUT ${timeout} LABELS [=[${labels}]=] WORKING_DIRECTORY [=[${dir}]=])\n")
  if(ARG_ONE_TEST)
    # GoogleTest writes this line for a test that skipped without failing.
    string(APPEND content "set_tests_properties([=[${name}]=] PROPERTIES SKIP_REGULAR_EXPRESSION [=[\\[  SKIPPED \\] ]=])\n")
  endif()
  # Read when the list is included, so that a changed environment needs no new list.
  string(APPEND content "if(environment)\n  set_tests_properties([=[${name}]=] PROPERTIES ENVIRONMENT \"\${environment}\")\nendif()\n")
  set(content "${content}" PARENT_SCOPE)
endfunction()

macro(tovalo_close_group)
  if(group_suites)
    list(JOIN group_suites "," group_name)
    list(TRANSFORM group_suites APPEND ".*")
    list(JOIN group_suites ":" group_filter)
    tovalo_suites_test("${short}:${group_name}" "${group_filter}")
  endif()
  set(group_suites "")
  set(group_tests 0)
endmacro()

if(NOT EXISTS "${binary}")
  add_test(${target}_NOT_BUILT "${target}_NOT_BUILT")
elseif(NOT EXISTS "${list_file}" OR "${binary}" IS_NEWER_THAN "${list_file}"
       OR "${CMAKE_CURRENT_LIST_FILE}" IS_NEWER_THAN "${list_file}")
  execute_process(COMMAND "${binary}" --gtest_list_tests
    OUTPUT_VARIABLE listed RESULT_VARIABLE rc TIMEOUT 120 WORKING_DIRECTORY "${dir}")
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "${binary} --gtest_list_tests failed (${rc}):\n${listed}")
  endif()
  string(REPLACE "\n" ";" lines "${listed}")
  set(content "")
  set(suite "")
  set(group_suites "")
  set(group_tests 0)
  foreach(line IN LISTS lines)
    if(line MATCHES "^([A-Za-z_][A-Za-z0-9_/]*)\\.")
      set(suite "${CMAKE_MATCH_1}")
      if(group_tests GREATER_EQUAL tests_per_process)
        tovalo_close_group()
      endif()
      if(NOT suite IN_LIST per_test)
        list(APPEND group_suites "${suite}")
      endif()
    elseif(line MATCHES "^  ([A-Za-z_][A-Za-z0-9_/]*)")
      if(suite IN_LIST per_test)
        tovalo_suites_test("${short}:${suite}.${CMAKE_MATCH_1}" "${suite}.${CMAKE_MATCH_1}" ONE_TEST)
      else()
        math(EXPR group_tests "${group_tests} + 1")
      endif()
    endif()
  endforeach()
  tovalo_close_group()
  file(WRITE "${list_file}" "${content}")
endif()
if(EXISTS "${binary}" AND EXISTS "${list_file}")
  include("${list_file}")
endif()
cmake_policy(POP)
