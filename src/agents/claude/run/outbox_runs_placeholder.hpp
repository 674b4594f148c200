// Stands in until the Claude runs start runs for outbox messages.
#pragma once

#include "agents/claude/run/outbox_runs.hpp"

namespace tovalo::agents::claude::run {

class PlaceholderClaudeRunStarter final : public ClaudeRunStarter {
public:
    platform::async::Task<chat::send::ChatSendOutcome> send(chat::send::ChatSendRequest request, std::string model,
                                                           std::string reasoning_effort) override;
};

} // namespace tovalo::agents::claude::run
