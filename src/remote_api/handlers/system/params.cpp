/*
 * Fills the params records of the system methods one field at a time: read_field gets a position
 * in the record's kFields and the JSON value, converts the value and stores it in the matching
 * member. A failed conversion leaves through TRY with its error, before the member is assigned.
 * Records with one field ignore the position, so a second kFields entry there also needs a branch
 * on the index.
 */
#include "remote_api/handlers/system/params.hpp"

#include "platform/json/json.hpp"

namespace tovalo::remote_api::handlers::system {

namespace {

using platform::json::Json;
using platform::json::read_string;

} // namespace

Result<void> ActivateClaudeAccountRpcParams::read_field(std::size_t, const Json& value) {
    account_id = TRY(read_string(value));
    return {};
}

Result<void> ActivateCodexAuthProfileRpcParams::read_field(std::size_t, const Json& value) {
    profile_id = TRY(read_string(value));
    return {};
}

Result<void> AgentUsageHistoryRpcParams::read_field(std::size_t, const Json& value) {
    agent = TRY(read_string(value));
    return {};
}

Result<void> UpdateReplyStyleRpcParams::read_field(std::size_t, const Json& value) {
    style = TRY(agents::reply_style::read_style_or_keyed(value));
    return {};
}

Result<void> VoiceVocabularyRpcParams::read_field(std::size_t, const Json& value) {
    project_directory = TRY(read_string(value));
    return {};
}

// Index 0 is projectDirectory and any other index is read as content, which holds only while
// kFields keeps that order.
Result<void> VoiceVocabularyUpdateRpcParams::read_field(std::size_t index, const Json& value) {
    if (index == 0) project_directory = TRY(read_string(value));
    else content = TRY(read_string(value));
    return {};
}

Result<void> VoiceTranscriptionContextRpcParams::read_field(std::size_t index, const Json& value) {
    if (index == 0) provider = TRY(read_string(value));
    else project_directory = TRY(read_string(value));
    return {};
}

} // namespace tovalo::remote_api::handlers::system
