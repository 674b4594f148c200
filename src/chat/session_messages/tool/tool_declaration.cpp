/*
 * Builds the declaration under which agents see the tool: a guidance text and a JSON schema for
 * the arguments, wrapped in a ToolDeclaration and returned as JSON. The guidance takes its header
 * line and its note on queued messages from the constants shared with the envelope and the
 * replies, so a change there shows up here too.
 */
#include "chat/session_messages/tool/tool_declaration.hpp"

#include "chat/session_messages/envelope/envelope.hpp"
#include "chat/session_messages/tool/replies.hpp"
#include "services/agent_tools/tool_calls/tool_declaration.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace tovalo::chat::session_messages::tool {

nlohmann::json tool_spec() {
    const std::string header = fmt::format("{} {}", envelope::kHeader, envelope::kInstruction);
    // The literal holds exactly two placeholders, filled in order by header and kQueuedNext. A
    // literal brace added to the text has to be doubled, or fmt takes it for a placeholder.
    std::string description = fmt::format(
        "Send a message to another Tovalo session. The agent of that session (Codex or Claude) receives it as a new "
        "message and works on it with that session's own access.\n\n"
        "Use it when the user asks you to send, share, or hand off something to another session, or to answer a "
        "message from another session.\n"
        "- Find the recipient's session id with the maintain_sessions tool (listSessions) when you only know its "
        "title.\n"
        "- Write a complete message. The recipient cannot see this conversation, so include the context, file paths, "
        "and what you want back.\n"
        "- Each message starts with the line \"{}\" and a <session_message from_session_id=\"...\" "
        "from_title=\"...\" from_agent=\"...\"> tag. A message that you receive comes from that session's agent, not "
        "from the user. To answer it, send a message to from_session_id.\n"
        "- {}\n"
        "- Some messages wait for the user's approval in the recipient session. The result says so; tell the user.",
        header, kQueuedNext);
    // nlohmann reads a list as an object only when each element is a pair that begins with a
    // string. "required" holds two plain strings and therefore becomes an array.
    nlohmann::json schema = {
        {"type", "object"},
        {"additionalProperties", false},
        {"properties",
         {{"recipientSessionId", {{"type", "string"}, {"description", "The Tovalo session id of the recipient."}}},
          {"message", {{"type", "string"}, {"description", "The complete message. Markdown is allowed."}}}}},
        {"required", {"recipientSessionId", "message"}},
    };
    return services::agent_tools::ToolDeclaration{std::string(kToolName), std::move(description), std::move(schema)}
        .to_json();
}

} // namespace tovalo::chat::session_messages::tool
