/*
 * Runs the start-up steps one after another in a detached task. The app-server and sweep steps
 * return no result: each turns its own error into a log line and ends, so the next step runs
 * regardless. The server warm-up works by taking a lease and giving it back.
 */
#include "agents/codex/warm_up/warm_up.hpp"

#include "agents/codex/app_server/registry/client_lifecycle.hpp"
#include "agents/codex/app_server/registry/leases.hpp"
#include "agents/codex/auth/service.hpp"
#include "agents/codex/command_output/store.hpp"
#include "agents/dispatch/selection/catalog_warm_up.hpp"
#include "platform/async/clock.hpp"
#include "platform/async/runtime.hpp"
#include "platform/log/log.hpp"
#include "platform/shell/app_handle.hpp"

#include <chrono>

namespace tovalo::agents::codex {

namespace {

constexpr std::string_view kWarmUpLogTarget = "app::app_setup";

} // namespace

namespace warm_up {

platform::async::Task<void> warm_codex_app_server(std::shared_ptr<platform::shell::AppHandle> app) {
    auto runtime = co_await auth::resolve_agent_chat_codex_runtime(app);
    // Without a usable runtime there is nothing to start, so this is logged as information and the
    // step ends.
    if (!runtime) {
        LOG_INFO(kWarmUpLogTarget, "Skipping Codex app-server warm-up: {}", runtime.error().to_string());
        co_return;
    }
    auto clock = co_await platform::async::current_clock();
    // Timing starts after the runtime is resolved, so the logged milliseconds cover only the
    // leasing of the server.
    const auto started = clock->monotonic_now();
    auto leased = co_await app_server::registry::client_lifecycle::lease_codex_app_server_for_runtime(
        app_server::registry::codex_app_server_registry(*app), std::move(*runtime));
    if (!leased) {
        LOG_INFO(kWarmUpLogTarget, "Codex app-server warm-up did not start the server: {}", leased.error().to_string());
        co_return;
    }
    const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(clock->monotonic_now() - started);
    LOG_INFO(kWarmUpLogTarget, "Codex app-server warmed in {}ms", elapsed.count());
    // The server stays registered and idle; only this lease goes.
    leased->lease.reset();
    // Dropped after the lease, so the client is still held here while the lease is being released.
    leased->client.reset();
}

platform::async::Task<void> sweep_orphaned_command_output_artifacts(std::shared_ptr<platform::shell::AppHandle> app) {
    auto removed = co_await command_output::sweep_orphaned_command_output_artifacts(std::move(app));
    if (!removed) {
        LOG_WARN(kWarmUpLogTarget, "Failed to sweep orphaned command output artifacts: {}", removed.error().to_string());
        co_return;
    }
    // A sweep that removed nothing is not logged.
    if (*removed > 0) LOG_INFO(kWarmUpLogTarget, "Removed {} orphaned command output artifacts", *removed);
}

platform::async::Task<void> warm_codex_app_server_then_sweep_command_outputs(
    std::shared_ptr<platform::shell::AppHandle> app) {
    // Each step is awaited before the next one starts. The first two get a copy of the handle, and
    // the last use moves it.
    co_await warm_codex_app_server(app);
    co_await dispatch::selection::warm_model_catalogs(app);
    co_await sweep_orphaned_command_output_artifacts(std::move(app));
}

} // namespace warm_up

void warm_codex_app_server_then_sweep_command_outputs_in_background(std::shared_ptr<platform::shell::AppHandle> app) {
    // The coroutine takes the handle by value, so its frame keeps the app alive after this
    // function has returned.
    platform::async::spawn(warm_up::warm_codex_app_server_then_sweep_command_outputs(std::move(app)));
}

} // namespace tovalo::agents::codex
