#include "runtime/chat_settings.hpp"

#include "platform/json/json.hpp"
#include "utils/text/unicode.hpp"

namespace tovalo::runtime {

namespace pj = platform::json;

std::expected<std::optional<SessionChatSettingsPair>, std::string> SessionChatSettings::canonical_pair() const {
    if (!model && !reasoning_effort) return std::nullopt;
    // Only absence counts here: a blank but present value is "set".
    if (!model || !reasoning_effort) {
        return std::unexpected(
            std::string("Session chat model and reasoning effort must either both be set or both be absent"));
    }
    const auto trimmed_model = utils::text::trim(*model);
    const auto trimmed_effort = utils::text::trim(*reasoning_effort);
    if (trimmed_model.empty() || trimmed_effort.empty()) {
        return std::unexpected(std::string("Session chat model and reasoning effort must both be non-blank"));
    }
    return SessionChatSettingsPair{std::string(trimmed_model), std::string(trimmed_effort)};
}

namespace {

template <class J>
J build(const SessionChatSettings& s) {
    J out = J::object();
    out["model"] = pj::nullable<J>(s.model);
    out["reasoningEffort"] = pj::nullable<J>(s.reasoning_effort);
    out["accessMode"] = pj::nullable<J>(s.access_mode);
    out["revision"] = s.revision;
    return out;
}

template <class J>
J build(const SessionChatSettingsPair& p) {
    J out = J::object();
    out["model"] = p.model;
    out["reasoningEffort"] = p.reasoning_effort;
    return out;
}

} // namespace

std::string to_json_text(const SessionChatSettings& settings) { return pj::dump(to_ordered_json(settings)); }
nlohmann::json to_json_value(const SessionChatSettings& settings) { return build<nlohmann::json>(settings); }
nlohmann::ordered_json to_ordered_json(const SessionChatSettings& settings) {
    return build<nlohmann::ordered_json>(settings);
}

Result<SessionChatSettings> read_session_chat_settings(const nlohmann::json& value) {
    const auto r = TRY(pj::ObjectReader::open(value, "struct SessionChatSettings"));
    SessionChatSettings s;
    s.model = TRY(r.optional_string("model"));
    s.reasoning_effort = TRY(r.optional_string("reasoningEffort"));
    s.access_mode = TRY(r.optional_string("accessMode"));
    s.revision = TRY(r.i64("revision"));
    return s;
}

Result<std::optional<SessionChatSettings>> read_optional_session_chat_settings(const nlohmann::json& value) {
    if (value.is_null()) return std::nullopt;
    return TRY(read_session_chat_settings(value));
}

std::string to_json_text(const SessionChatSettingsPair& pair) { return pj::dump(to_ordered_json(pair)); }
nlohmann::json to_json_value(const SessionChatSettingsPair& pair) { return build<nlohmann::json>(pair); }
nlohmann::ordered_json to_ordered_json(const SessionChatSettingsPair& pair) {
    return build<nlohmann::ordered_json>(pair);
}

Result<SessionChatSettingsPair> read_session_chat_settings_pair(const nlohmann::json& value) {
    const auto r = TRY(pj::ObjectReader::open(value, "struct SessionChatSettingsPair"));
    SessionChatSettingsPair p;
    p.model = TRY(r.string("model"));
    p.reasoning_effort = TRY(r.string("reasoningEffort"));
    return p;
}

Result<SessionChatSettingsPair> read_session_chat_settings_pair_text(std::string_view text) {
    return pj::read_text(text, read_session_chat_settings_pair);
}

Result<std::optional<SessionChatSettingsPair>> read_optional_session_chat_settings_pair(
    const nlohmann::json& value) {
    if (value.is_null()) return std::nullopt;
    return TRY(read_session_chat_settings_pair(value));
}

} // namespace tovalo::runtime
