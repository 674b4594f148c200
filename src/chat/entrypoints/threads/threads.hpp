// The timeline of one child of a session (a Codex child thread or a Claude
// subagent): a window, newest or around an anchor, and the next older page.
// The agent dispatch names and reads the child; these check the page size
// first and complete the rows with the stored facts of messages between
// sessions. No runtime is attached to a child's window.
#pragma once

#include "chat/contracts/models/agent_threads.hpp"
#include "chat/presentation/messages/anchor/anchor.hpp"
#include "chat/presentation/models/timeline_blocks/page/page.hpp"
#include "chat/presentation/timeline/patches/patch_blocks/deletion.hpp"
#include "error/app_error.hpp"
#include "platform/async/task_fwd.hpp"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace tovalo::platform::shell {
class AppHandle;
}

namespace tovalo::chat::entrypoints::threads {

using presentation::messages::anchor::ChatLoadAnchor;
using presentation::models::timeline_blocks::page::ChatLoadResult;
using presentation::models::timeline_blocks::page::ChatTimelinePageResult;
using presentation::timeline::patches::patch_blocks::DeletedTextAdmission;

// `reset_window` is part of the command's arguments but changes nothing.
platform::async::Task<Result<ChatLoadResult>> chat_load_thread_command(std::shared_ptr<platform::shell::AppHandle> app,
                                                                       std::string app_session_id,
                                                                       std::string thread_id, std::uint64_t page_size,
                                                                       bool reset_window,
                                                                       std::optional<ChatLoadAnchor> anchor,
                                                                       DeletedTextAdmission deleted_texts);

platform::async::Task<Result<ChatTimelinePageResult>> chat_load_thread_page_before_command(
    std::shared_ptr<platform::shell::AppHandle> app, std::string app_session_id, std::string thread_id,
    std::uint64_t page_size, std::string before_cursor, std::string expected_boundary_token,
    DeletedTextAdmission deleted_texts);

// One element per id, in the given order: blank ids are skipped, the others
// answered trimmed (an id given twice is listed twice). One session's failure
// fails the whole command; nothing of the others is answered.
platform::async::Task<Result<std::vector<contracts::models::AgentThreadListResult>>> chat_list_agent_threads_command(
    std::shared_ptr<platform::shell::AppHandle> app, std::vector<std::string> app_session_ids);

} // namespace tovalo::chat::entrypoints::threads
