// What the chat commands need of the agent dispatch for conversations an agent
// already has: a page of the existing conversations of a project, a read-only
// preview of one, and the native conversation behind an app session. Tests
// may register scripted ExistingConversations or a NativeConversationResolver
// in shared state; without one the agent dispatch answers itself.
#pragma once

#include "chat/contracts/models/conversations.hpp"
#include "chat/presentation/models/timeline_blocks/page/page.hpp"
#include "error/app_error.hpp"
#include "platform/async/task_fwd.hpp"
#include "runtime/chat_agent.hpp"
#include "runtime/session.hpp"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace tovalo::platform::shell {
class AppHandle;
}

namespace tovalo::agents::dispatch::conversations {

using AppPtr = std::shared_ptr<platform::shell::AppHandle>;
using chat::contracts::models::ExistingConversationList;
using chat::presentation::models::timeline_blocks::page::ChatLoadResult;

inline constexpr std::string_view kProjectDirectoryRequired = "A project directory is required for Claude.";
inline constexpr std::string_view kConversationCursorInvalid = "The conversation cursor is invalid.";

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

// The directory as given when it is not blank once trimmed, else
// VALIDATION_ERROR kProjectDirectoryRequired.
Result<std::string> required_project_directory(std::optional<std::string> project_directory);
// A Claude cursor: the decimal text of an unsigned 64-bit offset, a leading
// "+" allowed; anything else is VALIDATION_ERROR kConversationCursorInvalid.
Result<std::uint64_t> conversation_cursor_offset(std::string_view cursor);

// Each through the registered implementation, else by the agent (listing and
// preview) or the session's agent (resolution). Codex lists through the
// active profile's app-server (that profile is checked first); Claude checks
// the directory, the page size (25 when absent, else 1 to 100) and the cursor
// before a host starts. The resolution answers the root of the Codex thread
// the session's link names (none without a thread), or its Claude binding
// ("This is not a Claude session." without one).
platform::async::Task<Result<ExistingConversationList>> list_existing_conversations(
    AppPtr app, runtime::ChatAgent agent, std::optional<std::string> project_directory,
    std::optional<std::uint64_t> page_size, std::optional<std::string> cursor);
platform::async::Task<Result<ChatLoadResult>> preview_existing_conversation(AppPtr app, runtime::ChatAgent agent,
                                                                            std::optional<std::string> project_directory,
                                                                            std::string conversation_id,
                                                                            std::uint64_t page_size);
platform::async::Task<Result<std::optional<std::string>>> resolve_native_conversation_id(AppPtr app,
                                                                                         std::string app_session_id);

// Session creation's steps, by agent. The session that already has the
// conversation open in this project (none without a conversation id); the
// directories are the validated workspace pair.
platform::async::Task<Result<std::optional<runtime::Session>>> existing_session_for_conversation(
    AppPtr app, runtime::ChatAgent agent, std::optional<std::string> conversation_id,
    std::string project_root_directory, std::string project_directory);
// The agent side of a newly inserted session: the Codex thread attached or the
// chat settings reconciled; the Claude conversation inspected, named after
// and bound (or a fresh binding), then reconciled.
platform::async::Task<Result<void>> initialize_new_session(AppPtr app, runtime::Session session,
                                                           std::optional<std::string> conversation_id);

} // namespace tovalo::agents::dispatch::conversations
