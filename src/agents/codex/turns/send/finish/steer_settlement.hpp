// The steering operations a Codex turn accepted, settled once the turn was
// aborted or failed: a committed one leaves the outbox, an uncommitted one is
// recorded "canceled", announced and returned to the queue, and one whose
// commit state cannot be read is held as it is.
#pragma once

#include "agents/codex/turns/send/finish/outcomes.hpp"

#include <nlohmann/json_fwd.hpp>

namespace tovalo::agents::codex::turns::send::finish::outcomes {

struct SteerCommitPartition {
    std::vector<std::string> committed;
    std::vector<std::string> uncommitted;

    bool operator==(const SteerCommitPartition&) const = default;
};

platform::async::Task<Outcome<bool>> accepted_steer_operation_was_committed(
    std::shared_ptr<db_utils::SettingsRepository> settings, std::string session_id, std::string operation_id);
// An id whose commit state cannot be read is in neither list.
platform::async::Task<SteerCommitPartition> partition_accepted_steer_operation_ids_by_commit(
    std::shared_ptr<db_utils::SettingsRepository> settings, std::string session_id,
    std::optional<std::string> primary_operation_id, std::vector<std::string> accepted);
platform::async::Task<void> remove_committed_steer_outbox_entries(std::shared_ptr<platform::shell::AppHandle> app,
                                                                  std::string session_id,
                                                                  std::vector<std::string> committed);
// True when the operation counts as canceled; false when it was held.
platform::async::Task<bool> persist_canceled_accepted_steer_operation(std::shared_ptr<platform::shell::AppHandle> app,
                                                                      std::string session_id, std::string operation_id,
                                                                      std::string run_id,
                                                                      std::optional<std::string> thread_id,
                                                                      std::optional<std::string> turn_id,
                                                                      std::int64_t timestamp);
platform::async::Task<void> requeue_uncommitted_steer_outbox_entries(std::shared_ptr<platform::shell::AppHandle> app,
                                                                     std::string session_id,
                                                                     std::vector<std::string> operation_ids);
platform::async::Task<void> finish_canceled_accepted_steer_operations(
    std::shared_ptr<platform::shell::AppHandle> app, std::string session_id, std::string run_id,
    std::vector<std::string> accepted, std::optional<std::string> primary_operation_id,
    std::optional<std::string> thread_id, std::int64_t timestamp);
platform::async::Task<void> finish_failed_accepted_steer_operations(
    std::shared_ptr<platform::shell::AppHandle> app, std::string session_id, std::string run_id,
    std::vector<std::string> accepted, std::optional<std::string> primary_operation_id,
    std::optional<std::string> thread_id, std::int64_t timestamp,
    app_server::types::terminal_failures::CodexAppServerTurnFailure failure);

// The "aborted" event of one canceled steer operation, keys in sorted order.
nlohmann::json aborted_steer_stream_event(std::string_view session_id, const std::optional<std::string>& thread_id,
                                          std::string_view operation_id, std::string_view run_id,
                                          std::int64_t timestamp);

} // namespace tovalo::agents::codex::turns::send::finish::outcomes
