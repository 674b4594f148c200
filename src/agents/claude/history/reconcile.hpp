// Whether an unproven send of a Claude session reached Claude: the saved
// transcript is asked, through a transcript host of its own, whether it holds
// the operation's user message; when it does, the ledger records the
// operation as sent. The checks that need no host come first.
#pragma once

#include "agents/claude/runtime/process.hpp"
#include "chat/contracts/runs.hpp"
#include "platform/async/task_fwd.hpp"

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace tovalo::platform::shell {
class AppHandle;
}

namespace tovalo::agents::claude::history {

inline constexpr std::string_view kOperationOfAnotherClaudeSession =
    "This operation belongs to a different Claude session.";

// The sent result (now in the ledger); none when nothing proves delivery
// (nothing written); or the failure's text (an AppError's display text, the
// ledger's own text).
using Reconciled = std::expected<std::optional<chat::contracts::ChatSendResult>, std::string>;

platform::async::Task<Reconciled> reconcile_operation(std::shared_ptr<platform::shell::AppHandle> app,
                                                      std::string app_session_id, std::string operation_id,
                                                      std::optional<std::string> expected_claude_session_id,
                                                      runtime::process::ClaudeHostOptions options = {});

} // namespace tovalo::agents::claude::history
