// The newest chat window of a Codex thread built from its canonical history
// through a leased app-server. It belongs to the Codex chat windows, which
// register their ProtocolChatWindows in the application handle's shared
// state; until then the placeholder answers that they are not available yet.
#pragma once

#include "chat/presentation/models/timeline_blocks/page/page.hpp"
#include "error/app_error.hpp"
#include "platform/async/task_fwd.hpp"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

namespace tovalo::platform::shell {
class AppHandle;
}
namespace tovalo::agents::codex::app_server {
class CodexAppServerClient;
}

namespace tovalo::agents::codex::history::timeline::protocol {

using chat::presentation::models::timeline_blocks::page::ChatLoadResult;

class ProtocolChatWindows {
public:
    virtual ~ProtocolChatWindows();
    // At most `page_size` entries; `rollout_path` when the thread's history
    // mode reads its exact file.
    virtual platform::async::Task<Result<ChatLoadResult>> build_protocol_chat_window_result(
        std::shared_ptr<app_server::CodexAppServerClient> client, std::string thread_id,
        std::optional<std::string> rollout_path, std::uint64_t page_size) = 0;
};

// Through the registered windows, else the placeholder.
platform::async::Task<Result<ChatLoadResult>> build_protocol_chat_window_result(
    std::shared_ptr<platform::shell::AppHandle> app, std::shared_ptr<app_server::CodexAppServerClient> client,
    std::string thread_id, std::optional<std::string> rollout_path, std::uint64_t page_size);

} // namespace tovalo::agents::codex::history::timeline::protocol
