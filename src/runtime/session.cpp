#include "runtime/session.hpp"

#include "platform/json/json.hpp"

namespace tovalo::runtime {

namespace pj = platform::json;

std::string_view wire_name(SessionTitleSource source) {
    switch (source) {
        case SessionTitleSource::Placeholder: return "placeholder";
        case SessionTitleSource::Generated: return "generated";
        case SessionTitleSource::User: return "user";
    }
    return "user";
}

Result<SessionTitleSource> parse_session_title_source(std::string_view wire) {
    if (wire == "placeholder") return SessionTitleSource::Placeholder;
    if (wire == "generated") return SessionTitleSource::Generated;
    if (wire == "user") return SessionTitleSource::User;
    return Err(pj::unknown_variant(wire, {"placeholder", "generated", "user"}));
}

Result<SessionTitleSource> read_session_title_source(const nlohmann::json& value) {
    if (!value.is_string()) return Err(pj::invalid_type(value, "a string"));
    return parse_session_title_source(value.get_ref<const std::string&>());
}

Result<std::optional<SessionTitleSource>> read_optional_session_title_source(const nlohmann::json& value) {
    if (value.is_null()) return std::nullopt;
    return TRY(read_session_title_source(value));
}

nlohmann::json to_json_value(SessionTitleSource source) { return std::string(wire_name(source)); }
nlohmann::json to_json_value(const std::optional<SessionTitleSource>& source) {
    return source ? to_json_value(*source) : nlohmann::json(nullptr);
}

SessionSummary SessionSummary::from_session(const Session& s) {
    return SessionSummary{s.agent,      s.id,         s.name,          s.title_source,
                          s.project_directory,        s.project_root_directory, s.project_hash,
                          s.created_at, s.updated_at, s.chat_settings};
}

namespace {

template <class J>
J settings_of(const SessionChatSettings& settings) {
    if constexpr (std::is_same_v<J, nlohmann::json>) return to_json_value(settings);
    else return to_ordered_json(settings);
}

template <class J>
J build(const Session& s) {
    J out = J::object();
    out["agent"] = std::string(wire_name(s.agent));
    out["id"] = s.id;
    out["name"] = s.name;
    out["titleSource"] = std::string(wire_name(s.title_source));
    out["projectDirectory"] = s.project_directory;
    out["projectRootDirectory"] = s.project_root_directory;
    out["projectHash"] = s.project_hash;
    out["taskDescription"] = pj::nullable<J>(s.task_description);
    out["createdAt"] = s.created_at;
    out["updatedAt"] = s.updated_at;
    out["videoAnalysisPrompt"] = pj::nullable<J>(s.video_analysis_prompt);
    out["chatSettings"] = settings_of<J>(s.chat_settings);
    return out;
}

template <class J>
J build(const SessionSummary& s) {
    J out = J::object();
    out["agent"] = std::string(wire_name(s.agent));
    out["id"] = s.id;
    out["name"] = s.name;
    out["titleSource"] = std::string(wire_name(s.title_source));
    out["projectDirectory"] = s.project_directory;
    out["projectRootDirectory"] = s.project_root_directory;
    out["projectHash"] = s.project_hash;
    out["createdAt"] = s.created_at;
    out["updatedAt"] = s.updated_at;
    out["chatSettings"] = settings_of<J>(s.chat_settings);
    return out;
}

template <class J, class T>
J build_list(const std::vector<T>& items) {
    J out = J::array();
    for (const auto& item : items) out.push_back(build<J>(item));
    return out;
}

} // namespace

std::string to_json_text(const Session& session) { return pj::dump(to_ordered_json(session)); }
std::string to_json_text(const std::optional<Session>& session) {
    return session ? to_json_text(*session) : std::string("null");
}
std::string to_json_text(const std::vector<Session>& sessions) {
    return pj::dump(build_list<nlohmann::ordered_json>(sessions));
}
nlohmann::json to_json_value(const Session& session) { return build<nlohmann::json>(session); }
nlohmann::json to_json_value(const std::vector<Session>& sessions) { return build_list<nlohmann::json>(sessions); }
nlohmann::ordered_json to_ordered_json(const Session& session) { return build<nlohmann::ordered_json>(session); }

std::string to_json_text(const SessionSummary& summary) { return pj::dump(to_ordered_json(summary)); }
std::string to_json_text(const std::vector<SessionSummary>& summaries) {
    return pj::dump(build_list<nlohmann::ordered_json>(summaries));
}
nlohmann::json to_json_value(const SessionSummary& summary) { return build<nlohmann::json>(summary); }
nlohmann::json to_json_value(const std::vector<SessionSummary>& summaries) {
    return build_list<nlohmann::json>(summaries);
}
nlohmann::ordered_json to_ordered_json(const SessionSummary& summary) {
    return build<nlohmann::ordered_json>(summary);
}

Result<Session> read_session(const nlohmann::json& value) {
    const auto r = TRY(pj::ObjectReader::open(value, "struct Session"));
    Session s;
    s.agent = TRY(r.field("agent", read_chat_agent));
    s.id = TRY(r.string("id"));
    s.name = TRY(r.string("name"));
    s.title_source = TRY(r.field("titleSource", read_session_title_source));
    s.project_directory = TRY(r.string("projectDirectory"));
    s.project_root_directory = TRY(r.string("projectRootDirectory"));
    s.project_hash = TRY(r.string("projectHash"));
    s.task_description = TRY(r.optional_string("taskDescription"));
    s.created_at = TRY(r.i64("createdAt"));
    s.updated_at = TRY(r.i64("updatedAt"));
    s.video_analysis_prompt = TRY(r.optional_string("videoAnalysisPrompt"));
    // Missing settings mean the defaults; an explicit null is refused.
    if (const auto* settings = r.find("chatSettings")) {
        s.chat_settings = TRY(read_session_chat_settings(*settings));
    }
    return s;
}

Result<CreateSessionRequest> read_create_session_request(const nlohmann::json& value) {
    const auto r = TRY(pj::ObjectReader::open(value, "struct CreateSessionRequest"));
    CreateSessionRequest q;
    q.agent = TRY(r.field("agent", read_chat_agent));
    q.id = TRY(r.optional_string("id"));
    q.name = TRY(r.optional_string("name"));
    q.title_source = TRY(r.optional_field("titleSource", read_session_title_source));
    q.project_directory = TRY(r.string("projectDirectory"));
    q.project_root_directory = TRY(r.string("projectRootDirectory"));
    q.project_hash = TRY(r.optional_string("projectHash"));
    q.task_description = TRY(r.optional_string("taskDescription"));
    q.created_at = TRY(r.optional_i64("createdAt"));
    q.video_analysis_prompt = TRY(r.optional_string("videoAnalysisPrompt"));
    q.conversation_id = TRY(r.optional_string("conversationId"));
    return q;
}

std::vector<std::string> project_session_ids(std::vector<Session> sessions, std::string_view project_directory) {
    std::vector<std::string> ids;
    for (auto& session : sessions) {
        if (session.project_directory == project_directory) ids.push_back(std::move(session.id));
    }
    return ids;
}

} // namespace tovalo::runtime
