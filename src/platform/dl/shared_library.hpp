// Libraries opened when a feature first needs them instead of at start: the
// program links only what start-up runs, and the large libraries of single
// features (libcurl and its TLS and protocol stack, librsvg, the gRPC
// trace transport) cost their pages and start-up relocations only in the
// processes that use them.
#pragma once

#include <expected>
#include <string>

namespace tovalo::platform::dl {

// Opens `file` (a file name the dynamic linker looks up, or a path) with all
// its symbols bound now and none of them offered to later libraries. It stays
// open until the process ends: the function pointers taken from it are kept
// for the process. The error is the dynamic linker's text.
std::expected<void*, std::string> open_library(const std::string& file);

// Fills a table of function pointers from one opened library, stopping at the
// first symbol it does not have.
class SymbolBinder {
public:
    explicit SymbolBinder(void* library) : library_(library) {}

    template <class Function>
    void bind(Function*& slot, const char* symbol) {
        slot = reinterpret_cast<Function*>(find(symbol));
    }

    // The dynamic linker's text for the first symbol that was missing; empty
    // when every one was found.
    const std::string& error() const { return error_; }

private:
    void* find(const char* symbol);

    void* library_;
    std::string error_;
};

} // namespace tovalo::platform::dl
