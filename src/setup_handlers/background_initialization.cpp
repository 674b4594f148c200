#include "setup_handlers/background_initialization.hpp"

#include "app_setup/service_start_gate.hpp"
#include "commands/application/main_window.hpp"
#include "remote_api/handlers/files/chat_attachment_uploads.hpp"
#include "platform/async/runtime.hpp"
#include "platform/log/log.hpp"
#include "platform/shell/app_handle.hpp"
#include "services/browser/lifecycle/lifecycle.hpp"

#include <nlohmann/json.hpp>

#include <utility>

namespace tovalo::setup_handlers {
namespace {

constexpr std::string_view kLogTarget = "app::setup_handlers::initialization";

// Nothing of the phase is needed for the first window: it begins once the
// page has had its first answer (the reveal fallback shows the window by the
// bound at the latest), so that it never competes with the page for it.
platform::async::Task<void> after_the_first_window(platform::async::Task<void> phase) {
    co_await commands::application::first_reveal(commands::application::kRevealFallbackDelay);
    co_await std::move(phase);
}

} // namespace

platform::async::Task<void> background_initialization_task(std::shared_ptr<platform::shell::AppHandle> app,
                                                           app_setup::DeferredSteps steps) {
    if (!steps.upload_root_dir) steps.upload_root_dir = &remote_api::handlers::files::chat_attachment_upload_root_dir;
    if (!steps.cleanup_uploads) {
        steps.cleanup_uploads = &remote_api::handlers::files::cleanup_stale_chat_attachment_uploads;
    }
    app_setup::complete_deferred_steps(steps);
    const bool went_on = co_await app_setup::start_through_gate(
        "the Chrome browser bridge",
        [&]() -> platform::async::Task<void> {
            auto bridge = co_await steps.start_browser_bridge(app);
            if (!bridge) {
                LOG_WARN(kLogTarget, "Failed to start Chrome browser bridge: {}", bridge.error().to_string());
            } else if (!*bridge) {
                // This build has no settings page: the line says what switches it on.
                const std::string advice = co_await services::browser::lifecycle::browser_bridge_switch_on_advice();
                if (advice.empty()) LOG_INFO(kLogTarget, "Chrome browser bridge is disabled; skipping startup");
                else LOG_INFO(kLogTarget, "Chrome browser bridge is disabled; skipping startup. To switch it on: {}", advice);
            } else {
                LOG_INFO(kLogTarget, "Started Chrome browser bridge: {}", (*bridge)->dump());
            }
        });
    if (!went_on) co_return;

    auto root = steps.upload_root_dir(*app);
    Result<void> cleaned = root ? Result<void>{} : Result<void>(std::unexpected(root.error()));
    if (root) cleaned = co_await steps.cleanup_uploads(*root);
    if (!cleaned) LOG_WARN(kLogTarget, "Failed to clean stale chat attachment uploads: {}", cleaned.error().debug_string());

    co_await app_setup::run_background_initialization(std::move(app), std::move(steps));
}

void start_background_initialization(std::shared_ptr<platform::shell::AppHandle> app, app_setup::DeferredSteps steps) {
    auto& rt = platform::async::Runtime::or_global(steps.runtime);
    platform::async::spawn(rt, after_the_first_window(background_initialization_task(std::move(app), std::move(steps))));
}

} // namespace tovalo::setup_handlers
