// Stands in until the Codex chat windows are built.
#pragma once

#include "agents/codex/history/timeline/protocol/chat_window.hpp"

#include <string_view>

namespace tovalo::agents::codex::history::timeline::protocol {

inline constexpr std::string_view kCodexChatWindowsUnavailable = "Codex chat windows are not available yet.";

class PlaceholderProtocolChatWindows final : public ProtocolChatWindows {
public:
    // With `override`, a changed parameter list in the base method stops this class from
    // compiling.
    platform::async::Task<Result<ChatLoadResult>> build_protocol_chat_window_result(
        std::shared_ptr<app_server::CodexAppServerClient>, std::string, std::optional<std::string>,
        std::uint64_t) override;
};

} // namespace tovalo::agents::codex::history::timeline::protocol
