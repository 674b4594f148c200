// Runs a blocking settings-repository operation on the blocking pool, for the
// settings command bodies of this folder. Included only from .cpp files: it
// brings in the runtime.
#pragma once

#include "db_utils/settings_repository.hpp"
#include "platform/async/runtime.hpp"

#include <memory>
#include <type_traits>
#include <utility>

namespace tovalo::commands::settings {

// A plain function, not a coroutine: the lambda and its captures live in
// spawn_blocking's own frame.
template <class F>
auto run_with_settings(std::shared_ptr<db_utils::SettingsRepository> settings, F fn)
    -> platform::async::Task<std::invoke_result_t<F&, const db_utils::SettingsRepository&>> {
    return platform::async::spawn_blocking(
        [settings = std::move(settings), fn = std::move(fn)]() mutable { return fn(std::as_const(*settings)); });
}

} // namespace tovalo::commands::settings
