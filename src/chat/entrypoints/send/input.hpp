// One outbox operation as the drain hands it to the send: moved into
// `send_outbox_operation`, read there and by the send execution.
#pragma once

#include "chat/outbox/model/records/enums.hpp"

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace tovalo::platform::shell {
class AppHandle;
}

namespace tovalo::chat::entrypoints::send {

using OutboxSendMode = outbox::model::records::WorkspaceChatOutboxSendMode;

struct ChatSendInput {
    std::string session_id;
    std::string prompt_text;
    std::string operation_id;
    std::optional<std::string> thread_id;
    // Copied from the outbox entry; only the agent paths interpret them.
    std::optional<std::string> model;
    std::optional<std::string> reasoning_effort;
    std::optional<std::string> access_mode;
    std::optional<std::string> speed_mode;
    std::optional<std::string> user_text;
    std::optional<std::vector<std::string>> image_paths;
    std::optional<std::vector<nlohmann::json>> attachments;
    // The run the client saw when it queued a steer.
    std::optional<std::string> expected_active_run_id;
    std::shared_ptr<platform::shell::AppHandle> app;
    OutboxSendMode send_mode = OutboxSendMode::Queue;
};

} // namespace tovalo::chat::entrypoints::send
