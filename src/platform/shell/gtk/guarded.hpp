// Every entry from GTK, WebKit or GIO runs through `guarded`: an exception
// cannot pass through their C frames, and one that tried would end the
// program. It is logged and the callback gives `fallback`.
//
// Internal to platform/shell/gtk.
#pragma once

#include "platform/log/log.hpp"

#include <exception>
#include <string_view>
#include <type_traits>

namespace tovalo::platform::shell::gtk {

inline constexpr std::string_view kGuardedLogTarget = "tovalo::platform::shell::gtk";

template <class F, class R = std::invoke_result_t<F&>>
R guarded(const char* what, F&& fn, std::type_identity_t<R> fallback) noexcept {
    try {
        return fn();
    } catch (const std::exception& e) {
        try {
            LOG_ERROR(kGuardedLogTarget, "{} failed with an exception: {}", what, e.what());
        } catch (...) {
        }
    } catch (...) {
        try {
            LOG_ERROR(kGuardedLogTarget, "{} failed with an unknown exception", what);
        } catch (...) {
        }
    }
    return fallback;
}

template <class F>
void guarded(const char* what, F&& fn) noexcept {
    guarded(what, [&fn] { fn(); return true; }, false);
}

} // namespace tovalo::platform::shell::gtk
