// The session timeline loads of the interface (and of the remote API): the
// newest window or a window around an anchor, and the next older page. The
// agent dispatch reads the history; these add the checks that come before any
// read, the runtime of the stored context usage (whole windows only) and the
// stored facts of messages between sessions on the rows.
//
// Also the project directory of a session, which the history loaders and
// others read.
#pragma once

#include "chat/presentation/messages/anchor/anchor.hpp"
#include "chat/presentation/models/timeline_blocks/page/page.hpp"
#include "chat/presentation/timeline/patches/patch_blocks/deletion.hpp"
#include "error/app_error.hpp"
#include "platform/async/task_fwd.hpp"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

namespace tovalo::platform::shell {
class AppHandle;
}

namespace tovalo::chat::entrypoints::handlers::timeline {

using presentation::messages::anchor::ChatLoadAnchor;
using presentation::models::timeline_blocks::page::ChatLoadResult;
using presentation::models::timeline_blocks::page::ChatTimelinePageResult;
using presentation::timeline::patches::patch_blocks::DeletedTextAdmission;

inline constexpr std::uint64_t kMaxTimelinePageSize = 100;
// Every window around an anchor, whatever page size was asked for.
inline constexpr std::uint64_t kAnchoredWindowPageSize = 40;

// VALIDATION_ERROR "pageSize must be between 1 and 100" outside 1..100.
Result<void> check_page_size(std::uint64_t page_size);

// `reset_window` reaches the plain window load only. `deleted_texts` is who
// reads: the desktop's admission or a phone's (fill_deleted_texts).
platform::async::Task<Result<ChatLoadResult>> load(std::shared_ptr<platform::shell::AppHandle> app,
                                                   std::string app_session_id, std::uint64_t page_size,
                                                   bool reset_window, std::optional<ChatLoadAnchor> anchor,
                                                   DeletedTextAdmission deleted_texts);

platform::async::Task<Result<ChatTimelinePageResult>> load_page_before(std::shared_ptr<platform::shell::AppHandle> app,
                                                                       std::string app_session_id,
                                                                       std::uint64_t page_size,
                                                                       std::string before_cursor,
                                                                       std::string expected_boundary_token,
                                                                       DeletedTextAdmission deleted_texts);

// The deletions of the rows that came without their lines get their
// committed text in the session's workspace, as far as `admission` admits
// (patch_blocks::fill_deleted_texts); the rest stay as they came.
platform::async::Task<void> fill_deleted_texts(
    std::shared_ptr<platform::shell::AppHandle> app, std::string app_session_id,
    std::vector<presentation::models::timeline_blocks::ChatTimelineBlock>& rows, DeletedTextAdmission admission);

// The trimmed project directory of the session's base session; none for a
// missing session, a blank directory or a failed read. Never fails.
platform::async::Task<std::optional<std::string>> load_chat_project_directory(
    std::shared_ptr<platform::shell::AppHandle> app, std::string app_session_id);

} // namespace tovalo::chat::entrypoints::handlers::timeline
