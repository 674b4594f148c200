# Run by ctest for each binary of tovalo_gtest_suites (cmake/GTestSuites.cmake),
# with binary, include_file (the one that sets these), target, short,
# list_file, dir, per_test, split, timeout, labels and environment set:
# lists the binary's tests, writes the ctest tests to list_file when the binary,
# this script or the settings (written anew only when they change) are newer,
# and includes them.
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

# The open part of a split suite, as an entry of its own tests.
macro(tovalo_close_part)
  if(part_tests)
    math(EXPR part_number "${part_number} + 1")
    list(JOIN part_tests ":" part_filter)
    tovalo_suites_test("${short}:${suite}:${part_number}" "${part_filter}")
  endif()
  set(part_tests "")
endmacro()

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
       OR "${CMAKE_CURRENT_LIST_FILE}" IS_NEWER_THAN "${list_file}"
       OR "${include_file}" IS_NEWER_THAN "${list_file}")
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
  set(part_tests "")
  foreach(line IN LISTS lines)
    if(line MATCHES "^([A-Za-z_][A-Za-z0-9_/]*)\\.")
      tovalo_close_part()
      set(suite "${CMAKE_MATCH_1}")
      set(part_number 0)
      if(group_tests GREATER_EQUAL tests_per_process OR suite IN_LIST split)
        tovalo_close_group()
      endif()
      if(NOT suite IN_LIST per_test AND NOT suite IN_LIST split)
        list(APPEND group_suites "${suite}")
      endif()
    elseif(line MATCHES "^  ([A-Za-z_][A-Za-z0-9_/]*)")
      if(suite IN_LIST per_test)
        tovalo_suites_test("${short}:${suite}.${CMAKE_MATCH_1}" "${suite}.${CMAKE_MATCH_1}" ONE_TEST)
      elseif(suite IN_LIST split)
        list(APPEND part_tests "${suite}.${CMAKE_MATCH_1}")
        list(LENGTH part_tests part_size)
        if(part_size GREATER_EQUAL tests_per_process)
          tovalo_close_part()
        endif()
      else()
        math(EXPR group_tests "${group_tests} + 1")
      endif()
    endif()
  endforeach()
  tovalo_close_part()
  tovalo_close_group()
  file(WRITE "${list_file}" "${content}")
endif()
if(EXISTS "${binary}" AND EXISTS "${list_file}")
  include("${list_file}")
endif()
cmake_policy(POP)
