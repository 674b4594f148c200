/*
 * Opens the value as a record and takes its members one by one; TRY returns the first error to the
 * caller, so a half-filled conversation never leaves the function.
 */
#include "agents/claude/conversations/native_conversation.hpp"

#include "platform/json/json.hpp"

namespace tovalo::agents::claude::conversations {

namespace pj = platform::json;

Result<NativeConversation> read_native_conversation(const nlohmann::json& value) {
    const auto r = TRY(pj::ObjectReader::open_record(value, "struct NativeConversation", kNativeConversationFields));
    NativeConversation c;
    c.session_id = TRY(r.string("sessionId"));
    c.summary = TRY(r.string("summary"));
    c.last_modified = TRY(r.i64("lastModified"));
    // TRY removes only the error level here; what is assigned is still an optional, empty when the
    // host gave no value.
    c.custom_title = TRY(r.optional_string("customTitle"));
    c.first_prompt = TRY(r.optional_string("firstPrompt"));
    c.git_branch = TRY(r.optional_string("gitBranch"));
    c.cwd = TRY(r.optional_string("cwd"));
    c.created_at = TRY(r.optional_i64("createdAt"));
    return c;
}

} // namespace tovalo::agents::claude::conversations
