#include "services/explainers/job.hpp"

#include "agents/claude/run/registry.hpp"
#include "agents/dispatch/session.hpp"
#include "platform/async/runtime.hpp"
#include "platform/log/log.hpp"
#include "services/agent_tools/html_document/explainer_document.hpp"
#include "services/agent_tools/route/routing.hpp"
#include "services/agent_tools/worker_core/runtime.hpp"
#include "services/explainers/brief.hpp"
#include "services/explainers/listing.hpp"
#include "services/explainers/registry.hpp"
#include "utils/ids/uuid.hpp"

#include <exception>

namespace tovalo::services::explainers {

namespace {

constexpr std::string_view kLogTarget = "app::services::explainers";

using agent_tools::worker_core::WorkerSettings;
namespace html_document = agent_tools::html_document;

std::uint64_t unsigned_now() { return static_cast<std::uint64_t>(now()); }

void announce(const std::shared_ptr<platform::shell::AppHandle>& app,
              const std::optional<registry::SessionIds>& session_ids) {
    if (session_ids) notify(app, *session_ids);
}

} // namespace

platform::async::Task<std::expected<WorkerSettings, std::string>> worker_settings(
    const std::shared_ptr<platform::shell::AppHandle>& app, const runtime::Session& session) {
    switch (session.agent) {
        case runtime::ChatAgent::Codex: {
            auto pair = session.chat_settings.canonical_pair();
            if (!pair) co_return std::unexpected(std::move(pair).error());
            WorkerSettings::Codex codex;
            if (*pair) {
                codex.model = (*pair)->model;
                codex.effort = (*pair)->reasoning_effort;
            }
            co_return WorkerSettings{codex};
        }
        case runtime::ChatAgent::Claude: {
            auto settings = co_await agents::claude::run::session_worker_settings(app, session);
            if (!settings) co_return std::unexpected(settings.error().to_string());
            co_return WorkerSettings{
                WorkerSettings::Claude{std::move(settings->account_id), std::move(settings->model),
                                       std::move(settings->effort)}};
        }
    }
    co_return std::unexpected(agents::dispatch::unknown_session_agent().to_string());
}

platform::async::Task<std::expected<void, JobFailure>> explain(const JobTask& task) {
    auto built = co_await brief::changes_brief(task.key.project_directory, task.detail, task.saved.has_value(), task.remote);
    announce(task.app, registry::describe(task.key, task.run_id, built.title, unsigned_now()));

    auto settings = co_await worker_settings(task.app, task.session);
    if (!settings) co_return std::unexpected(JobFailure{std::nullopt, std::move(settings).error()});
    const auto document_id = utils::ids::parse_uuid(task.id);
    if (!document_id) {
        co_return std::unexpected(
            JobFailure{std::nullopt, fmt::format("The explainer id '{}' is not a UUID.", task.id)});
    }

    html_document::ExplainerDocument document;
    document.title = std::move(built.title);
    document.brief = std::move(built.brief);
    if (task.saved) {
        document.target = html_document::ExplainerDocument::SavedDocument{task.saved->path};
    } else {
        document.target = html_document::ExplainerDocument::NewDocument{*document_id};
    }
    document.explains = html_document::storage::DocumentExplains{task.key.project_directory, task.changes_key};
    agent_tools::route::AppToolRoute route{task.session.id, std::nullopt, task.session.project_directory};
    ExplainerProgress progress{task.key, task.run_id, task.app};

    auto outcome = co_await html_document::create_explainer_document(task.app, std::move(route), std::move(document),
                                                                     std::move(progress), std::move(*settings));
    if (!outcome) {
        auto failure = std::move(outcome).error();
        co_return std::unexpected(JobFailure{std::move(failure.document), std::move(failure.error)});
    }
    co_return std::expected<void, JobFailure>{};
}

platform::async::Task<void> run_job(JobTask task) {
    std::expected<void, JobFailure> outcome;
    try {
        outcome = co_await explain(task);
    } catch (const boost::system::system_error& e) {
        if (e.code() != boost::asio::error::operation_aborted) {
            outcome = std::unexpected(JobFailure{std::nullopt, e.what()});
        } else {
            // A cancellation drops the job before it aborts the task; an abort
            // that no cancellation asked for is the job's failure, or the
            // explainer would show as running until someone cancels it.
            auto sessions = registry::fail(task.key, task.run_id, e.what(), std::nullopt, unsigned_now());
            if (!sessions) throw;
            LOG_WARN(kLogTarget, "The explainer of '{}' failed: {}", task.key.project_directory, e.what());
            announce(task.app, std::move(sessions));
            co_return;
        }
    } catch (const std::exception& e) {
        outcome = std::unexpected(JobFailure{std::nullopt, e.what()});
    }
    if (outcome) {
        announce(task.app, registry::complete(task.key, task.run_id));
        co_return;
    }
    auto failure = std::move(outcome).error();
    LOG_WARN(kLogTarget, "The explainer of '{}' failed: {}", task.key.project_directory, failure.error);
    announce(task.app, registry::fail(task.key, task.run_id, std::move(failure.error), std::move(failure.document),
                                      unsigned_now()));
}

} // namespace tovalo::services::explainers
