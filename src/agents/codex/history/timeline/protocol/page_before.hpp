// The rows before a Codex window's oldest row: the next older visible page,
// where the client inserts it, and the cursor for the page after that. A
// cursor of a history source that has since changed is refused; a client
// whose window was opened against another source is told to reload.
#pragma once

#include "agents/codex/history/timeline/protocol/pagination.hpp"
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
namespace tovalo::db_utils {
class SettingsRepository;
}

namespace tovalo::agents::codex::history::timeline::protocol {

using chat::presentation::models::timeline_blocks::page::ChatTimelinePageResult;
using chat::presentation::models::timeline_blocks::page::LiveTimelineOverlayWireSnapshot;

inline constexpr std::string_view kTimelineSourceChanged = "Timeline source changed; reload the timeline";

struct ProtocolPageBeforeRequest {
    std::shared_ptr<platform::shell::AppHandle> app;  // may be null: see ProtocolPageRequest
    std::shared_ptr<app_server::CodexAppServerClient> client;
    std::shared_ptr<db_utils::SettingsRepository> settings;
    std::string app_session_id;
    std::string thread_id;
    std::string profile_id;
    std::optional<std::string> project_directory;
    std::optional<std::string> exact_rollout_path;
    std::string timeline_target_id;
    std::uint64_t page_size = kMaxProtocolPageSize;
    std::string before_cursor;
    std::string expected_boundary_token;
};

platform::async::Task<Result<ChatTimelinePageResult>> build_protocol_chat_page_before_result(
    ProtocolPageBeforeRequest request);

// No rows: the client reloads its window. The cursor goes back unchanged.
ChatTimelinePageResult reload_required_page(std::string before_cursor, const pagination::ThreadItemsCursor& cursor,
                                            LiveTimelineOverlayWireSnapshot overlay);

} // namespace tovalo::agents::codex::history::timeline::protocol
