#include "platform/html/parser_fault.hpp"

#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include <assert.h>
#include <dlfcn.h>

namespace tovalo::platform::html {

namespace {

// Initial-exec, so that reading it never allocates, whatever state the
// failing code left the heap in.
[[gnu::tls_model("initial-exec")]] constinit thread_local ParserFaultExit t_parser_fault_exit = nullptr;

using GlibcAssertFail = void (*)(const char*, const char*, unsigned int, const char*);

} // namespace

ParserFaultExit exchange_parser_fault_exit(ParserFaultExit exit) {
    const ParserFaultExit before = t_parser_fault_exit;
    t_parser_fault_exit = exit;
    return before;
}

} // namespace tovalo::platform::html

// Every assertion of the process comes here: the program's own, its
// libraries', gumbo's. Outside a parse it is glibc's (the next definition
// after the program's), so that no other assertion changes what it does.
// No return, as <assert.h> declares it.
extern "C" void __assert_fail(const char* assertion, const char* file, unsigned int line,
                                           const char* function) noexcept {
    using namespace tovalo::platform::html;
    if (const ParserFaultExit exit = t_parser_fault_exit) exit(assertion, file, line, function);
    if (auto* libc = reinterpret_cast<GlibcAssertFail>(::dlsym(RTLD_NEXT, "__assert_fail")))
        libc(assertion, file, line, function);
    // No glibc to hand it to: its message, in its words.
    std::fprintf(stderr, "%s%s%s:%u: %s%sAssertion `%s' failed.\n", program_invocation_short_name,
                 program_invocation_short_name[0] ? ": " : "", file, line, function ? function : "",
                 function ? ": " : "", assertion);
    std::fflush(stderr);
    std::abort();
}
