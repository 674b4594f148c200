# Helpers shared by every target of the project.
include(${CMAKE_CURRENT_LIST_DIR}/GTestSuites.cmake)

# tovalo_pch_code(<pch target> LIBS <lib>...)
# In the unoptimised (test) build, the code of the inline functions and
# templates that the precompiled header holds is generated once, into a library
# of its own (<pch target>_code), instead of again in every batch that includes
# it: a quarter of the compile time of a sanitized batch went to that code.
# Optimised builds keep the usual form, where each file can inline it.
function(tovalo_pch_code pch_target)
  cmake_parse_arguments(ARG "" "" "LIBS" ${ARGN})
  if(NOT TOVALO_PCH_CODE)
    return()
  endif()
  target_compile_options(${pch_target} PRIVATE $<$<COMPILE_LANGUAGE:CXX>:-fpch-codegen>)
  set(pch ${CMAKE_CURRENT_BINARY_DIR}/CMakeFiles/${pch_target}.dir/cmake_pch.hxx.pch)
  set(object ${CMAKE_CURRENT_BINARY_DIR}/${pch_target}_code.o)
  separate_arguments(flags UNIX_COMMAND "${CMAKE_CXX_FLAGS} ${CMAKE_CXX_FLAGS_DEBUG}")
  add_custom_command(OUTPUT ${object}
    COMMAND ${CMAKE_CXX_COMPILER} ${flags} ${TOVALO_SANITIZE_FLAGS} -c ${pch} -o ${object}
    DEPENDS ${pch_target} ${pch}
    COMMENT "Generating the code of ${pch_target}'s precompiled header"
    VERBATIM)
  set_source_files_properties(${object} PROPERTIES EXTERNAL_OBJECT ON GENERATED ON)
  add_library(${pch_target}_code STATIC ${object})
  set_target_properties(${pch_target}_code PROPERTIES LINKER_LANGUAGE CXX)
  target_link_libraries(${pch_target}_code INTERFACE ${ARG_LIBS})
endfunction()

# Links the code of a reused precompiled header, when it has any: every
# target that compiles with the header needs it.
function(tovalo_link_pch_code target pch_target)
  if(TARGET ${pch_target}_code)
    target_link_libraries(${target} PRIVATE ${pch_target}_code)
  endif()
endfunction()

# tovalo_library(<name> DIRS <dir>... [EXCLUDE <regex>] [FILES <file>...] [LIBS <lib>...])
# One static library per area; its sources are every .cpp under the listed
# folders (relative to src/), so adding a file needs no edit here. FILES adds
# single files (relative to src/) that another area's folder holds.
function(tovalo_library name)
  cmake_parse_arguments(ARG "" "EXCLUDE" "DIRS;LIBS;FILES" ${ARGN})
  set(sources)
  foreach(file IN LISTS ARG_FILES)
    list(APPEND sources ${PROJECT_SOURCE_DIR}/src/${file})
  endforeach()
  foreach(dir IN LISTS ARG_DIRS)
    file(GLOB_RECURSE found CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/src/${dir}/*.cpp)
    list(APPEND sources ${found})
  endforeach()
  if(ARG_EXCLUDE)
    list(FILTER sources EXCLUDE REGEX "${ARG_EXCLUDE}")
  endif()
  add_library(${name} STATIC ${sources})
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR}/src)
  target_link_libraries(${name} PUBLIC ${ARG_LIBS})
  target_precompile_headers(${name} REUSE_FROM tovalo_pch)
  tovalo_link_pch_code(${name} tovalo_pch)
endfunction()

# tovalo_test(<name> DIRS <dir>... [EXCLUDE <regex>] LIBS <lib>... [PER_TEST <suite>...])
# One GoogleTest executable per area from every .cpp under tests/<dir>; ctest
# runs its suites a few at a time in one process (cmake/GTestSuites.cmake;
# PER_TEST: each test of those suites alone).
function(tovalo_test name)
  cmake_parse_arguments(ARG "" "EXCLUDE" "DIRS;LIBS;LABELS;PER_TEST" ${ARGN})
  set(sources)
  foreach(dir IN LISTS ARG_DIRS)
    file(GLOB_RECURSE found CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/tests/${dir}/*.cpp)
    list(APPEND sources ${found})
  endforeach()
  if(ARG_EXCLUDE)
    list(FILTER sources EXCLUDE REGEX "${ARG_EXCLUDE}")
  endif()
  if(NOT sources)
    return()
  endif()
  add_executable(${name} ${sources})
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR}/tests ${PROJECT_SOURCE_DIR}/src)
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} tovalo_test_support GTest::gmock)
  target_precompile_headers(${name} REUSE_FROM tovalo_test_pch)
  tovalo_link_pch_code(${name} tovalo_test_pch)
  tovalo_gtest_suites(${name} TIMEOUT 300 LABELS ${ARG_LABELS} PER_TEST ${ARG_PER_TEST})
endfunction()

# tovalo_check_every_source_built(ROOTS <dir>...)
# Fails the configure step when a .cpp file under one of the folders (relative
# to the project's source folder) belongs to no target: a file in a folder
# that no tovalo_library or tovalo_test lists would otherwise never be
# compiled, and its tests would silently never run. Call it once every target
# is defined (cmake_language(DEFER) at the end of the top-level file).
function(tovalo_check_every_source_built)
  cmake_parse_arguments(ARG "" "" "ROOTS" ${ARGN})
  set(built)
  set(dirs ${PROJECT_SOURCE_DIR})
  while(dirs)
    list(POP_FRONT dirs dir)
    get_property(subdirs DIRECTORY ${dir} PROPERTY SUBDIRECTORIES)
    list(APPEND dirs ${subdirs})
    get_property(targets DIRECTORY ${dir} PROPERTY BUILDSYSTEM_TARGETS)
    foreach(target IN LISTS targets)
      get_target_property(target_dir ${target} SOURCE_DIR)
      get_target_property(sources ${target} SOURCES)
      foreach(source IN LISTS sources)
        if(source MATCHES "^\\$<") # generator expressions name generated files only
          continue()
        endif()
        get_filename_component(source ${source} ABSOLUTE BASE_DIR ${target_dir})
        list(APPEND built ${source})
      endforeach()
    endforeach()
  endwhile()
  set(unbuilt)
  foreach(root IN LISTS ARG_ROOTS)
    # CONFIGURE_DEPENDS: a file added later re-runs this check at build time.
    file(GLOB_RECURSE found CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/${root}/*.cpp)
    foreach(file IN LISTS found)
      if(NOT file IN_LIST built)
        file(RELATIVE_PATH rel ${PROJECT_SOURCE_DIR} ${file})
        list(APPEND unbuilt ${rel})
      endif()
    endforeach()
  endforeach()
  if(unbuilt)
    list(JOIN unbuilt "\n  " listed)
    message(FATAL_ERROR "These source files belong to no target (add their folder to a "
                        "tovalo_library or tovalo_test DIRS list):\n  ${listed}")
  endif()
endfunction()
