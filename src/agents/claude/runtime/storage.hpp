// The binding of app sessions to Claude conversations (`claude_sessions`) and
// the Claude operations recorded per session (`claude_operations`).
#pragma once

#include "error/app_error.hpp"
#include "platform/async/task_fwd.hpp"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

namespace tovalo::platform::sql {
class Pool;
class Row;
} // namespace tovalo::platform::sql

namespace tovalo::agents::claude::runtime::storage {

// One message handed to Claude.
struct ClaudeOperation {
    std::string operation_id;
    std::string native_message_id;
    std::string run_id;
    std::string display_text;
    std::int64_t created_at = 0; // epoch milliseconds
    std::vector<nlohmann::json> attachments;

    bool operator==(const ClaudeOperation&) const = default;
};

// The conversation bound to the app session; VALIDATION_ERROR "This is not a
// Claude session." when there is none.
platform::async::Task<Result<std::string>> binding(std::shared_ptr<platform::sql::Pool> pool,
                                                   std::string app_session_id,
                                                   platform::async::Runtime* runtime = nullptr);
// The app session that owns the conversation, if any.
platform::async::Task<Result<std::optional<std::string>>> owner(std::shared_ptr<platform::sql::Pool> pool,
                                                                std::string native_session_id,
                                                                platform::async::Runtime* runtime = nullptr);
// CONFLICT "This Claude conversation is already open in another session." when
// either side is bound already.
platform::async::Task<Result<void>> create_binding(std::shared_ptr<platform::sql::Pool> pool,
                                                   std::string app_session_id, std::string native_session_id,
                                                   platform::async::Runtime* runtime = nullptr);
// Every operation of the session, keyed by its Claude message id.
platform::async::Task<Result<std::unordered_map<std::string, ClaudeOperation>>> operations(
    std::shared_ptr<platform::sql::Pool> pool, std::string app_session_id, platform::async::Runtime* runtime = nullptr);

Result<ClaudeOperation> operation_from_row(const platform::sql::Row& row);

} // namespace tovalo::agents::claude::runtime::storage
