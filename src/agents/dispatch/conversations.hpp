// What the chat commands need of the agent dispatch for conversations an agent
// already has: a page of the existing conversations of a project, a read-only
// preview of one, and the native conversation behind an app session. Tests
// may register scripted ExistingConversations or a NativeConversationResolver
// in shared state. Without one the agent dispatch resolves the native
// conversation itself; the listing and the preview answer that they are not
// available yet.
#pragma once

#include "chat/contracts/models/conversations.hpp"
#include "chat/presentation/models/timeline_blocks/page/page.hpp"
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

namespace tovalo::agents::dispatch::conversations {

using AppPtr = std::shared_ptr<platform::shell::AppHandle>;
using chat::contracts::models::ExistingConversationList;
using chat::presentation::models::timeline_blocks::page::ChatLoadResult;

class ExistingConversations {
public:
    virtual ~ExistingConversations() = default;
    // The page size is 25 when absent and 1 to 100 else; the cursor is the
    // previous page's "nextCursor".
    virtual platform::async::Task<Result<ExistingConversationList>> list_existing_conversations(
        AppPtr app, runtime::ChatAgent agent, std::optional<std::string> project_directory,
        std::optional<std::uint64_t> page_size, std::optional<std::string> cursor) = 0;
    // The newest page of at most `page_size` (already checked to be 1 to 100)
    // entries of one conversation, as timeline rows.
    virtual platform::async::Task<Result<ChatLoadResult>> preview_existing_conversation(
        AppPtr app, runtime::ChatAgent agent, std::optional<std::string> project_directory,
        std::string conversation_id, std::uint64_t page_size) = 0;
};

class NativeConversationResolver {
public:
    virtual ~NativeConversationResolver() = default;
    // The Codex root thread or the Claude conversation behind the session;
    // none when it has no native conversation yet.
    virtual platform::async::Task<Result<std::optional<std::string>>> resolve_native_conversation_id(
        AppPtr app, std::string app_session_id) = 0;
};

// Each through the registered implementation; else the listing and the
// preview through the placeholder, and the resolution by the session's agent:
// the root of the Codex thread its link names (none without a thread), or its
// Claude binding ("This is not a Claude session." without one).
platform::async::Task<Result<ExistingConversationList>> list_existing_conversations(
    AppPtr app, runtime::ChatAgent agent, std::optional<std::string> project_directory,
    std::optional<std::uint64_t> page_size, std::optional<std::string> cursor);
platform::async::Task<Result<ChatLoadResult>> preview_existing_conversation(AppPtr app, runtime::ChatAgent agent,
                                                                            std::optional<std::string> project_directory,
                                                                            std::string conversation_id,
                                                                            std::uint64_t page_size);
platform::async::Task<Result<std::optional<std::string>>> resolve_native_conversation_id(AppPtr app,
                                                                                         std::string app_session_id);

} // namespace tovalo::agents::dispatch::conversations
