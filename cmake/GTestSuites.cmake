# tovalo_gtest_suites(<target> [TIMEOUT <s>] [LABELS <label>...] [PER_TEST <suite>...])
# ctest tests for the GoogleTest suites of <target>, found when ctest starts
# from the binary's own list and cached until the binary changes (the listing
# itself is cmake/GTestSuitesList.cmake). Suites share processes: a test
# process of the sanitized build costs about a third of a CPU-second to start
# and to check for leaks at exit, more than most small suites cost to run,
# so consecutive suites join one test until it holds at least eight tests
# (named "<binary>:<Suite>,<Suite>,..."), and the tests still run in parallel.
# A suite's tests must therefore not depend on running alone in a process;
# the suites named after PER_TEST still do, and run one process per test
# (ctest shows such a test that skips as skipped). The suites the target's
# property TOVALO_TEST_SPLIT names join no other suite and run in processes
# of eight of their tests each ("<binary>:<Suite>:1", ":2", ...): a suite of
# many slow tests, whose whole would run too long for one entry on a loaded
# machine.
# The target's property TOVALO_TEST_ENVIRONMENT (NAME=value) is set on each
# of its tests.
set(TOVALO_GTEST_SUITES_LIST_SCRIPT ${CMAKE_CURRENT_LIST_DIR}/GTestSuitesList.cmake)

function(tovalo_gtest_suites target)
  cmake_parse_arguments(ARG "" "TIMEOUT" "LABELS;PER_TEST" ${ARGN})
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT 300)
  endif()
  set(dir ${CMAKE_CURRENT_BINARY_DIR})
  # Suites of one name live in several binaries: the test names carry the
  # binary's short name ("core:RouterTest").
  string(REGEX REPLACE "^tovalo_|_tests$" "" short ${target})
  set(include_file ${dir}/${target}_suites_include.cmake)
  file(GENERATE OUTPUT ${include_file} CONTENT "
set(binary [==[$<TARGET_FILE:${target}>]==])
set(include_file [==[${include_file}]==])
set(target [==[${target}]==])
set(short [==[${short}]==])
set(list_file [==[${dir}/${target}_suites.cmake]==])
set(dir [==[${dir}]==])
set(per_test [==[${ARG_PER_TEST}]==])
set(split [==[$<TARGET_PROPERTY:${target},TOVALO_TEST_SPLIT>]==])
set(timeout [==[${ARG_TIMEOUT}]==])
set(labels [==[${ARG_LABELS}]==])
set(environment [==[$<TARGET_PROPERTY:${target},TOVALO_TEST_ENVIRONMENT>]==])
include([==[${TOVALO_GTEST_SUITES_LIST_SCRIPT}]==])
")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${include_file})
endfunction()
