// Creating sessions: the one routine behind the interface command, the
// agents' session tool and the remote API. A session is created empty or for
// a conversation that exists outside the application (a Codex thread, a saved
// Claude conversation); a conversation already open in a session of the same
// project answers that session. Also the naming of a session after the first
// line of its conversation.
#pragma once

#include "chat/sessions/conversation_naming.hpp"
#include "error/app_error.hpp"
#include "events/session_events.hpp"
#include "platform/async/task_fwd.hpp"
#include "runtime/chat_agent.hpp"
#include "runtime/session.hpp"
#include "utils/git/view_command.hpp"

#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace tovalo::platform::shell {
class AppHandle;
}

namespace tovalo::commands::project::sessions::lifecycle {

inline constexpr std::string_view kUntitledSession = "Untitled Session";
inline constexpr std::string_view kSessionIdNotBase = "Session id must be a base session id";

// Validates the workspace, answers an existing session of the conversation,
// else inserts the session (unresolved pair, not reconciled), initialises its
// agent side (deleting it again when that fails), reads it back and announces
// it with "session-created". A supplied id that is blank or a derived
// (skills-agent) id is VALIDATION_ERROR kSessionIdNotBase before anything is
// read or written. With `scope` (a phone's creation), the workspace check
// lists the worktrees as a phone's Git views do.
platform::async::Task<Result<runtime::Session>> create_session(
    std::shared_ptr<platform::shell::AppHandle> app, runtime::CreateSessionRequest request,
    std::optional<runtime::ChatAccessMode> access_mode, std::optional<utils::git::ViewScope> scope = std::nullopt);

// The agents' session tool: a session with no access mode of its own.
platform::async::Task<Result<runtime::Session>> create_session_for_agent_tool(
    std::shared_ptr<platform::shell::AppHandle> app, runtime::CreateSessionRequest request);

// The interface command: the new-session access mode of the agent, then creation.
platform::async::Task<Result<runtime::Session>> create_session_command(
    std::shared_ptr<platform::shell::AppHandle> app, runtime::CreateSessionRequest request,
    std::optional<utils::git::ViewScope> scope = std::nullopt);

// The agent side of a newly inserted session.
platform::async::Task<Result<void>> initialize_created_session(std::shared_ptr<platform::shell::AppHandle> app,
                                                               runtime::Session session,
                                                               std::optional<std::string> conversation_id);

// Logs a failed publish; the session either way.
runtime::Session finish_session_creation(runtime::Session session, const events::EmitResult& published);

// The first line that is not blank, trimmed; more than 80 characters become
// the first 79 (trailing blanks trimmed) and "…". None without such a line.
std::optional<std::string> conversation_session_name(std::string_view text);

// Names the session after its conversation while its title is a placeholder;
// DATABASE_ERROR "Failed to apply generated title: {}".
platform::async::Task<Result<void>> name_session_from_stored_conversation(std::shared_ptr<platform::shell::AppHandle> app,
                                                                          std::string session_id,
                                                                          std::optional<std::string> conversation_text);

// The namer that the Codex attachment and the Claude binding reach through
// the application handle.
std::shared_ptr<ConversationSessionNamer> stored_conversation_session_namer();

} // namespace tovalo::commands::project::sessions::lifecycle
