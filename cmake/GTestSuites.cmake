# tovalo_gtest_suites(<target> [TIMEOUT <s>] [LABELS <label>...] [PER_TEST <suite>...])
# One ctest test per GoogleTest suite of <target> (named <Suite>.*), found
# when ctest starts from the binary's own list and cached until the binary
# changes. A test process of the sanitized build costs about a second before
# its first test runs; a suite's tests share one process, so the whole
# suite costs that second once, while the suites still run in parallel.
# A suite's tests must therefore not depend on running alone in a process;
# the suites named after PER_TEST still do, and run one process per test.
function(tovalo_gtest_suites target)
  cmake_parse_arguments(ARG "" "TIMEOUT" "LABELS;PER_TEST" ${ARGN})
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT 300)
  endif()
  set(dir ${CMAKE_CURRENT_BINARY_DIR})
  # Suites of one name live in several binaries: the test names carry the
  # binary's short name ("core:RouterTest").
  string(REGEX REPLACE "^tovalo_|_tests$" "" short ${target})
  set(list_file ${dir}/${target}_suites.cmake)
  set(include_file ${dir}/${target}_suites_include.cmake)
  file(GENERATE OUTPUT ${include_file} CONTENT "
set(binary \"$<TARGET_FILE:${target}>\")
set(list_file \"${list_file}\")
if(NOT EXISTS \"\${binary}\")
  add_test(${target}_NOT_BUILT \"${target}_NOT_BUILT\")
  return()
endif()
if(NOT EXISTS \"\${list_file}\" OR \"\${binary}\" IS_NEWER_THAN \"\${list_file}\")
  execute_process(COMMAND \"\${binary}\" --gtest_list_tests
    OUTPUT_VARIABLE listed RESULT_VARIABLE rc TIMEOUT 120 WORKING_DIRECTORY \"${dir}\")
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR \"\${binary} --gtest_list_tests failed (\${rc}):\\n\${listed}\")
  endif()
  string(REPLACE \"\\n\" \";\" lines \"\${listed}\")
  set(content \"\")
  set(per_test \"${ARG_PER_TEST}\")
  set(suite \"\")
  foreach(line IN LISTS lines)
    set(name \"\")
    if(line MATCHES \"^([A-Za-z_][A-Za-z0-9_/]*)\\\\.\")
      set(suite \"\${CMAKE_MATCH_1}\")
      if(NOT suite IN_LIST per_test)
        set(name \"${short}:\${suite}\")
        set(filter \"\${suite}.*\")
      endif()
    elseif(line MATCHES \"^  ([A-Za-z_][A-Za-z0-9_/]*)\" AND suite IN_LIST per_test)
      set(name \"${short}:\${suite}.\${CMAKE_MATCH_1}\")
      set(filter \"\${suite}.\${CMAKE_MATCH_1}\")
    endif()
    if(name)
      string(APPEND content \"add_test([=[\${name}]=] \\\"\${binary}\\\" [=[--gtest_filter=\${filter}]=] --gtest_color=no)\\n\")
      string(APPEND content \"set_tests_properties([=[\${name}]=] PROPERTIES TIMEOUT ${ARG_TIMEOUT} LABELS [=[${ARG_LABELS}]=] WORKING_DIRECTORY [=[${dir}]=])\\n\")
    endif()
  endforeach()
  file(WRITE \"\${list_file}\" \"\${content}\")
endif()
include(\"\${list_file}\")
")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${include_file})
endfunction()
