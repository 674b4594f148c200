// Stands in for the cancellation of chat runs until the live runs are built.
#pragma once

#include "chat/runs/cancellation/abort.hpp"

namespace tovalo::chat::runs::cancellation {

class PlaceholderChatRunCanceller final : public ChatRunCanceller {
public:
    platform::async::Task<AbortResult> abort_chat_run_target_status(std::shared_ptr<platform::shell::AppHandle> app,
                                                                    ChatRunTarget target) override;
};

} // namespace tovalo::chat::runs::cancellation
