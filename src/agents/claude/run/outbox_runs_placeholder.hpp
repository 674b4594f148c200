// Stands in until the Claude runs steer and start runs for outbox messages.
#pragma once

#include "agents/claude/run/outbox_runs.hpp"

namespace tovalo::agents::claude::run {

class PlaceholderClaudeRunSteering final : public ClaudeRunSteering {
public:
    platform::async::Task<chat::send::ChatSendOutcome> steer(chat::send::ChatSendRequest request) override;
    bool send_result_has_active_turn(std::string_view session_id,
                                     const chat::contracts::ChatSendResult& result) override {
        return send_result_names_live_claude_turn(session_id, result);
    }
};

class PlaceholderClaudeRunStarter final : public ClaudeRunStarter {
public:
    platform::async::Task<chat::send::ChatSendOutcome> send(chat::send::ChatSendRequest request, std::string model,
                                                           std::string reasoning_effort) override;
};

} // namespace tovalo::agents::claude::run
