// C libraries that start-up does not call, opened on first use: the program
// defines each function it uses itself, with the library header's own
// declaration, as a forwarder to the library's function (TOVALO_FORWARD
// below). The program then names none of them as a needed library, and a
// start pays for none of their pages, relocations and symbol lookups.
//
// One rule for a library that cannot be opened (not installed, or without a
// function the program calls): the feature that needs it fails with an error
// naming the library, and the process goes on. A forwarded function has no
// error to return, so each feature checks at its entry with require(), before
// it calls any of them. Where no caller can take an error (the content
// digests, whose callers hold no error path and to whom no made-up digest may
// be handed), a forwarder called without that check ends the process, naming
// the library.
#pragma once

#include "error/app_error.hpp"

#include <atomic>
#include <mutex>
#include <optional>

namespace tovalo::platform::dl {

class OnDemandLibrary;

// One forwarded function of a library: its address, bound with every other
// forwarded function of the library when the library is first required.
// Constant-initialised, so that a call made during the start's static
// initialisation finds it whole, before Listed has put it on the list.
class ForwardedFunction {
public:
    constexpr ForwardedFunction(OnDemandLibrary& library, const char* name) : library_(&library), name_(name) {}
    ForwardedFunction(const ForwardedFunction&) = delete;
    ForwardedFunction& operator=(const ForwardedFunction&) = delete;

    // After the library's require(), a load and nothing more: no lock, no
    // lookup.
    void* address() {
        if (void* bound = address_.load(std::memory_order_acquire)) return bound;
        return unchecked_call();
    }

    // Puts `function` on its library's list, for require() to bind.
    struct Listed {
        explicit Listed(ForwardedFunction& function);
    };

private:
    friend class OnDemandLibrary;
    void* unchecked_call();

    OnDemandLibrary* library_;
    const char* name_;
    ForwardedFunction* next_ = nullptr;
    std::atomic<void*> address_{nullptr};
};

class OnDemandLibrary {
public:
    // `file`: the library's soname; the build passes each forwarding file the
    // soname of the library it compiled against (src/CMakeLists.txt).
    explicit constexpr OnDemandLibrary(const char* file) : file_(file) {}
    OnDemandLibrary(const OnDemandLibrary&) = delete;
    OnDemandLibrary& operator=(const OnDemandLibrary&) = delete;

    // Opens the library and binds every function forwarded to it, once for
    // the process (any thread); later calls give the same answer. The error
    // (logged once) is AppError::InitializationError "{file} cannot be
    // opened: {the dynamic linker's reason}", or "{file} cannot be used:
    // {reason}" when it lacks a function.
    Result<void> require();

    // The address of the data symbol `symbol` in the library, which this
    // requires; null when it cannot be opened or has no such symbol.
    void* symbol(const char* symbol);

    const char* file() const { return file_; }

#ifdef TOVALO_TEST_SEAMS
    // Opens `file` in the library's place, if nothing required the library
    // yet (one thread); false otherwise.
    bool open_instead_for_tests(const char* file);
    // How many calls reached a forwarder before any require() of its
    // library: none when every feature checks at its entry.
    int unchecked_calls_for_tests() const { return unchecked_calls_.load(); }
#endif

private:
    friend class ForwardedFunction;

    const char* file_;
    ForwardedFunction* functions_ = nullptr;
    std::once_flag once_;
    // Set on the first require(), before it opens anything.
    std::atomic<bool> required_{false};
    void* library_ = nullptr;
    // Constant-initialised, as std::string is not with every standard library.
    std::optional<AppError> failure_;
#ifdef TOVALO_TEST_SEAMS
    std::atomic<int> unchecked_calls_{0};
#endif
};

} // namespace tovalo::platform::dl

// Defines `name` with the header's declaration (`returns name parameters`) as
// a call of the library's own function with `arguments`. A declaration that
// differs from the header's is a conflicting declaration of a C function, so
// the compiler checks each line against the library's header.
#define TOVALO_FORWARD(library, returns, name, parameters, arguments)                                                 \
    namespace {                                                                                                        \
    constinit ::tovalo::platform::dl::ForwardedFunction tovalo_forwarded_##name((library), #name);                     \
    const ::tovalo::platform::dl::ForwardedFunction::Listed tovalo_listed_##name(tovalo_forwarded_##name);             \
    }                                                                                                                  \
    extern "C" returns name parameters {                                                                               \
        return reinterpret_cast<decltype(&::name)>(tovalo_forwarded_##name.address()) arguments;                       \
    }
