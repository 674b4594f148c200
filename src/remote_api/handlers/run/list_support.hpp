// What the run list and the run control share: the lookup of an active run,
// the scope and filters of the list and the two shapes a run is answered in.
#pragma once

#include "chat/contracts/runs.hpp"
#include "remote_api/handlers/run/dispatch.hpp"

#include <nlohmann/json_fwd.hpp>

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tovalo::remote_api::handlers::run {

struct RunListRpcParams;

// -32002 "Run '{}' was not found" with the id as received, no data.
RpcError run_not_found(std::string_view run_id);

// The id trimmed ("Missing param: runId" when blank), looked up in one
// snapshot of the active runs.
std::expected<std::optional<chat::contracts::ChatActiveRun>, RpcError> find_active_run_by_id(std::string run_id);

// Filters, scope checks, then the runs of the scope: the newest activity
// first, equal times by run id.
platform::async::Task<std::expected<std::vector<chat::contracts::ChatActiveRun>, RpcError>> scoped_active_chat_runs(
    AppPtr app, RunListRpcParams params);
// The run's base session is stored and belongs to the (trimmed, non-blank) directory.
platform::async::Task<Result<bool>> session_belongs_to_project(AppPtr app, std::string session_id,
                                                              std::string project_directory);

// Absent admits; otherwise one element, trimmed, must be an active job status.
bool status_filter_allows_active_run(const std::optional<std::vector<std::string>>& filter);
// Absent admits; otherwise one element must be exactly "chat".
bool task_type_filter_allows_chat(const std::optional<std::vector<std::string>>& filter);

nlohmann::json active_run_to_summary_json(const chat::contracts::ChatActiveRun& run);
nlohmann::json active_run_to_job_json(const chat::contracts::ChatActiveRun& run);

} // namespace tovalo::remote_api::handlers::run
