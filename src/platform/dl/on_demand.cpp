#include "platform/dl/on_demand.hpp"

#include "platform/dl/shared_library.hpp"

#include <cstdio>
#include <cstdlib>

namespace tovalo::platform::dl {

namespace {

[[noreturn]] void broken_installation(const char* file, const char* what) {
    std::fprintf(stderr, "tovalo: %s: %s\n", file, what);
    std::fflush(stderr);
    std::abort();
}

} // namespace

void* OnDemandLibrary::symbol(const char* symbol) {
    std::call_once(once_, [this] {
        auto library = open_library(file_);
        if (!library) broken_installation(file_, library.error().c_str());
        library_ = *library;
    });
    SymbolBinder binder(library_);
    void* address = nullptr;
    binder.bind(address, symbol);
    if (!binder.error().empty()) broken_installation(file_, binder.error().c_str());
    return address;
}

} // namespace tovalo::platform::dl
