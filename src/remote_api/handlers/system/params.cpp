#include "remote_api/handlers/system/params.hpp"

#include "platform/json/json.hpp"

namespace tovalo::remote_api::handlers::system {

namespace {

using platform::json::Json;
using platform::json::read_string;

Result<ReplyStyle> reply_style_named(std::string_view name) {
    if (name == "ste") return ReplyStyle::Ste;
    if (name == "default") return ReplyStyle::Default;
    return Err(platform::json::unknown_variant(name, {"ste", "default"}));
}

} // namespace

Result<ReplyStyle> read_reply_style(const Json& value) {
    if (value.is_string()) return reply_style_named(value.get_ref<const std::string&>());
    if (value.is_object() && value.size() == 1) return reply_style_named(value.begin().key());
    return Err(platform::json::invalid_type(value, "string or map"));
}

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
    style = TRY(read_reply_style(value));
    return {};
}

Result<void> VoiceVocabularyRpcParams::read_field(std::size_t, const Json& value) {
    project_directory = TRY(read_string(value));
    return {};
}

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
