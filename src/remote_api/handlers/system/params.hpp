// Params records of the "system" namespace. Each refuses unknown keys and reads
// from an object by name or from an array by position.
#pragma once

#include "agents/reply_style/reply_style.hpp"
#include "remote_api/params.hpp"

#include <array>
#include <optional>
#include <string>
#include <string_view>

namespace tovalo::remote_api::handlers::system {

// Carries the account to switch to. The record accepts any string that read_string accepts; the
// blank check follows in the handler, through required_non_blank.
struct ActivateClaudeAccountRpcParams {
    static constexpr std::string_view kRecordName = "ActivateClaudeAccountRpcParams";
    static constexpr bool kDenyUnknownFields = true;
    // The key as the client writes it, in camel case; the member below has its own spelling, and
    // read_field joins the two by position.
    static constexpr std::array<params::ParamField, 1> kFields{{{"accountId"}}};
    std::string account_id;
    Result<void> read_field(std::size_t index, const nlohmann::json& value);
};

// Same shape as the Claude record, but with its own key, so an "accountId" sent here is an unknown
// key and is refused.
struct ActivateCodexAuthProfileRpcParams {
    static constexpr std::string_view kRecordName = "ActivateCodexAuthProfileRpcParams";
    static constexpr bool kDenyUnknownFields = true;
    static constexpr std::array<params::ParamField, 1> kFields{{{"profileId"}}};
    std::string profile_id;
    Result<void> read_field(std::size_t index, const nlohmann::json& value);
};

// Holds the agent as plain text. Decoding does not check the name; usage_history_agent compares it
// with the known wire names afterwards.
struct AgentUsageHistoryRpcParams {
    static constexpr std::string_view kRecordName = "AgentUsageHistoryRpcParams";
    static constexpr bool kDenyUnknownFields = true;
    static constexpr std::array<params::ParamField, 1> kFields{{{"agent"}}};
    std::string agent;
    Result<void> read_field(std::size_t index, const nlohmann::json& value);
};

// Unlike the other records, this one decodes straight to an enum, so an unknown style already
// fails in read_field and the handler needs no check of its own.
struct UpdateReplyStyleRpcParams {
    static constexpr std::string_view kRecordName = "UpdateReplyStyleRpcParams";
    static constexpr bool kDenyUnknownFields = true;
    static constexpr std::array<params::ParamField, 1> kFields{{{"style"}}};
    // A string naming the style, or an object whose single key names it.
    agents::reply_style::ReplyStyle style = agents::reply_style::ReplyStyle::Default;
    Result<void> read_field(std::size_t index, const nlohmann::json& value);
};

// The project is held as std::optional, and its kFields entry carries true as second value, as do
// the other optional members' entries in these records.
struct VoiceVocabularyRpcParams {
    static constexpr std::string_view kRecordName = "VoiceVocabularyRpcParams";
    static constexpr bool kDenyUnknownFields = true;
    static constexpr std::array<params::ParamField, 1> kFields{
        {{"projectDirectory", true, params::ParamRole::ProjectName}}};
    std::optional<std::string> project_directory;
    Result<void> read_field(std::size_t index, const nlohmann::json& value);
};

// Only the project is optional here; content is a plain string, and its kFields entry has no true.
struct VoiceVocabularyUpdateRpcParams {
    static constexpr std::string_view kRecordName = "VoiceVocabularyUpdateRpcParams";
    static constexpr bool kDenyUnknownFields = true;
    // The order matters twice: a client may send the params as an array, and read_field picks the
    // member by index. With ["demo", "words"], index 0 fills project_directory and index 1 fills
    // content.
    static constexpr std::array<params::ParamField, 2> kFields{
        {{"projectDirectory", true, params::ParamRole::ProjectName}, {"content"}}};
    std::optional<std::string> project_directory;
    std::string content;
    Result<void> read_field(std::size_t index, const nlohmann::json& value);
};

// Both fields are optional, so each member stays std::nullopt until read_field stores a value in
// it.
struct VoiceTranscriptionContextRpcParams {
    static constexpr std::string_view kRecordName = "VoiceTranscriptionContextRpcParams";
    static constexpr bool kDenyUnknownFields = true;
    // Here projectDirectory is at position 1, not 0 as in the two vocabulary records, so
    // read_field cannot be copied between them unchanged.
    static constexpr std::array<params::ParamField, 2> kFields{
        {{"provider", true}, {"projectDirectory", true, params::ParamRole::ProjectName}}};
    std::optional<std::string> provider;
    std::optional<std::string> project_directory;
    Result<void> read_field(std::size_t index, const nlohmann::json& value);
};

} // namespace tovalo::remote_api::handlers::system
