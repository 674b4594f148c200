/*
 * Fills the model catalogs ahead of use by listing the models for one recent session of each
 * agent. The warmer reads a page of sessions, picks the first of each agent, starts the Codex
 * listing as a task of its own, runs the Claude one in place and then joins the task. Listing and
 * join errors end in the log and are not returned to the caller.
 */
#include "agents/dispatch/selection/catalog_warm_up.hpp"

#include "agents/dispatch/selection/models.hpp"
#include "db_utils/session_repository.hpp"
#include "platform/async/task_handle.hpp"
#include "platform/async/runtime.hpp"
#include "platform/log/log.hpp"
#include "platform/shell/app_handle.hpp"

#include <optional>
#include <string_view>
#include <utility>

namespace tovalo::agents::dispatch::selection {

using platform::async::Task;

namespace {

constexpr std::string_view kWarmUpLogTarget = "app::agents::dispatch::selection";

// Whether the models were listed. The list is dropped: what stays is what
// the catalog keeps.
Task<bool> warm_catalog_of(std::shared_ptr<platform::shell::AppHandle> app, std::string_view agent_name,
                           std::string session_id) {
    auto listed = co_await list_models(std::move(app), std::move(session_id));
    if (!listed) LOG_WARN(kWarmUpLogTarget, "The {} model catalog warm-up failed: {}", agent_name, listed.error().to_string());
    co_return listed.has_value();
}

// Takes the handle by reference across a suspension, so the caller must keep it alive until the
// answer is there; the warmer does so with its own shared pointer.
Task<Result<db_utils::SessionPage>> recent_sessions(const platform::shell::AppHandle& app) {
    auto repo = app.try_state<db_utils::SessionRepository>();
    if (!repo) co_return Err(AppError::internal_error("The session repository is not initialized."));
    // The read blocks, so it is handed to spawn_blocking; the lambda owns the repository pointer
    // and keeps it valid there.
    auto page = co_await platform::async::spawn_blocking(
        [repo = std::move(repo)] { return repo->get_recent_sessions_paginated(kWarmUpSessionCount, 0); });
    co_return page;
}

class AgentModelCatalogWarmer final : public ModelCatalogWarmer {
public:
    Task<void> warm_model_catalogs(std::shared_ptr<platform::shell::AppHandle> app) override {
        auto page = co_await recent_sessions(*app);
        if (!page) {
            LOG_WARN(kWarmUpLogTarget, "Skipping the model catalog warm-up: {}", page.error().to_string());
            co_return;
        }
        std::optional<std::string> codex_session;
        std::optional<std::string> claude_session;
        for (const auto& session : page->sessions) {
            // Any agent but Codex counts as Claude. For Claude a, Codex b, Claude c in that order,
            // b and a are kept: a filled slot is not overwritten, so page order decides.
            auto& first = session.agent == runtime::ChatAgent::Codex ? codex_session : claude_session;
            if (!first) first = session.id;
        }
        // Both agents' catalogs are read at once; neither waits for the other.
        // The Codex one runs on this warm-up's runtime, which joins it.
        std::optional<platform::async::TaskHandle<bool>> codex_warm_up;
        if (codex_session) {
            codex_warm_up = platform::async::spawn_with_handle(platform::async::Runtime::or_global(nullptr),
                                                            warm_catalog_of(app, "Codex", std::move(*codex_session)));
        }
        if (claude_session) (void)co_await warm_catalog_of(app, "Claude", std::move(*claude_session));
        if (codex_warm_up) {
            auto ended = co_await codex_warm_up->join();
            // Only a task that did not end normally is logged here; a failed listing has already
            // been logged by warm_catalog_of and comes back as `false`.
            if (!ended) LOG_WARN(kWarmUpLogTarget, "The Codex model catalog warm-up failed: {}", ended.error());
        }
    }
};

} // namespace

ModelCatalogWarmer::~ModelCatalogWarmer() = default;

Task<void> warm_model_catalogs(std::shared_ptr<platform::shell::AppHandle> app) {
    std::shared_ptr<ModelCatalogWarmer> warmer = app->try_state<ModelCatalogWarmer>();
    if (!warmer) warmer = std::make_shared<AgentModelCatalogWarmer>();
    co_await warmer->warm_model_catalogs(std::move(app));
}

} // namespace tovalo::agents::dispatch::selection
