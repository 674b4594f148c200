# Checks the test seams' symbols in built files.
#   cmake -DNM=<nm> -DPATTERNS=<file> -DMODE=absent -DFILES=<file,...> -P check_test_seams.cmake
#     fails when any file defines a symbol that a pattern matches (the program)
#   ... -DMODE=present ...
#     fails when some pattern matches no symbol of the files (the test build)
foreach(var NM PATTERNS MODE FILES)
  if(NOT DEFINED ${var})
    message(FATAL_ERROR "check_test_seams.cmake needs -D${var}=...")
  endif()
endforeach()
string(REPLACE "," ";" FILES "${FILES}")
file(STRINGS ${PATTERNS} lines)
set(patterns)
foreach(line IN LISTS lines)
  if(line MATCHES "^#" OR line STREQUAL "")
    continue()
  endif()
  list(APPEND patterns "${line}")
endforeach()

if(NOT DEFINED WORK_DIR)
  set(WORK_DIR ${CMAKE_CURRENT_BINARY_DIR})
endif()
set(symbols_file ${WORK_DIR}/test_seam_symbols.nm)
file(MAKE_DIRECTORY ${WORK_DIR})
# Straight to the file: the symbol lists run to hundreds of megabytes, which
# CMake's own strings handle slowly.
execute_process(COMMAND ${NM} -C --defined-only ${FILES}
  OUTPUT_FILE ${symbols_file} ERROR_VARIABLE err RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "${NM} failed on ${FILES}: ${err}")
endif()

set(found)
set(missing)
foreach(pattern IN LISTS patterns)
  # The first few symbols a pattern matches: a naming rule may catch several.
  execute_process(COMMAND grep -E -m 20 -e "${pattern}" ${symbols_file} OUTPUT_VARIABLE hit RESULT_VARIABLE rc)
  if(rc EQUAL 0)
    string(STRIP "${hit}" hit)
    string(REPLACE "\n" "\n    " hit "${hit}")
    list(APPEND found "${pattern}:\n    ${hit}")
  elseif(rc EQUAL 1)
    list(APPEND missing "${pattern}")
  else()
    message(FATAL_ERROR "grep failed on the pattern ${pattern}")
  endif()
endforeach()
file(REMOVE ${symbols_file})

if(MODE STREQUAL "absent" AND found)
  list(JOIN found "\n  " listed)
  message(FATAL_ERROR "Test seams were compiled into ${FILES}:\n  ${listed}\n"
                      "They belong to the test build only (TOVALO_TEST_SEAMS).")
elseif(MODE STREQUAL "present" AND missing)
  list(JOIN missing "\n  " listed)
  message(FATAL_ERROR "These test seam patterns match nothing in the test build; "
                      "update cmake/test_seam_symbols.txt:\n  ${listed}")
elseif(NOT MODE MATCHES "^(absent|present)$")
  message(FATAL_ERROR "MODE must be absent or present, not '${MODE}'")
endif()
message(STATUS "test seams ${MODE}: ${FILES}")
