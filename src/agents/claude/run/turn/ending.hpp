// The rules of a Claude turn's ending that read the host's result messages,
// and the run event that reports how the run ended.
#pragma once

#include "agents/claude/runtime/storage.hpp"
#include "chat/contracts/runs.hpp"
#include "chat/send/request.hpp"

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <optional>
#include <string>

namespace tovalo::agents::claude::run::turn::ending {

inline constexpr std::string_view kClaudeRunIncomplete = "Claude could not complete this run.";

// The failure text of a "result" message whose "is_error" is true.
std::string result_failure(const nlohmann::json& result);

bool is_successful_turn_result(const nlohmann::json& message);

// Aborted, else failed with the text, else completed with the run's Claude
// message id as turn id; no thread id.
nlohmann::json terminal_event(const chat::send::ChatSendRequest& request,
                              const runtime::storage::ClaudeOperation& operation, bool aborted,
                              const std::optional<std::string>& failure, std::int64_t now_ms);

// Emits the run's completed event for an operation an earlier run delivered
// and answers that run's result unchanged.
chat::contracts::ChatSendResult delivered_by_earlier_run(const chat::send::ChatSendRequest& request,
                                                         chat::contracts::ChatSendResult result);

} // namespace tovalo::agents::claude::run::turn::ending
