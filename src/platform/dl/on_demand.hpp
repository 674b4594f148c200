// C libraries that start-up does not call, opened on the first call of one of
// their functions: the program defines each function it uses itself, with the
// library header's own declaration, as a forwarder to the library's function
// (TOVALO_FORWARD below). The program then names none of them as a needed
// library, and a start pays for none of their pages, relocations and symbol
// lookups.
#pragma once

#include <mutex>

namespace tovalo::platform::dl {

class OnDemandLibrary {
public:
    // `file`: the library's soname; the build passes each forwarding file the
    // soname of the library it compiled against (src/CMakeLists.txt).
    explicit constexpr OnDemandLibrary(const char* file) : file_(file) {}

    // The address of `symbol` in the library, which the first call opens. The
    // program was built against the library and installed with it, so a
    // missing library or symbol is a broken installation, and the caller has
    // no error to return: the process ends with the dynamic linker's text, as
    // it would have at start with the library needed.
    void* symbol(const char* symbol);

private:
    const char* file_;
    std::once_flag once_;
    void* library_ = nullptr;
};

} // namespace tovalo::platform::dl

// Defines `name` with the header's declaration (`returns name parameters`) as
// a call of the library's own function with `arguments`, looked up once. A
// declaration that differs from the header's is a conflicting declaration of
// a C function, so the compiler checks each line against the library's header.
#define TOVALO_FORWARD(library, returns, name, parameters, arguments)                                                 \
    extern "C" returns name parameters {                                                                               \
        static const auto bound = reinterpret_cast<decltype(&::name)>((library).symbol(#name));                        \
        return bound arguments;                                                                                        \
    }
