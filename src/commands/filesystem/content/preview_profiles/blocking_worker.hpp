// Blocking work whose abnormal end (an exception out of the work) comes back
// as its text, so that each caller can name its own worker in the error.
#pragma once

#include "platform/async/runtime.hpp"

#include <exception>
#include <expected>
#include <string>
#include <type_traits>

namespace tovalo::commands::filesystem::content::preview_profiles {

template <class F>
platform::async::Task<std::expected<std::invoke_result_t<F>, std::string>> run_blocking_worker(F work) {
    try {
        auto value = co_await platform::async::spawn_blocking(std::move(work));
        co_return value;
    } catch (const std::exception& e) {
        co_return std::unexpected(std::string(e.what()));
    } catch (...) {
        co_return std::unexpected(std::string("unknown failure"));
    }
}

} // namespace tovalo::commands::filesystem::content::preview_profiles
