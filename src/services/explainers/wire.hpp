// The records through which explainers travel: the results of the explainer
// commands and remote methods, and the payload of the explainer update. Only
// the subject request is ever read; the others are only written, as compact
// text with members in declared order (IPC) or as a JSON value whose keys are
// sorted (remote API, events). An absent member is left out, never null.
#pragma once

#include "chat/contracts/tool.hpp"
#include "error/app_error.hpp"

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace tovalo::services::explainers::wire {

enum class ExplainerState : std::uint8_t { Running, Ready, Failed };

// The kind is fixed: the changes of a project are the only subject.
struct ExplainerSubject {
    std::string project_directory;
    std::string changes_key;
    bool stale = false;

    bool operator==(const ExplainerSubject&) const = default;
};

struct Explainer {
    std::string id;
    ExplainerSubject subject;
    ExplainerState state = ExplainerState::Running;
    std::string title;
    std::optional<std::string> document_path;
    std::optional<chat::contracts::ChatHtmlDocument> html_document;
    std::optional<std::string> error;
    std::optional<std::int64_t> started_at;
    std::int64_t updated_at = 0;

    bool operator==(const Explainer&) const = default;
};

// What a client asks to have explained: the uncommitted changes of the
// session's own project, its only form.
struct ExplainerSubjectRequest {
    bool operator==(const ExplainerSubjectRequest&) const = default;
};

struct ExplainerListResult {
    std::string epoch;
    std::uint64_t revision = 0;
    std::vector<Explainer> explainers;

    bool operator==(const ExplainerListResult&) const = default;
};

struct ExplainerStartResult {
    std::string epoch;
    std::uint64_t revision = 0;
    Explainer explainer;

    bool operator==(const ExplainerStartResult&) const = default;
};

struct ExplainersUpdated {
    std::string app_session_id;
    std::string epoch;
    std::uint64_t revision = 0;
};

std::string_view to_string(ExplainerState state);

std::string to_json_text(const ExplainerListResult& result);
std::string to_json_text(const ExplainerStartResult& result);
nlohmann::json to_json_value(const Explainer& explainer);
nlohmann::json to_json_value(const ExplainerListResult& result);
nlohmann::json to_json_value(const ExplainerStartResult& result);
nlohmann::json to_json_value(const ExplainersUpdated& update);

// {"kind": "changes"} or ["changes"]; anything else is refused with the JSON
// reader's texts ("missing field `kind`", "unknown variant `x`, expected
// `changes`", "unknown field `x`, there are no fields", ...).
Result<ExplainerSubjectRequest> read_subject_request(const nlohmann::json& value);

} // namespace tovalo::services::explainers::wire
