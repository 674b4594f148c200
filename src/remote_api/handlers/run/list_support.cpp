// The active chat runs as a mobile client's job list: one snapshot of the run
// registry, scoped to a session (and the sessions derived from it) or to a
// project, filtered by status and task type, sorted and paged.
#include "remote_api/handlers/run/list_support.hpp"

#include "chat/runs/registry/active_runs.hpp"
#include "db_utils/registered_settings.hpp"
#include "db_utils/session_repository.hpp"
#include "platform/async/runtime.hpp"
#include "platform/shell/app_handle.hpp"
#include "remote_api/handlers/files/project_validation.hpp"
#include "remote_api/handlers/run/params.hpp"
#include "utils/paths/operations.hpp"
#include "utils/sessions/identifiers.hpp"
#include "utils/text/unicode.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <array>
#include <limits>

namespace tovalo::remote_api::handlers::run {

namespace {

using params::decode_rpc_params;
using params::optional_non_blank;
using params::required_non_blank;

// The job statuses under which an active run counts.
constexpr std::array<std::string_view, 9> kActiveRunStatuses{
    "idle",          "queued",           "created", "running", "preparing", "preparing_input", "generating_stream",
    "processing_stream", "acknowledged_by_worker"};

// Applies when the request names no page size; a size it does name is clamped to 1 through
// kMaxPageSize.
constexpr std::int64_t kDefaultPageSize = 50;
constexpr std::int64_t kMaxPageSize = 100;

// Divides before multiplying, because the product itself could wrap; the zero test guards that
// division. With page 2^62 and size 100 the plain product wraps to 0 and would serve the first
// page again, while the maximum returned here is later cut to the total and gives an empty page.
std::uint64_t saturating_mul(std::uint64_t a, std::uint64_t b) {
    if (a != 0 && b > std::numeric_limits<std::uint64_t>::max() / a) return std::numeric_limits<std::uint64_t>::max();
    return a * b;
}

// The subtraction cannot go below zero, so the test is exact even when a is already the maximum.
std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
    if (b > std::numeric_limits<std::uint64_t>::max() - a) return std::numeric_limits<std::uint64_t>::max();
    return a + b;
}

} // namespace

// Decides for all active runs at once, not run by run: one matching entry lets every run through.
// A missing filter allows them, an empty list allows none. Entries are trimmed but case counts, so
// " queued " matches and "Queued" does not.
bool status_filter_allows_active_run(const std::optional<std::vector<std::string>>& filter) {
    if (!filter) return true;
    return std::ranges::any_of(*filter, [](const std::string& status) {
        const auto trimmed = utils::text::trim(status);
        return std::ranges::find(kActiveRunStatuses, trimmed) != kActiveRunStatuses.end();
    });
}

// Entries are compared exactly, without the trimming the status filter does. As there, a missing
// filter allows and an empty list refuses.
bool task_type_filter_allows_chat(const std::optional<std::vector<std::string>>& filter) {
    if (!filter) return true;
    return std::ranges::find(*filter, "chat") != filter->end();
}

// The values come from the registry entry alone, so cost, token, model and end fields are null and
// the status is fixed. createdAt and startTime both carry started_at.
nlohmann::json active_run_to_summary_json(const chat::contracts::ChatActiveRun& run) {
    return nlohmann::json{{"runId", run.run_id},         {"sessionId", run.app_session_id},
                          {"taskType", "chat"},          {"status", "running"},
                          {"errorMessage", nullptr},     {"actualCost", nullptr},
                          {"createdAt", run.started_at}, {"updatedAt", run.updated_at},
                          {"tokensSent", nullptr},       {"tokensReceived", nullptr},
                          {"modelUsed", nullptr},        {"durationMs", nullptr},
                          {"startTime", run.started_at}, {"endTime", nullptr},
                          {"cacheWriteTokens", nullptr}, {"cacheReadTokens", nullptr},
                          {"isFinalized", false}};
}

// Extends the summary, so the fields both shapes share cannot drift apart. The prompt is a fixed
// label, and the remaining detail keys are present but null.
nlohmann::json active_run_to_job_json(const chat::contracts::ChatActiveRun& run) {
    auto job = active_run_to_summary_json(run);
    job["prompt"] = "Chat run";
    for (const char* key :
         {"response", "projectHash", "systemPromptTemplate", "progressPercentage", "subStatusMessage", "errorDetails"}) {
        job[key] = nullptr;
    }
    return job;
}

// Scans a fresh registry snapshot. A blank id is an error, while an id no active run carries gives
// an empty optional, which handle_run_get turns into its not found answer.
std::expected<std::optional<chat::contracts::ChatActiveRun>, RpcError> find_active_run_by_id(std::string run_id) {
    auto id = required_non_blank(std::move(run_id), "runId");
    if (!id) return std::unexpected(std::move(id).error());
    for (auto& run : chat::runs::registry::list_active_chat_runs()) {
        if (run.run_id == *id) return std::move(run);
    }
    return std::nullopt;
}

// Answers the question of validate_session_project_directory as a bool: a blank directory or a
// missing row is false, not an error. A run whose session has no stored row is thus left out of a
// project's list, while an unavailable database or a failed read still reports an error.
platform::async::Task<Result<bool>> session_belongs_to_project(AppPtr app, std::string session_id,
                                                              std::string project_directory) {
    const std::string directory(utils::text::trim(project_directory));
    if (directory.empty()) co_return false;
    auto sessions = app->try_state<db_utils::SessionRepository>();
    if (!sessions) co_return Err(db_utils::database_not_ready());
    auto session = co_await platform::async::spawn_blocking(
        [sessions = std::move(sessions), base = std::string(utils::sessions::base_session_id(session_id))] {
            return sessions->get_session_by_id(base);
        });
    if (!session) co_return Err(std::move(session).error());
    if (!*session) co_return false;
    co_return files::same_project_directory((*session)->project_directory, directory);
}

platform::async::Task<std::expected<std::vector<chat::contracts::ChatActiveRun>, RpcError>> scoped_active_chat_runs(
    AppPtr app, RunListRpcParams params) {
    using Runs = std::vector<chat::contracts::ChatActiveRun>;
    // A filter that excludes active runs answers an empty page before the
    // scope is looked at.
    if (!status_filter_allows_active_run(params.status_filter)) co_return Runs{};
    if (!task_type_filter_allows_chat(params.task_type_filter)) co_return Runs{};
    auto session_id = optional_non_blank(std::move(params.session_id));
    auto directory = optional_non_blank(std::move(params.project_directory));
    // At least one scope is required, so a call cannot list the runs of all projects by leaving
    // both out.
    if (!session_id && !directory) {
        co_return std::unexpected(RpcError::invalid_params("sessionId or projectDirectory is required"));
    }
    // With both scopes given, a session outside the project is reported as an error instead of
    // looking like an empty list.
    if (session_id && directory) {
        auto valid = co_await validate_session_project_directory(app, *session_id, *directory);
        if (!valid) co_return std::unexpected(std::move(valid).error());
    }
    auto runs = chat::runs::registry::list_active_chat_runs();
    if (session_id) {
        // The separator is part of the prefix so that ids which merely start alike stay apart: for
        // "s1", the runs of "s1" and "s1::a" are kept and those of "s10" are dropped.
        const std::string derived_prefix = *session_id + "::";
        std::erase_if(runs, [&](const chat::contracts::ChatActiveRun& run) {
            return run.app_session_id != *session_id && !run.app_session_id.starts_with(derived_prefix);
        });
    }
    // Each remaining run costs one session read, awaited in turn, and the first failed read fails
    // the whole call. Narrowing by session first keeps the number of reads down.
    if (directory) {
        Runs kept;
        for (auto& run : runs) {
            auto belongs = co_await session_belongs_to_project(app, run.app_session_id, *directory);
            if (!belongs) co_return std::unexpected(RpcError::from_app_error(std::move(belongs).error()));
            if (*belongs) kept.push_back(std::move(run));
        }
        runs = std::move(kept);
    }
    // Latest update first, with equal times ordered by run id, so an unchanged set of runs pages
    // the same way on every call. Runs b at 200, a at 200 and c at 300 come out as c, a, b.
    std::ranges::stable_sort(runs, [](const auto& a, const auto& b) {
        if (a.updated_at != b.updated_at) return a.updated_at > b.updated_at;
        return a.run_id < b.run_id;
    });
    co_return runs;
}

platform::async::Task<DispatchResult> handle_run_list(AppPtr app, nlohmann::json params) {
    auto request = decode_rpc_params<RunListRpcParams>(std::move(params), "run.list");
    if (!request) co_return std::unexpected(std::move(request).error());
    // These values have to be taken before the request is moved into scoped_active_chat_runs
    // below. A missing or negative page becomes 0; a page size of 0 becomes 1 and 500 becomes 100.
    const bool include_content = request->include_content.value_or(false);
    const std::int64_t page = request->page && *request->page > 0 ? *request->page : 0;
    const std::int64_t page_size = request->page_size ? std::clamp<std::int64_t>(*request->page_size, 1, kMaxPageSize)
                                                      : kDefaultPageSize;
    auto runs = co_await scoped_active_chat_runs(std::move(app), std::move(*request));
    if (!runs) co_return std::unexpected(std::move(runs).error());

    const std::uint64_t total = runs->size();
    const auto size = static_cast<std::uint64_t>(page_size);
    // Both bounds are cut to the total, so the loop never indexes past the runs. With 120 runs and
    // size 50, page 1 covers 50 to 99 and has more (100 < 120), page 2 covers 100 to 119 and has
    // none (150 is not below 120), and page 5 is empty.
    const std::uint64_t start = std::min(saturating_mul(static_cast<std::uint64_t>(page), size), total);
    const std::uint64_t end = std::min(saturating_add(start, size), total);
    auto listed = nlohmann::json::array();
    for (std::uint64_t i = start; i < end; ++i) {
        const auto& run = (*runs)[static_cast<std::size_t>(i)];
        listed.push_back(include_content ? active_run_to_job_json(run) : active_run_to_summary_json(run));
    }
    // page and pageSize are the values actually used after defaults and clamping, which may differ
    // from those sent.
    co_return nlohmann::json{{"runs", std::move(listed)},
                             {"totalCount", total},
                             {"page", page},
                             {"pageSize", page_size},
                             {"hasMore", saturating_add(start, size) < total}};
}

platform::async::Task<DispatchResult> handle_run_get(AppPtr, nlohmann::json params) {
    auto request = decode_rpc_params<RunIdRpcParams>(std::move(params), "run.get");
    if (!request) co_return std::unexpected(std::move(request).error());
    // The id is passed as a copy because the not found answer below still needs it as the client
    // sent it.
    auto run = find_active_run_by_id(request->run_id);
    if (!run) co_return std::unexpected(std::move(run).error());
    if (!*run) co_return std::unexpected(run_not_found(request->run_id));
    co_return nlohmann::json{{"run", active_run_to_job_json(**run)}, {"metrics", nullptr}};
}

// The code differs from the -32602 of the parameter checks, so a client can tell a run that is not
// active from bad arguments.
RpcError run_not_found(std::string_view run_id) {
    return RpcError{-32002, fmt::format("Run '{}' was not found", error::cap_input(run_id)), std::nullopt};
}

} // namespace tovalo::remote_api::handlers::run
