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
file(CONFIGURE OUTPUT ${CMAKE_BINARY_DIR}/sanitizer_defaults.cpp CONTENT [==[
// Generated from tests/sanitizers/lsan.supp by cmake/Sanitizers.cmake.
extern "C" {
const char* __asan_default_options() { return "detect_leaks=1:check_initialization_order=1:detect_stack_use_after_return=1:external_symbolizer_path=/usr/bin/llvm-symbolizer-19"; }
const char* __ubsan_default_options() { return "print_stacktrace=1:halt_on_error=1:suppressions=@TOVALO_UBSAN_SUPPRESSIONS_FILE@:external_symbolizer_path=/usr/bin/llvm-symbolizer-19"; }
const char* __lsan_default_suppressions() {
    return R"lsan_supp(@TOVALO_LSAN_SUPPRESSIONS@)lsan_supp";
}
}
]==] @ONLY)
add_library(tovalo_sanitizer_defaults OBJECT ${CMAKE_BINARY_DIR}/sanitizer_defaults.cpp)
set_target_properties(tovalo_sanitizer_defaults PROPERTIES UNITY_BUILD OFF DISABLE_PRECOMPILE_HEADERS ON)
