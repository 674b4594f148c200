// The agent-neutral request of one send, as the send execution hands it to
// the Codex or Claude path: the operation, its run, what the message carries,
// and the services the paths need.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace tovalo::platform::shell {
class AppHandle;
}
namespace tovalo::db_utils {
class SettingsRepository;
}

namespace tovalo::chat::send {

struct ChatSendRequest {
    std::string session_id;
    std::string prompt_text;
    std::string operation_id;
    std::string run_id;
    std::optional<std::string> thread_id;
    // The texts of the send's model selection and run settings, read only by
    // the agent paths.
    std::optional<std::string> model;
    std::optional<std::string> reasoning_effort;
    std::optional<std::string> access_mode;
    std::optional<std::string> speed_mode;
    std::optional<std::string> user_text;
    std::optional<std::vector<std::string>> image_paths;
    std::optional<std::vector<nlohmann::json>> attachments;
    std::shared_ptr<platform::shell::AppHandle> app;
    std::shared_ptr<db_utils::SettingsRepository> settings;
    // Carried unchanged to the agent paths, which decide what it changes.
    bool flag = false;
};

} // namespace tovalo::chat::send
