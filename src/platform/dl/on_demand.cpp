/*
 * Opens a library when it is first required and binds all its listed functions at once. Static
 * initialisation links every ForwardedFunction into its library's list; require() then opens the
 * file, looks up each name and publishes the addresses, or keeps the failure for later callers.
 * Features call require() first to get an error they can handle, because a forwarded call that
 * finds no library ends the program.
 */
#include "platform/dl/on_demand.hpp"

#include "platform/dl/shared_library.hpp"
#include "platform/log/log.hpp"

#include <fmt/format.h>

#include <cstdio>
#include <cstdlib>
#include <vector>

namespace tovalo::platform::dl {

// Runs during the start's static initialisation, in the forwarding file's
// own order; the library and the function are constant-initialised.
ForwardedFunction::Listed::Listed(ForwardedFunction& function) {
    // Pushes to the front, so functions listed as A, B, C are walked as C, B, A.
    function.next_ = function.library_->functions_;
    function.library_->functions_ = &function;
}

namespace {

// A forwarded function has the C library's signature and no general way to report this, so the
// program stops with the reason on standard error.
[[noreturn]] void broken_call(const char* name, const std::string& why) {
    std::fprintf(stderr, "tovalo: %s is called, but %s\n", name, why.c_str());
    std::fflush(stderr);
    std::abort();
}

} // namespace

void* ForwardedFunction::unchecked_call() {
#ifdef TOVALO_TEST_SEAMS
    if (!library_->required_) ++library_->unchecked_calls_;
#endif
    if (auto required = library_->require(); !required) broken_call(name_, required.error().detail());
    // Normally require() has just stored the address; the acquire load pairs with its release
    // store.
    if (void* bound = address_.load(std::memory_order_acquire)) return bound;
    // Called during the start's static initialisation, before it was listed.
    void* found = library_->symbol(name_);
    if (!found) broken_call(name_, fmt::format("{} has no such function", library_->file()));
    address_.store(found, std::memory_order_release);
    return found;
}

Result<void> OnDemandLibrary::require() {
    // Runs once, and concurrent callers wait for the result. A failure is kept as well, so the
    // library is not tried again in this process.
    std::call_once(once_, [this] {
        required_ = true;
        std::string why;
        const char* what = "cannot be opened";
        auto opened = open_library(file_);
        if (!opened) {
            why = opened.error();
        } else {
            // Every address is found before any is published: a library that
            // lacks one function offers none.
            SymbolBinder binder(*opened);
            std::vector<void*> addresses;
            for (ForwardedFunction* function = functions_; function; function = function->next_) {
                void* address = nullptr;
                binder.bind(address, function->name_);
                addresses.push_back(address);
            }
            why = binder.error();
            what = "cannot be used";
            if (why.empty()) {
                // Both walks follow the same unchanged list, so the addresses match their
                // functions by position.
                auto address = addresses.begin();
                for (ForwardedFunction* function = functions_; function; function = function->next_)
                    function->address_.store(*address++, std::memory_order_release);
                library_ = *opened;
                return;
            }
        }
        failure_ = AppError::initialization_error(fmt::format("{} {}: {}", file_, what, why));
        LOG_ERROR("app::platform::dl", "{}", failure_->detail());
    });
    if (failure_) return Err(*failure_);
    return {};
}

void* OnDemandLibrary::symbol(const char* symbol) {
    // Null stands for an unusable library as well as for a missing name; require() tells them
    // apart.
    if (!require()) return nullptr;
    SymbolBinder binder(library_);
    void* address = nullptr;
    binder.bind(address, symbol);
    return address;
}

#ifdef TOVALO_TEST_SEAMS
bool OnDemandLibrary::open_instead_for_tests(const char* file) {
    // Once the library has been required, the file can no longer be changed.
    if (required_) return false;
    file_ = file;
    return true;
}
#endif

} // namespace tovalo::platform::dl
