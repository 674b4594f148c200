// The records in which a session leaves the process: the full Session, the
// lighter SessionSummary of the session list, the CreateSessionRequest input,
// and SessionTitleSource. Times are milliseconds since the Unix epoch.
#pragma once

#include "error/app_error.hpp"
#include "runtime/chat_agent.hpp"
#include "runtime/chat_settings.hpp"

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tovalo::runtime {

enum class SessionTitleSource : std::uint8_t { Placeholder, Generated, User };

std::string_view wire_name(SessionTitleSource source);  // "placeholder", "generated", "user"
Result<SessionTitleSource> parse_session_title_source(std::string_view wire);
Result<SessionTitleSource> read_session_title_source(const nlohmann::json& value);
// null reads as none.
Result<std::optional<SessionTitleSource>> read_optional_session_title_source(const nlohmann::json& value);
nlohmann::json to_json_value(SessionTitleSource source);
nlohmann::json to_json_value(const std::optional<SessionTitleSource>& source);  // null for none

struct Session {
    ChatAgent agent = ChatAgent::Codex;
    std::string id;
    std::string name;
    SessionTitleSource title_source = SessionTitleSource::User;
    std::string project_directory;
    std::string project_root_directory;
    std::string project_hash;
    std::optional<std::string> task_description;
    std::int64_t created_at = 0;
    std::int64_t updated_at = 0;
    std::optional<std::string> video_analysis_prompt;
    SessionChatSettings chat_settings;

    bool operator==(const Session&) const = default;
};

// The Session without task description and video analysis prompt.
struct SessionSummary {
    ChatAgent agent = ChatAgent::Codex;
    std::string id;
    std::string name;
    SessionTitleSource title_source = SessionTitleSource::User;
    std::string project_directory;
    std::string project_root_directory;
    std::string project_hash;
    std::int64_t created_at = 0;
    std::int64_t updated_at = 0;
    SessionChatSettings chat_settings;

    static SessionSummary from_session(const Session& session);

    bool operator==(const SessionSummary&) const = default;
};

// Read only. Absent optional members stay absent; the creating command decides
// what they become.
struct CreateSessionRequest {
    ChatAgent agent = ChatAgent::Codex;
    std::optional<std::string> id;
    std::optional<std::string> name;
    std::optional<SessionTitleSource> title_source;
    std::string project_directory;
    std::string project_root_directory;
    std::optional<std::string> project_hash;
    std::optional<std::string> task_description;
    std::optional<std::int64_t> created_at;
    std::optional<std::string> video_analysis_prompt;
    std::optional<std::string> conversation_id;

    bool operator==(const CreateSessionRequest&) const = default;
};

// Text lists the keys in declared order; a value holds them sorted. Absent
// optional texts are written as null; a summary has no "taskDescription" and no
// "videoAnalysisPrompt" key at all.
std::string to_json_text(const Session& session);
std::string to_json_text(const std::optional<Session>& session);  // "null" for none
std::string to_json_text(const std::vector<Session>& sessions);
nlohmann::json to_json_value(const Session& session);
nlohmann::json to_json_value(const std::vector<Session>& sessions);
nlohmann::ordered_json to_ordered_json(const Session& session);

std::string to_json_text(const SessionSummary& summary);
std::string to_json_text(const std::vector<SessionSummary>& summaries);
nlohmann::json to_json_value(const SessionSummary& summary);
nlohmann::json to_json_value(const std::vector<SessionSummary>& summaries);
nlohmann::ordered_json to_ordered_json(const SessionSummary& summary);

// "chatSettings" missing gives default settings; null is refused.
Result<Session> read_session(const nlohmann::json& value);
Result<CreateSessionRequest> read_create_session_request(const nlohmann::json& value);

// Ids of the sessions whose project directory equals `project_directory` byte
// for byte (no trimming, case folding or normalisation), in list order.
std::vector<std::string> project_session_ids(std::vector<Session> sessions, std::string_view project_directory);

} // namespace tovalo::runtime
