# Checks the test seams' symbols in built files.
#   cmake -DNM=<nm> -DPATTERNS=<file> -DMODE=absent -DFILES=<file,...> -P check_test_seams.cmake
#     fails when any file defines a symbol that a pattern matches (the program)
#   ... -DMODE=present ...
#     fails when some pattern matches no symbol of the files (the test build)
#   ... -DREADELF=<readelf> -DTEST_SOURCE_DIR=<the tests' folder>
#     also looks at the source files the debug information names (DWARF 5
#     line strings): absent fails on any file of that folder, present when
#     there is none. Without debug information only the names are checked, and
#     the message says so; the names and namespaces need none.
cmake_policy(SET CMP0007 NEW)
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

# The source files the debug information names. DWARF 5 keeps every
# directory and file name of the line tables in .debug_line_str: a dump of
# that one section is cheap, where the line tables themselves run to
# gigabytes. A name counts once made plain ("src/../tests" is "tests") when it
# lies within the tests' folder: an absolute one as it is, a relative one
# (the compiler writes a folder below the compilation folder so) joined to
# any absolute folder the dump names, since which one is its compilation
# folder the dump does not say.
set(file_check "")
if(DEFINED TEST_SOURCE_DIR AND DEFINED READELF)
  set(strings_file ${WORK_DIR}/test_seam_files.txt)
  execute_process(COMMAND ${READELF} --string-dump=.debug_line_str ${FILES}
    OUTPUT_FILE ${strings_file} ERROR_QUIET)
  cmake_path(SET tests_dir NORMALIZE "${TEST_SOURCE_DIR}")
  string(REGEX REPLACE "/+$" "" tests_dir "${tests_dir}")
  get_filename_component(tests_name "${tests_dir}" NAME)
  string(REGEX REPLACE "([][.*+?(){}|^$\\\\])" "\\\\\\1" tests_name_pattern "${tests_name}")
  set(entry "^ *\\[ *[0-9a-f]+\\] +")
  execute_process(COMMAND grep -E -m 1 -e "${entry}" ${strings_file} OUTPUT_QUIET RESULT_VARIABLE any)
  # Only the names with a folder of that name need a closer look.
  execute_process(COMMAND grep -E -e "${entry}(.*/)?${tests_name_pattern}(/|$)" ${strings_file}
                  OUTPUT_VARIABLE candidates RESULT_VARIABLE rc)
  if(rc GREATER 1)
    message(FATAL_ERROR "grep failed on the file names of ${FILES}")
  endif()
  set(bases)
  execute_process(COMMAND grep -E -e "${entry}[^/]" ${strings_file} OUTPUT_QUIET RESULT_VARIABLE relative_rc)
  if(relative_rc EQUAL 0)
    # The absolute folders (no file name's dot in their last part).
    execute_process(COMMAND grep -E -e "${entry}/([^/]*/)*[^/.]*$" ${strings_file} OUTPUT_VARIABLE bases)
    string(REGEX REPLACE "(^|\n) *\\[ *[0-9a-f]+\\] +" "\\1" bases "${bases}")
    string(REPLACE ";" "\\;" bases "${bases}")
    string(REPLACE "\n" ";" bases "${bases}")
    list(REMOVE_DUPLICATES bases)
    list(REMOVE_ITEM bases "")
  endif()
  file(REMOVE ${strings_file})
  if(NOT any EQUAL 0)
    set(file_check " (no DWARF 5 file names: names and namespaces only)")
  endif()
  string(REGEX REPLACE "(^|\n) *\\[ *[0-9a-f]+\\] +" "\\1" candidates "${candidates}")
  string(REPLACE ";" "\\;" candidates "${candidates}")
  string(REPLACE "\n" ";" candidates "${candidates}")
  set(test_files)
  foreach(name IN LISTS candidates)
    if(name STREQUAL "")
      continue()
    endif()
    set(within FALSE)
    if(IS_ABSOLUTE "${name}")
      cmake_path(IS_PREFIX tests_dir "${name}" NORMALIZE within)
    else()
      foreach(base IN LISTS bases)
        cmake_path(APPEND base "${name}" OUTPUT_VARIABLE joined)
        cmake_path(IS_PREFIX tests_dir "${joined}" NORMALIZE within)
        if(within)
          break()
        endif()
      endforeach()
    endif()
    if(within)
      list(APPEND test_files "${name}")
      list(LENGTH test_files held)
      if(held EQUAL 20 OR MODE STREQUAL "present")
        break()
      endif()
    endif()
  endforeach()
  if(MODE STREQUAL "absent" AND test_files)
    list(JOIN test_files "\n    " listed)
    list(APPEND found "files of ${tests_dir}:\n    ${listed}")
  elseif(MODE STREQUAL "present" AND NOT test_files)
    list(APPEND missing "a source file of ${tests_dir} in the debug information")
  endif()
endif()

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
message(STATUS "test seams ${MODE}: ${FILES}${file_check}")
