# The application looks for its own ffmpeg and ffprobe beside its executable
# (never on the search path). Development builds take the system's programs:
# links named ffmpeg and ffprobe beside the program (build/src) and beside the
# test executables (build/tests).
foreach(tool ffmpeg ffprobe)
  string(TOUPPER "${tool}" tool_upper)
  find_program(TOVALO_SYSTEM_${tool_upper} ${tool} PATHS /usr/bin NO_DEFAULT_PATH)
  if(NOT TOVALO_SYSTEM_${tool_upper})
    find_program(TOVALO_SYSTEM_${tool_upper} ${tool})
  endif()
  if(NOT TOVALO_SYSTEM_${tool_upper})
    message(WARNING "${tool} not found: install the ffmpeg package (scripts/install-deps.sh); "
                    "media features and their tests need it")
    continue()
  endif()
  foreach(dir ${CMAKE_BINARY_DIR}/src ${CMAKE_BINARY_DIR}/tests)
    file(MAKE_DIRECTORY ${dir})
    file(CREATE_LINK ${TOVALO_SYSTEM_${tool_upper}} ${dir}/${tool} SYMBOLIC)
  endforeach()
endforeach()
