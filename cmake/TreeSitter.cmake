# The tree-sitter runtime and its grammars, from the pinned npm tarballs that
# scripts/install-deps.sh unpacks into third_party/tree-sitter. Built as C into
# one static library. The generated parsers are mostly tables: optimising them
# costs minutes of a clean build and gains nothing for the short texts parsed
# here, so they compile at -O0 without debug information; the runtime itself,
# where parsing time goes, is small and gets -O1.
set(TOVALO_TREE_SITTER_DIR ${PROJECT_SOURCE_DIR}/third_party/tree-sitter)
set(TOVALO_TREE_SITTER_RUNTIME ${TOVALO_TREE_SITTER_DIR}/tree-sitter/vendor/tree-sitter/lib)
if(NOT EXISTS ${TOVALO_TREE_SITTER_RUNTIME}/src/lib.c)
  message(FATAL_ERROR "The tree-sitter sources are missing from ${TOVALO_TREE_SITTER_DIR}: run scripts/install-deps.sh")
endif()

# Folder of each grammar's generated sources (below the unpacked package).
set(TOVALO_TREE_SITTER_GRAMMARS
  tree-sitter-bash/src tree-sitter-c/src tree-sitter-c-sharp/src tree-sitter-cpp/src tree-sitter-css/src
  tree-sitter-elixir/src tree-sitter-go/src tree-sitter-haskell/src tree-sitter-html/src tree-sitter-java/src
  tree-sitter-json/src tree-sitter-julia/src tree-sitter-kotlin/src tree-sitter-lua/src tree-sitter-perl/src
  tree-sitter-php/php_only/src tree-sitter-powershell/src tree-sitter-python/src tree-sitter-r/src
  tree-sitter-ruby/src tree-sitter-rust/src tree-sitter-sql/src tree-sitter-swift/src tree-sitter-toml/src
  tree-sitter-typescript/tsx/src tree-sitter-yaml/src)

add_library(tovalo_tree_sitter STATIC ${TOVALO_TREE_SITTER_RUNTIME}/src/lib.c)
# Not a usage requirement: adding it to a library's flags would rebuild all
# of that library; the few files that parse trees add it themselves.
set(TOVALO_TREE_SITTER_INCLUDE ${TOVALO_TREE_SITTER_RUNTIME}/include)
target_include_directories(tovalo_tree_sitter PRIVATE ${TOVALO_TREE_SITTER_INCLUDE})
target_include_directories(tovalo_tree_sitter PRIVATE ${TOVALO_TREE_SITTER_RUNTIME}/src)
set_target_properties(tovalo_tree_sitter PROPERTIES C_STANDARD 11 C_EXTENSIONS ON)
# Foreign generated code: its warnings are not ours to mend.
target_compile_options(tovalo_tree_sitter PRIVATE -w -g0)
# The runtime calls every grammar's external scanner through one generic
# function pointer type, which clang's function sanitizer takes for a fault.
target_compile_options(tovalo_tree_sitter PRIVATE $<$<C_COMPILER_ID:Clang>:-fno-sanitize=function>)
set_source_files_properties(${TOVALO_TREE_SITTER_RUNTIME}/src/lib.c PROPERTIES COMPILE_OPTIONS -O1)

foreach(grammar IN LISTS TOVALO_TREE_SITTER_GRAMMARS)
  set(dir ${TOVALO_TREE_SITTER_DIR}/${grammar})
  if(NOT EXISTS ${dir}/parser.c)
    message(FATAL_ERROR "${dir}/parser.c is missing: run scripts/install-deps.sh")
  endif()
  # The runtime reads grammars of ABI 13 to 15; any other fails only at run
  # time, so refuse it here.
  file(STRINGS ${dir}/parser.c abi_line REGEX "^#define LANGUAGE_VERSION [0-9]+" LIMIT_COUNT 1)
  string(REGEX REPLACE "^#define LANGUAGE_VERSION ([0-9]+).*" "\\1" abi "${abi_line}")
  if(NOT abi MATCHES "^[0-9]+$" OR abi LESS 13 OR abi GREATER 15)
    message(FATAL_ERROR "${grammar}/parser.c has LANGUAGE_VERSION '${abi}'; the tree-sitter runtime accepts 13 to 15")
  endif()
  set(sources ${dir}/parser.c)
  if(EXISTS ${dir}/scanner.c)
    list(APPEND sources ${dir}/scanner.c)
  endif()
  target_sources(tovalo_tree_sitter PRIVATE ${sources})
  # Each grammar includes its own tree_sitter/parser.h and scanner headers.
  set_source_files_properties(${sources} PROPERTIES INCLUDE_DIRECTORIES ${dir} COMPILE_OPTIONS -O0)
endforeach()
# Every grammar defines the same static tables under the same names.
set_target_properties(tovalo_tree_sitter PROPERTIES UNITY_BUILD OFF)
