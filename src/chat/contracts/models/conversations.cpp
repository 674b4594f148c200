/*
 * Writes pages of saved conversations and the outcome of a session id lookup as JSON. The page
 * builder calls the conversation builder for each entry and keeps the given order. Absence takes
 * two forms here: an optional member of a conversation loses its key, while the cursor and the
 * native session id keep theirs with a null.
 */
#include "chat/contracts/models/conversations.hpp"

#include "chat/contracts/writer.hpp"
#include "platform/json/json.hpp"

namespace tovalo::chat::contracts::models {

namespace {

template <class J>
J build(const ExistingConversation& c) {
    using writer::put_optional;
    J out = J::object();
    out["agent"] = runtime::wire_name(c.agent);
    out["conversationId"] = c.conversation_id;
    out["projectDirectory"] = c.project_directory;
    put_optional(out, "title", c.title);
    put_optional(out, "preview", c.preview);
    out["createdAt"] = c.created_at;
    out["updatedAt"] = c.updated_at;
    put_optional(out, "gitBranch", c.git_branch);
    put_optional(out, "model", c.model);
    put_optional(out, "source", c.source);
    put_optional(out, "linkedAppSessionId", c.linked_app_session_id);
    return out;
}

// An absent optional text is written as null: the key is always there.
template <class J>
J text_or_null(const std::optional<std::string>& text) {
    return text ? J(*text) : J(nullptr);
}

template <class J>
J build(const ExistingConversationList& list) {
    J out = J::object();
    // Created as an array up front so that a page without conversations is written as [], not
    // null.
    J sessions = J::array();
    for (const auto& conversation : list.sessions) sessions.push_back(build<J>(conversation));
    out["sessions"] = std::move(sessions);
    out["nextCursor"] = text_or_null<J>(list.next_cursor);
    return out;
}

template <class J>
J build(const ChatResolveResult& result) {
    J out = J::object();
    // Without a resolved id the whole answer is {"nativeSessionId":null}.
    out["nativeSessionId"] = text_or_null<J>(result.native_session_id);
    return out;
}

} // namespace

TOVALO_CHAT_RECORD_WRITERS(ExistingConversation)
TOVALO_CHAT_RECORD_WRITERS(ExistingConversationList)
TOVALO_CHAT_RECORD_WRITERS(ChatResolveResult)

} // namespace tovalo::chat::contracts::models
