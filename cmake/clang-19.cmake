# The project's compiler: clang 19 from Debian (scripts/install-deps.sh
# installs it), with the system's libstdc++ and lld.
find_program(TOVALO_CLANG clang-19)
find_program(TOVALO_CLANGXX clang++-19)
if(NOT TOVALO_CLANG OR NOT TOVALO_CLANGXX)
  message(FATAL_ERROR "clang-19 is missing: run scripts/install-deps.sh (it installs clang-19, lld-19, libclang-rt-19-dev and llvm-19)")
endif()
set(CMAKE_C_COMPILER ${TOVALO_CLANG})
set(CMAKE_CXX_COMPILER ${TOVALO_CLANGXX})
