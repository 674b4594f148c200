// Between the loads and the Claude host: one page with the subagent links of
// the whole conversation, the preview of a conversation no app session is
// linked to, and the check whether one message is in the saved transcript.
#pragma once

#include "agents/claude/history/history.hpp"

#include <utility>

namespace tovalo::agents::claude::history {

inline constexpr std::string_view kPreviewNeedsProjectDirectory = "A project directory is required for Claude.";
inline constexpr std::string_view kConversationIdInvalid = "The Claude conversation id is invalid.";
inline constexpr std::string_view kConversationNotSaved = "This Claude conversation is not saved in this workspace.";

// A page (the newest through the memo, an older one from the host) and the
// links built from the conversation's fleet, live subagents of the app
// session merged in when one is given.
platform::async::Task<Result<std::pair<SharedAnswer, Links>>> read_with_links(
    AppPtr app, std::string cwd, std::string native_session_id, std::optional<std::string> app_session_id,
    std::optional<std::string> agent_id, std::optional<std::string> before, std::uint64_t page_size,
    ClaudeHostOptions options = {});

struct Preview {
    std::vector<ChatTimelineBlock> rows;
    bool has_older = false;
    std::uint64_t messages = 0;  // every element of the page's "messages"
};

// The newest page of a saved conversation. The directory and the id are
// checked before any host starts; records without a usable time get 0.
platform::async::Task<Result<Preview>> preview(AppPtr app, std::string conversation_id,
                                               std::optional<std::string> project_directory,
                                               std::uint64_t page_size, ClaudeHostOptions options = {});

// {"cwd", "messageId", "method": "messageSaved", "sessionId"}.
nlohmann::json message_saved_request(std::string_view cwd, std::string_view native_session_id,
                                     std::string_view message_id);

struct MessageSaved {
    bool saved = false;

    // An object with one boolean "saved" (other keys ignored) or a one-element
    // array of it; anything else is the JSON error.
    static Result<MessageSaved> read(const nlohmann::json& value);
};

// Over a transcript host of its own, closed before the outcome is looked at.
platform::async::Task<Result<bool>> message_is_saved(AppPtr app, std::string cwd, std::string native_session_id,
                                                     std::string message_id, ClaudeHostOptions options = {});

} // namespace tovalo::agents::claude::history
