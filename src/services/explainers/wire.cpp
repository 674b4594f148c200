/*
 * Turns explainer records into JSON and reads the one request that clients send. Each outgoing
 * record has one `build` template, used with the ordered JSON type for compact text and with the
 * plain one for values, so both forms carry the same members. Larger records call the `build` of
 * the records inside them. Reading checks the shape, then the kind, then stray members, and the
 * first failure is the one returned.
 */
#include "services/explainers/wire.hpp"

#include "platform/json/json.hpp"

#include <array>

namespace tovalo::services::explainers::wire {

namespace {

using platform::json::Json;
using platform::json::OrderedJson;

// Written into each subject and required of each request, so a change here alters both directions.
constexpr std::string_view kChangesKind = "changes";
constexpr std::array<std::string_view, 1> kSubjectRequestFields{"kind"};
constexpr std::array<std::string_view, 1> kSubjectKinds{kChangesKind};

template <class J>
J document_json(const chat::contracts::ChatHtmlDocument& document) {
    // The two converters return different types; `if constexpr` drops the branch that does not fit
    // `J`.
    if constexpr (std::is_same_v<J, OrderedJson>) {
        return chat::contracts::to_ordered_json(document);
    } else {
        return chat::contracts::to_json_value(document);
    }
}

template <class J>
J build(const ExplainerSubject& subject) {
    J out = J::object();
    // In the ordered form, the order of these assignments is the order of the members in the text.
    out["kind"] = kChangesKind;
    out["projectDirectory"] = subject.project_directory;
    out["changesKey"] = subject.changes_key;
    out["stale"] = subject.stale;
    return out;
}

template <class J>
J build(const Explainer& explainer) {
    J out = J::object();
    out["id"] = explainer.id;
    out["subject"] = build<J>(explainer.subject);
    out["state"] = to_string(explainer.state);
    out["title"] = explainer.title;
    // The tests ask for presence, not for content: a `started_at` of 0 or an empty error text is
    // still written.
    if (explainer.document_path) out["documentPath"] = *explainer.document_path;
    if (explainer.html_document) out["htmlDocument"] = document_json<J>(*explainer.html_document);
    if (explainer.error) out["error"] = *explainer.error;
    if (explainer.started_at) out["startedAt"] = *explainer.started_at;
    out["updatedAt"] = explainer.updated_at;
    return out;
}

template <class J>
J build(const ExplainerListResult& result) {
    J out = J::object();
    out["epoch"] = result.epoch;
    out["revision"] = result.revision;
    // Starting from an array makes an empty listing `[]`, not null.
    J list = J::array();
    for (const auto& explainer : result.explainers) list.push_back(build<J>(explainer));
    out["explainers"] = std::move(list);
    return out;
}

template <class J>
J build(const ExplainerStartResult& result) {
    J out = J::object();
    out["epoch"] = result.epoch;
    out["revision"] = result.revision;
    out["explainer"] = build<J>(result.explainer);
    return out;
}

} // namespace

std::string_view to_string(ExplainerState state) {
    switch (state) {
        case ExplainerState::Running: return "running";
        case ExplainerState::Ready: return "ready";
        case ExplainerState::Failed: return "failed";
    }
    // Reached only by a value outside the enumerators, such as one made by a cast.
    return "failed";
}

std::string to_json_text(const ExplainerListResult& result) {
    return platform::json::dump(build<OrderedJson>(result));
}
std::string to_json_text(const ExplainerStartResult& result) {
    return platform::json::dump(build<OrderedJson>(result));
}
Json to_json_value(const Explainer& explainer) { return build<Json>(explainer); }
Json to_json_value(const ExplainerListResult& result) { return build<Json>(result); }
Json to_json_value(const ExplainerStartResult& result) { return build<Json>(result); }

Json to_json_value(const ExplainersUpdated& update) {
    return Json{{"appSessionId", update.app_session_id}, {"epoch", update.epoch}, {"revision", update.revision}};
}

// Accepts an object or a one-element array, in which the kind stands first.
Result<ExplainerSubjectRequest> read_subject_request(const Json& value) {
    if (!value.is_object() && !value.is_array()) {
        return Err(platform::json::invalid_type(value, "internally tagged enum ExplainerSubjectRequest"));
    }
    auto reader = TRY(platform::json::ObjectReader::open_record(value, "internally tagged enum ExplainerSubjectRequest",
                                                                kSubjectRequestFields));
    const auto kind = TRY(reader.string("kind"));
    if (kind != kChangesKind) return Err(platform::json::unknown_variant(kind, kSubjectKinds));
    // The changes kind has no members of its own beside its tag.
    if (value.is_object()) {
        // An array has no keys to check. For an object, `{"kind":"changes","x":1}` passes the kind
        // test and is refused here because of `x`.
        for (const auto& [key, member] : value.items()) {
            (void)member;
            if (key != "kind") return Err(platform::json::unknown_field(key, {}));
        }
    }
    return ExplainerSubjectRequest{};
}

} // namespace tovalo::services::explainers::wire
