# Run with cmake -P: configures a small project that uses the project's
# helpers, once with a source file that no target lists (the configure step
# must fail and name the file) and once with every file in a target.
#   -DTOVALO_CMAKE_DIR=<the project's cmake folder> -DWORK_DIR=<scratch folder>
file(REMOVE_RECURSE ${WORK_DIR})
file(MAKE_DIRECTORY ${WORK_DIR}/project/src/lib ${WORK_DIR}/project/tests/new_area)
file(WRITE ${WORK_DIR}/project/src/lib/used.cpp "int used() { return 1; }\n")
file(WRITE ${WORK_DIR}/project/tests/new_area/forgotten_test.cpp "int forgotten() { return 2; }\n")

function(configure_with listed_sources out_result out_output)
  file(WRITE ${WORK_DIR}/project/CMakeLists.txt "
cmake_minimum_required(VERSION 3.25)
project(check LANGUAGES CXX)
include(${TOVALO_CMAKE_DIR}/Tovalo.cmake)
add_library(lib STATIC ${listed_sources})
cmake_language(DEFER DIRECTORY \${PROJECT_SOURCE_DIR} CALL tovalo_check_every_source_built ROOTS src tests)
")
  file(REMOVE_RECURSE ${WORK_DIR}/build)
  execute_process(COMMAND ${CMAKE_COMMAND} -S ${WORK_DIR}/project -B ${WORK_DIR}/build -G Ninja
                  RESULT_VARIABLE result OUTPUT_VARIABLE output ERROR_VARIABLE output)
  set(${out_result} ${result} PARENT_SCOPE)
  set(${out_output} "${output}" PARENT_SCOPE)
endfunction()

configure_with("src/lib/used.cpp" result output)
if(result EQUAL 0)
  message(FATAL_ERROR "configure passed with tests/new_area/forgotten_test.cpp in no target:\n${output}")
endif()
if(NOT output MATCHES "belong to no target" OR NOT output MATCHES "tests/new_area/forgotten_test.cpp"
   OR output MATCHES "src/lib/used.cpp")
  message(FATAL_ERROR "the failure does not name exactly the unbuilt file:\n${output}")
endif()

configure_with("src/lib/used.cpp;tests/new_area/forgotten_test.cpp" result output)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "configure failed with every file in a target:\n${output}")
endif()
file(REMOVE_RECURSE ${WORK_DIR})
