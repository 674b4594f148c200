// The conversations an agent already has: a page of those of a project, a
// read-only preview of one as a chat timeline, and the native conversation
// behind an app session. They only read; the agent dispatch does the work.
#pragma once

#include "chat/contracts/models/conversations.hpp"
#include "chat/presentation/models/timeline_blocks/page/page.hpp"
#include "chat/presentation/timeline/patches/patch_blocks/deletion.hpp"
#include "error/app_error.hpp"
#include "platform/async/task_fwd.hpp"
#include "runtime/chat_agent.hpp"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

namespace tovalo::platform::shell {
class AppHandle;
}

namespace tovalo::chat::entrypoints::handlers::conversations {

using contracts::models::ChatResolveResult;
using contracts::models::ExistingConversationList;
using presentation::models::timeline_blocks::page::ChatLoadResult;

// The arguments go to the agent dispatch unchanged; it validates them.
platform::async::Task<Result<ExistingConversationList>> list_existing_sessions(
    std::shared_ptr<platform::shell::AppHandle> app, runtime::ChatAgent agent,
    std::optional<std::string> project_directory, std::optional<std::uint64_t> page_size,
    std::optional<std::string> cursor);

// VALIDATION_ERROR "pageSize must be between 1 and 100" before the dispatch is
// asked, for either agent. The rows' deletions get their committed text in
// `project_directory` as `deleted_texts` admits.
platform::async::Task<Result<ChatLoadResult>> preview_existing_session(
    std::shared_ptr<platform::shell::AppHandle> app, runtime::ChatAgent agent,
    std::optional<std::string> project_directory, std::string conversation_id, std::uint64_t page_size,
    presentation::timeline::patches::patch_blocks::DeletedTextAdmission deleted_texts);

// {"nativeSessionId": the id, or null when the session has none yet}.
platform::async::Task<Result<ChatResolveResult>> resolve(std::shared_ptr<platform::shell::AppHandle> app,
                                                         std::string app_session_id);

} // namespace tovalo::chat::entrypoints::handlers::conversations
