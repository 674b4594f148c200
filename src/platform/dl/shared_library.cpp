#include "platform/dl/shared_library.hpp"

#include <dlfcn.h>

namespace tovalo::platform::dl {

namespace {

// dlerror() reports the last failure of the calling thread; a null means the
// call failed without one (a symbol whose value is null does not fail).
std::string last_error(std::string_view fallback) {
    const char* text = ::dlerror();
    return text ? std::string(text) : std::string(fallback);
}

} // namespace

std::expected<void*, std::string> open_library(const std::string& file) {
    void* library = ::dlopen(file.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!library) return std::unexpected(last_error(file + ": cannot be opened"));
    return library;
}

void* SymbolBinder::find(const char* symbol) {
    if (!error_.empty()) return nullptr;
    ::dlerror();
    void* address = ::dlsym(library_, symbol);
    if (!address) error_ = last_error(std::string("undefined symbol: ") + symbol);
    return address;
}

} // namespace tovalo::platform::dl
