# The sanitizers' settings, compiled into every test executable and fake peer
# so that a test binary run by hand behaves as it does under ctest: leak
# checking and stack-use-after-return detection on, stack traces on every
# report, the leak suppressions of tests/sanitizers/lsan.supp (compiled in)
# and the vptr suppressions of tests/sanitizers/ubsan.supp (read from the
# source tree).
set(TOVALO_LSAN_SUPPRESSIONS_FILE ${PROJECT_SOURCE_DIR}/tests/sanitizers/lsan.supp)
set(TOVALO_UBSAN_SUPPRESSIONS_FILE ${PROJECT_SOURCE_DIR}/tests/sanitizers/ubsan.supp)
set_property(DIRECTORY ${PROJECT_SOURCE_DIR} APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${TOVALO_LSAN_SUPPRESSIONS_FILE})
file(READ ${TOVALO_LSAN_SUPPRESSIONS_FILE} TOVALO_LSAN_SUPPRESSIONS)
# Leak reports with whole allocation stacks: AddressSanitizer's fast unwinder
# follows frame pointers, which GLib, GTK, WebKit, fontconfig and OpenSSL are
# built without, so a stack through them ends one frame in and neither a
# suppression of one of their frames (lsan.supp) nor a frame of ours can be
# seen in it. The unwinder that reads the unwind tables costs more on every
# allocation, so only the tests whose processes build those libraries'
# one-time state take it: their ctest entries' ASAN_OPTIONS (added to the
# compiled ones), or the defaults with full stacks for a child that a test
# starts (tovalo_sanitizer_defaults_full_stacks). Twenty frames reach the
# frames lsan.supp names and cost a third less than sixty in the scenes' tests.
set(TOVALO_FULL_MALLOC_STACKS "fast_unwind_on_malloc=0:malloc_context_size=20")
# GLib 2.74 takes GObjects, lists, variants and errors from its slice
# allocator, whose blocks it keeps for the process: a forgotten object of that
# memory is still referenced from them and never reported. The entries that
# run GTK and GLib's loop take that memory from malloc instead, so that a
# GVariant or GObject we forget is reported like any other allocation.
set(TOVALO_GLIB_MALLOC "G_SLICE=always-malloc")
set(TOVALO_ASAN_DEFAULTS "detect_leaks=1:check_initialization_order=1:detect_stack_use_after_return=1:external_symbolizer_path=/usr/bin/llvm-symbolizer-19")
foreach(variant IN ITEMS plain full_stacks)
if(variant STREQUAL "plain")
  set(TOVALO_ASAN_OPTIONS "${TOVALO_ASAN_DEFAULTS}")
  set(TOVALO_DEFAULTS_FILE ${CMAKE_BINARY_DIR}/sanitizer_defaults.cpp)
else()
  set(TOVALO_ASAN_OPTIONS "${TOVALO_ASAN_DEFAULTS}:${TOVALO_FULL_MALLOC_STACKS}")
  set(TOVALO_DEFAULTS_FILE ${CMAKE_BINARY_DIR}/sanitizer_defaults_full_stacks.cpp)
endif()
file(CONFIGURE OUTPUT ${TOVALO_DEFAULTS_FILE} CONTENT [==[
// Generated from tests/sanitizers/lsan.supp by cmake/Sanitizers.cmake.
extern "C" {
const char* __asan_default_options() { return "@TOVALO_ASAN_OPTIONS@"; }
const char* __ubsan_default_options() { return "print_stacktrace=1:halt_on_error=1:suppressions=@TOVALO_UBSAN_SUPPRESSIONS_FILE@:external_symbolizer_path=/usr/bin/llvm-symbolizer-19"; }
const char* __lsan_default_suppressions() {
    return R"lsan_supp(@TOVALO_LSAN_SUPPRESSIONS@)lsan_supp";
}
}
]==] @ONLY)
endforeach()
add_library(tovalo_sanitizer_defaults OBJECT ${CMAKE_BINARY_DIR}/sanitizer_defaults.cpp)
add_library(tovalo_sanitizer_defaults_full_stacks OBJECT ${CMAKE_BINARY_DIR}/sanitizer_defaults_full_stacks.cpp)
set_target_properties(tovalo_sanitizer_defaults tovalo_sanitizer_defaults_full_stacks PROPERTIES
  UNITY_BUILD OFF DISABLE_PRECOMPILE_HEADERS ON)
