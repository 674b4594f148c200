# Run with cmake -P: the layer check on small trees of its own, so that its
# rules are seen to hold whatever the real tree looks like today.
#   -DCHECK=<the project's cmake/check_layers.cmake> -DWORK_DIR=<scratch folder>
file(REMOVE_RECURSE ${WORK_DIR})

function(write path text)
  file(WRITE ${WORK_DIR}/${path} "${text}")
endfunction()

# A table of three levels, `low` and `peer` sharing the first.
write(architecture.md "# Architecture\n\n## Layers\n\n| Level | Folders | What they hold |\n| --- | --- | --- |\n| 1 | `low`, `peer` | the bottom |\n| 2 | `high` | the top |\n| 3 | `main.cpp` | the entry |\n\n## Other\n\n| 9 | `low` | a table elsewhere is not read |\n")
write(src/low/a.hpp "#pragma once\n#include \"peer/p.hpp\"\n#include <vector>\n")
write(src/peer/p.hpp "#pragma once\n#include \"low/a.hpp\"\n")
write(src/high/b.hpp "#pragma once\n#include \"low/a.hpp\"\n#include \"high/c.hpp\"\n")
write(src/high/c.hpp "#pragma once\n#include \"third_party_header.h\"\n")
write(src/main.cpp "#include \"high/b.hpp\"\n")
write(none.txt "# no exceptions\n")

function(check exceptions out_result out_output)
  execute_process(COMMAND ${CMAKE_COMMAND} -DSOURCE_DIR=${WORK_DIR}/src -DTABLE=${WORK_DIR}/architecture.md
                          -DEXCEPTIONS=${WORK_DIR}/${exceptions} -P ${CHECK}
                  RESULT_VARIABLE result OUTPUT_VARIABLE output ERROR_VARIABLE output)
  set(${out_result} ${result} PARENT_SCOPE)
  set(${out_output} "${output}" PARENT_SCOPE)
endfunction()

function(expect_pass exceptions what)
  check(${exceptions} result output)
  if(NOT result EQUAL 0)
    message(FATAL_ERROR "${what}: the check failed:\n${output}")
  endif()
endfunction()

function(expect_failure exceptions what)
  check(${exceptions} result output)
  if(result EQUAL 0)
    message(FATAL_ERROR "${what}: the check passed:\n${output}")
  endif()
  foreach(expected IN LISTS ARGN)
    string(FIND "${output}" "${expected}" at)
    if(at EQUAL -1)
      message(FATAL_ERROR "${what}: the failure does not say \"${expected}\":\n${output}")
    endif()
  endforeach()
endfunction()

expect_pass(none.txt "downward includes, a shared level and an outside header")

write(src/low/bad.cpp "#include \"low/a.hpp\"\n  #  include \"high/b.hpp\" // upward\n")
expect_failure(none.txt "an include of a higher level"
  "src/low/bad.cpp includes \"high/b.hpp\"" "low (level 1) may include only its own level and those below it"
  "high is at level 2" "architecture.md")

write(admit.txt "low/bad.cpp | high/ | the reason\n")
expect_pass(admit.txt "an include admitted by an exception")
check(admit.txt result output)
string(FIND "${output}" "1 of them admitted by the 1 listed exceptions" at)
if(at EQUAL -1)
  message(FATAL_ERROR "the count of admitted includes is missing:\n${output}")
endif()

write(stale.txt "low/bad.cpp | high/ | the reason\nlow/gone.cpp | high/ | nothing left to admit\n")
expect_failure(stale.txt "an exception that admits nothing" "\"low/gone.cpp | high/\" admits no include")

file(REMOVE ${WORK_DIR}/src/low/bad.cpp)
write(src/other/o.hpp "#pragma once\n")
expect_failure(none.txt "a folder in no row" "src/other/ is in no row of the layer table")

file(REMOVE_RECURSE ${WORK_DIR})
