// What a send records in the operation ledger at each stage, so that a crash,
// a restart or a repeated request never delivers a message twice: before it
// goes out (sending), when the agent accepted it (sending with the acceptance),
// when delivery is confirmed (sent), when the run ends (completed), and when an
// accepted operation is handed back for replay. The ledger decides which status
// moves are allowed; this module decides what to write and when. Each runs on
// the blocking pool; failures are the ledger's texts, unchanged.
#pragma once

#include "chat/contracts/runs.hpp"
#include "platform/async/task_fwd.hpp"

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>

namespace tovalo::db_utils {
class SettingsRepository;
}

namespace tovalo::chat::send::operation_persistence {

using Settings = std::shared_ptr<db_utils::SettingsRepository>;
using Written = std::expected<void, std::string>;
// true: revoked; false: nothing matching to revoke.
using Revocation = std::expected<bool, std::string>;

// Without an operation id each stage write succeeds and writes nothing.
platform::async::Task<Written> persist_sending_operation_if_needed(Settings settings, std::string session_id,
                                                                   std::optional<std::string> operation_id,
                                                                   std::int64_t now_ms);
// Skipped (success) over "canceled", "sent", or a "sending" acceptance that is
// not older than this one.
platform::async::Task<Written> persist_accepted_operation_if_needed(
    Settings settings, std::string session_id, std::optional<std::string> operation_id, std::string run_id,
    std::string thread_id, std::string turn_id, std::int64_t accepted_at,
    std::optional<std::string> admission_input_digest,
    std::optional<contracts::ChatAdmissionOwnership> admission_ownership);
platform::async::Task<Written> persist_sent_operation_if_needed(Settings settings, std::string session_id,
                                                                std::optional<std::string> operation_id,
                                                                contracts::ChatSendResult result, std::int64_t now_ms);
// The status is the result's own.
platform::async::Task<Written> persist_completed_operation_if_needed(Settings settings, std::string session_id,
                                                                     std::optional<std::string> operation_id,
                                                                     contracts::ChatSendResult result,
                                                                     std::int64_t now_ms);
// A "sending" entry accepted by exactly this run, thread and turn goes back to
// a plain "sending" entry, which makes the operation eligible for replay.
platform::async::Task<Revocation> revoke_accepted_operation_for_replay(Settings settings, std::string session_id,
                                                                       std::string operation_id, std::string run_id,
                                                                       std::string thread_id, std::string turn_id,
                                                                       std::int64_t now_ms);

} // namespace tovalo::chat::send::operation_persistence
