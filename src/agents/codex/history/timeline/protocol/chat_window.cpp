#include "agents/codex/history/timeline/protocol/chat_window.hpp"

#include "agents/codex/history/timeline/protocol/chat_window_placeholder.hpp"
#include "platform/async/runtime.hpp"
#include "platform/shell/app_handle.hpp"

#include <utility>

namespace tovalo::agents::codex::history::timeline::protocol {

using platform::async::Task;

ProtocolChatWindows::~ProtocolChatWindows() = default;

Task<Result<ChatLoadResult>> PlaceholderProtocolChatWindows::build_protocol_chat_window_result(
    std::shared_ptr<app_server::CodexAppServerClient>, std::string, std::optional<std::string>, std::uint64_t) {
    co_return Err(AppError::not_implemented(std::string(kCodexChatWindowsUnavailable)));
}

Task<Result<ChatLoadResult>> build_protocol_chat_window_result(std::shared_ptr<platform::shell::AppHandle> app,
                                                               std::shared_ptr<app_server::CodexAppServerClient> client,
                                                               std::string thread_id,
                                                               std::optional<std::string> rollout_path,
                                                               std::uint64_t page_size) {
    std::shared_ptr<ProtocolChatWindows> windows = app->try_state<ProtocolChatWindows>();
    if (!windows) windows = std::make_shared<PlaceholderProtocolChatWindows>();
    auto window = co_await windows->build_protocol_chat_window_result(std::move(client), std::move(thread_id),
                                                                      std::move(rollout_path), page_size);
    co_return window;
}

} // namespace tovalo::agents::codex::history::timeline::protocol
