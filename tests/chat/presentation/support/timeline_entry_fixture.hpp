// A test-only JSON form of a list of timeline entries and the rows expected of
// them, so that end-to-end cases of the presentation read as data shaped like
// what the history readers hand over. One fixture is one JSON object:
//
//   {
//     "projectDirectory": "/w" | null,
//     "entries": [ entry, ... ],
//     "rows": [ row, ... ]                       the expected rows, in order
//   }
//
// An entry (members left out take the record's default):
//   "kind"          "user-message" | "agent-reply" | "system-message" | "activity"
//   "id", "text", "operationId", "itemId"              strings
//   "timestamp"     integer (epoch milliseconds)
//   "sourceOrder"   [position, subPosition]            a saved-history position
//   "turn"          {"turnId", "model", "reasoningEffort", "durationMs"}
//   "attachments"   [{"path", "name", "mimeType", "kind": "image"|"video"|"file",
//                     "source": "pasted"|"tool-result"|"file"}]
//   "activity"      {
//     "activityKind"  "tool-call" | "tool-output" | "reasoning" | "event"
//     "title", "toolCallId", "shellCommand", "summaryText", "outputText"   strings
//     "plainText"     boolean
//     "markerKind"    a marker kind as rows write it ("turn-aborted", ...)
//     "patch"         {"callId", "status", "changes": [{"path", "kind": "add"|"delete"|"update",
//                      "movePath", "diff"}]}
//     "commandOutput" {"protocol": {"commandId", "command", "exitCode", "threadId", "turnId",
//                                   "itemId", "updatedAtOrdinal", "byteLength", "capturedComplete"}}
//                   | {"artifact": {"commandId", "command", "exitCode", "localStoreFailed",
//                                   "descriptor": {"runId", "commandId", "byteLength",
//                                                  "generation", "complete", "sourceIncomplete"}}}
//     "agentMessage"  {"direction": "sent"|"received", "kind": "message"|"task", "localAgent",
//                      "encrypted", "peer": "codex" | "claude" | {"codexAgent": path}
//                      | {"claudeSubagent": name} | {"claudeSession": title},
//                      "delivery": "sent" | {"notSent": reason}}
//     "tool"          {"name": string, or null for an unnamed tool, "category": "command"|
//                      "category-1"|"category-2"|"edit"|"web-search"|"plan",
//                      "outputStatus": "success"|"error"|"declined", "action": integer,
//                      "durationMs", "verbatimDetail", "jsonArguments",
//                      "exchange": {"arguments", "error", "result": string | {"notSaved": true}}}
//   }
//
// A row is written exactly as the row's compact JSON, member order included.
// Unknown members fail the read, so a mistyped fixture cannot pass silently.
#pragma once

#include "chat/contracts/timeline_entry.hpp"

#include <nlohmann/json.hpp>

#include <array>
#include <fstream>
#include <optional>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace tovalo::testing::presentation::fixture {

namespace contracts = chat::contracts;
using Json = nlohmann::ordered_json;

// The result of one read. Rows stay as text while entries become records, so a test can build rows
// from `entries` and `project_directory` and compare them string by string with `rows`. A missing
// or null project directory leaves the optional empty.
struct TimelineFixture {
    std::optional<std::string> project_directory;
    std::vector<contracts::ChatTimelineEntry> entries;
    // Each string comes from the parsed row by `dump()`. Because `Json` is the ordered variant,
    // the members keep the order in which the fixture wrote them: `{"b": 1, "a": 2}` becomes
    // `{"b":1,"a":2}`, not a sorted form.
    std::vector<std::string> rows;  // compact JSON, in order
};

namespace detail {

// Every object reader calls this before reading members, so the object check also covers the
// `value`, `find` and `contains` calls that follow. It tests for unknown names alone: a required
// member that is missing is caught later by `at`. When a reader learns a new member, the name must
// also be added to its list here.
inline void only_members(const Json& object, std::string_view where, std::initializer_list<std::string_view> allowed) {
    if (!object.is_object()) throw std::runtime_error(std::string(where) + " is not an object");
    const std::set<std::string_view> names(allowed);
    for (const auto& [key, value] : object.items()) {
        if (!names.contains(key)) throw std::runtime_error(std::string(where) + " has an unknown member " + key);
    }
}

// Treats an absent member and an explicit null alike, as no value. A value of the wrong type still
// throws from `get`. By contrast, `object.value(key, fallback)` falls back on absence alone, so a
// null in a member read that way fails.
template <typename T>
std::optional<T> opt(const Json& object, const char* key) {
    const auto found = object.find(key);
    if (found == object.end() || found->is_null()) return std::nullopt;
    return found->get<T>();
}

// The position of the text in `names` becomes the enumerator's number, so each table must list its
// names in the order of the enumerators' values, starting at 0. With {"add", "delete", "update"},
// "update" yields `static_cast<E>(2)`. Reordering a table or an enum alone would compile and
// silently pick wrong values.
template <typename E, std::size_t N>
E by_name(const std::array<std::string_view, N>& names, const std::string& text, std::string_view where) {
    for (std::size_t i = 0; i < N; ++i) {
        if (names[i] == text) return static_cast<E>(i);
    }
    // The message carries both the field and the rejected text, so a misspelt enum value can be
    // found in the fixture.
    throw std::runtime_error(std::string(where) + ": unknown value " + text);
}

inline contracts::CommandOutputArtifactDescriptor descriptor(const Json& j) {
    only_members(j, "descriptor", {"runId", "commandId", "byteLength", "generation", "complete", "sourceIncomplete"});
    // The fields are filled by position. `byteLength` and `generation` are neighbours of the same
    // JSON type, as are the two flags, so a swapped pair would still compile.
    return {j.at("runId").get<std::string>(), j.at("commandId").get<std::string>(), j.value("byteLength", 0ull),
            j.value("generation", 0ull), j.value("complete", false), j.value("sourceIncomplete", false)};
}

inline contracts::ChatTimelineCommandOutput command_output(const Json& j) {
    only_members(j, "commandOutput", {"protocol", "artifact"});
    // The form is chosen by the member present, and `protocol` is tried first, so it wins if both
    // are given. With neither, `at("artifact")` below throws.
    if (j.contains("protocol")) {
        const Json& p = j.at("protocol");
        only_members(p, "protocol", {"commandId", "command", "exitCode", "threadId", "turnId", "itemId",
                                     "updatedAtOrdinal", "byteLength", "capturedComplete"});
        contracts::ChatTimelineCommandOutput::Protocol out;
        out.exit_code = opt<std::int64_t>(p, "exitCode");
        out.command_id = p.at("commandId").get<std::string>();
        out.command = p.at("command").get<std::string>();
        // Positional again: three ids, then the ordinal, the length and the flag. Everything here
        // may be left out, giving empty strings, zeros and false, while `commandId` and `command`
        // are required.
        out.output = {p.value("threadId", std::string()), p.value("turnId", std::string()),
                      p.value("itemId", std::string()), p.value("updatedAtOrdinal", 0ull), p.value("byteLength", 0ull),
                      p.value("capturedComplete", false)};
        return {out};
    }
    const Json& a = j.at("artifact");
    only_members(a, "artifact", {"commandId", "command", "exitCode", "localStoreFailed", "descriptor"});
    contracts::ChatTimelineCommandOutput::Artifact out;
    out.exit_code = opt<std::int64_t>(a, "exitCode");
    out.command_id = a.at("commandId").get<std::string>();
    out.command = a.at("command").get<std::string>();
    // Without a descriptor the artifact field keeps its default, which lets a fixture describe an
    // output that has no stored artifact, for example together with `localStoreFailed`.
    if (a.contains("descriptor")) out.artifact = descriptor(a.at("descriptor"));
    out.local_store_failed = a.value("localStoreFailed", false);
    return {out};
}

inline contracts::ChatMessagePeer peer(const Json& j) {
    // The two bare strings have to be tested before the member check, since that check accepts
    // objects alone. Any other string then fails there as "peer is not an object".
    if (j == "codex") return {contracts::ChatMessagePeer::Codex{}};
    if (j == "claude") return {contracts::ChatMessagePeer::Claude{}};
    only_members(j, "peer", {"codexAgent", "claudeSubagent", "claudeSession"});
    // A Codex agent needs its path, so null throws here. The two Claude forms below go through
    // `opt`, so `{"claudeSession": null}` gives a session without a title.
    if (j.contains("codexAgent")) return {contracts::ChatMessagePeer::CodexAgent{j.at("codexAgent").get<std::string>()}};
    if (j.contains("claudeSubagent")) return {contracts::ChatMessagePeer::ClaudeSubagent{opt<std::string>(j, "claudeSubagent")}};
    return {contracts::ChatMessagePeer::ClaudeSession{opt<std::string>(j, "claudeSession")}};
}

inline contracts::ChatTimelineInterAgentMessage agent_message(const Json& j) {
    only_members(j, "agentMessage", {"direction", "kind", "localAgent", "encrypted", "peer", "delivery"});
    contracts::ChatTimelineInterAgentMessage out;
    // The default goes through the same name table as a written value, so "sent" has to remain a
    // name in that table even if no fixture spells it out.
    out.direction = by_name<contracts::ChatMessageDirection>(contracts::kChatMessageDirectionNames,
                                                            j.value("direction", std::string("sent")), "direction");
    out.kind = by_name<contracts::ChatInterAgentMessageKind>(contracts::kChatInterAgentMessageKindNames,
                                                            j.value("kind", std::string("message")), "kind");
    out.local_agent = j.value("localAgent", false);
    out.encrypted = j.value("encrypted", false);
    // The peer is the one member of this object that must be given; the others have defaults.
    out.peer = peer(j.at("peer"));
    // Leaving `delivery` out keeps the record's default, which is different from writing "sent".
    // An explicit null is neither: it reaches the object check and throws.
    if (j.contains("delivery")) {
        const Json& d = j.at("delivery");
        if (d == "sent") {
            out.delivery = contracts::ChatInterAgentDelivery{contracts::ChatInterAgentDelivery::Sent{}};
        } else {
            only_members(d, "delivery", {"notSent"});
            // The reason is optional: `{"notSent": null}` records an undelivered message with no
            // reason.
            out.delivery = contracts::ChatInterAgentDelivery{contracts::ChatInterAgentDelivery::NotSent{opt<std::string>(d, "notSent")}};
        }
    }
    return out;
}

inline contracts::ChatTimelineTool tool(const Json& j) {
    only_members(j, "tool", {"name", "category", "outputStatus", "action", "durationMs", "verbatimDetail",
                             "jsonArguments", "exchange"});
    contracts::ChatTimelineTool out;
    // The name has three states: absent leaves the record's default, null selects the explicit
    // unnamed marker, and a string sets the name. `opt` would merge the first two, hence the
    // separate checks.
    if (j.contains("name")) {
        if (j.at("name").is_null()) {
            out.tool_name = contracts::ChatToolUnnamed{};
        } else {
            out.tool_name = j.at("name").get<std::string>();
        }
    }
    static constexpr std::array<std::string_view, 6> kCategories{"command", "category-1", "category-2",
                                                                 "edit",    "web-search", "plan"};
    // Read through `opt` so that a tool without a category keeps the record's default instead of
    // being forced into entry 0, "command".
    if (const auto category = opt<std::string>(j, "category")) {
        out.category = by_name<contracts::ChatToolCategory>(kCategories, *category, "category");
    }
    // This order follows the enum's values, not the order in which the format lists the statuses:
    // "error" is 0, "declined" is 1 and "success" is 2. A tool that states no status counts as
    // "success".
    static constexpr std::array<std::string_view, 3> kStatuses{"error", "declined", "success"};
    out.output_status = by_name<contracts::ChatToolOutputStatus>(kStatuses, j.value("outputStatus", std::string("success")),
                                                                 "outputStatus");
    out.action = opt<std::uint8_t>(j, "action");
    out.duration_ms = opt<std::uint64_t>(j, "durationMs");
    out.verbatim_detail = j.value("verbatimDetail", false);
    out.json_arguments = j.value("jsonArguments", false);
    // An empty `{}` still sets an exchange, one with no arguments, error or result; leaving the
    // member out sets none.
    if (j.contains("exchange")) {
        const Json& e = j.at("exchange");
        only_members(e, "exchange", {"arguments", "error", "result"});
        contracts::ChatToolExchange exchange;
        exchange.arguments = opt<std::string>(e, "arguments");
        exchange.error = opt<std::string>(e, "error");
        if (e.contains("result")) {
            // A string is the result itself, even when empty. Otherwise the object form selects
            // the not-saved marker; the value written beside `notSaved` is not read.
            if (e.at("result").is_string()) {
                exchange.result = e.at("result").get<std::string>();
            } else {
                only_members(e.at("result"), "result", {"notSaved"});
                exchange.result = contracts::ChatToolResultNotSaved{};
            }
        }
        out.exchange = std::move(exchange);
    }
    return out;
}

inline contracts::ChatActivityPatch patch(const Json& j) {
    only_members(j, "patch", {"callId", "status", "changes"});
    contracts::ChatActivityPatch out;
    out.call_id = opt<std::string>(j, "callId");
    // A patch without a status keeps the record's default, separate from every named status.
    if (const auto status = opt<std::string>(j, "status")) {
        out.status = by_name<contracts::ChatPatchStatus>(contracts::kChatPatchStatusNames, *status, "status");
    }
    static constexpr std::array<std::string_view, 3> kKinds{"add", "delete", "update"};
    // A missing `changes` is read as an empty array, giving a patch with no changes. `value`
    // returns a copy, which the range-for keeps alive for the whole loop, so the references `c`
    // stay valid.
    for (const Json& c : j.value("changes", Json::array())) {
        only_members(c, "change", {"path", "kind", "movePath", "diff"});
        contracts::ChatFileChange change;
        change.path = c.at("path").get<std::string>();
        // The type and `move_path` are set independently: nothing here ties `movePath` to
        // "update", so a fixture can pair it with any kind.
        change.kind.type = by_name<contracts::ChatFileChangeKind::Type>(kKinds, c.at("kind").get<std::string>(), "kind");
        change.kind.move_path = opt<std::string>(c, "movePath");
        change.diff = c.value("diff", std::string());
        out.changes.push_back(std::move(change));
    }
    return out;
}

inline contracts::ChatTimelineActivity activity(const Json& j) {
    only_members(j, "activity", {"activityKind", "title", "toolCallId", "shellCommand", "summaryText", "outputText",
                                 "plainText", "markerKind", "patch", "commandOutput", "agentMessage", "tool"});
    contracts::ChatTimelineActivity out;
    static constexpr std::array<std::string_view, 4> kKinds{"tool-call", "tool-output", "reasoning", "event"};
    // An activity may have no kind at all; the field then keeps its default rather than becoming
    // "tool-call", which is entry 0.
    if (const auto kind = opt<std::string>(j, "activityKind")) {
        out.activity_kind = by_name<contracts::ChatTimelineActivityKind>(kKinds, *kind, "activityKind");
    }
    out.title = j.value("title", std::string());
    // These texts are optional, so a fixture can tell "no text" from "empty text": `"outputText":
    // ""` gives a present, empty string, while null or absence gives none. `title` above has no
    // such distinction.
    out.tool_call_id = opt<std::string>(j, "toolCallId");
    out.shell_command = opt<std::string>(j, "shellCommand");
    out.summary_text = opt<std::string>(j, "summaryText");
    out.output_text = opt<std::string>(j, "outputText");
    // Three states again: true, false and not stated. Writing false is therefore not the same as
    // leaving the member out.
    out.plain_text = opt<bool>(j, "plainText");
    if (const auto marker = opt<std::string>(j, "markerKind")) {
        out.marker_kind = by_name<contracts::ChatTimelineActivityMarkerKind>(contracts::kChatTimelineActivityMarkerKindNames,
                                                                             *marker, "markerKind");
    }
    // The nested parts are guarded by `contains`, not `opt`, so null does not stand for absence:
    // `"patch": null` fails the object check in `patch`. The same goes for the three parts below.
    if (j.contains("patch")) out.patch = patch(j.at("patch"));
    if (j.contains("commandOutput")) out.command_output = command_output(j.at("commandOutput"));
    if (j.contains("agentMessage")) out.agent_message = agent_message(j.at("agentMessage"));
    if (j.contains("tool")) out.tool = tool(j.at("tool"));
    return out;
}

inline contracts::ChatTimelineEntry entry(const Json& j) {
    only_members(j, "entry", {"kind", "id", "text", "operationId", "itemId", "timestamp", "sourceOrder", "turn",
                              "attachments", "activity"});
    contracts::ChatTimelineEntry out;
    static constexpr std::array<std::string_view, 4> kKinds{"user-message", "agent-reply", "system-message", "activity"};
    // `kind` and `id` are the two members every entry must have. The kind does not decide which
    // others may appear, so `activity` is read for whatever kind is given.
    out.kind = by_name<contracts::ChatTimelineEntryKind>(kKinds, j.at("kind").get<std::string>(), "kind");
    out.id = j.at("id").get<std::string>();
    out.text = j.value("text", std::string());
    out.operation_id = opt<std::string>(j, "operationId");
    out.item_id = opt<std::string>(j, "itemId");
    out.timestamp = j.value("timestamp", std::int64_t{0});
    // Saved as a two-element array: `[7, 2]` becomes position 7 and sub-position 2. A shorter
    // array throws from `at`; elements after the second are not read.
    if (j.contains("sourceOrder")) {
        const Json& order = j.at("sourceOrder");
        out.source_order =
            contracts::TimelineSourceOrder::positioned(false, order.at(0).get<std::uint64_t>(), order.at(1).get<std::uint32_t>());
    }
    if (j.contains("turn")) {
        const Json& t = j.at("turn");
        only_members(t, "turn", {"turnId", "model", "reasoningEffort", "durationMs"});
        // The initializer follows the record's field order, where the duration comes first, not
        // the order in the JSON. Model and reasoning effort are both optional strings, so swapping
        // them would go unnoticed by the compiler.
        out.turn = contracts::ChatTimelineTurn{opt<std::uint64_t>(t, "durationMs"), t.at("turnId").get<std::string>(),
                                               opt<std::string>(t, "model"), opt<std::string>(t, "reasoningEffort")};
    }
    // An empty array still assigns an empty list, whereas a missing member leaves the record's
    // default in place.
    if (j.contains("attachments")) {
        std::vector<contracts::ChatTimelineAttachment> attachments;
        for (const Json& a : j.at("attachments")) {
            only_members(a, "attachment", {"path", "name", "mimeType", "kind", "source"});
            contracts::ChatTimelineAttachment attachment;
            attachment.path = a.at("path").get<std::string>();
            attachment.name = a.at("name").get<std::string>();
            attachment.mime_type = opt<std::string>(a, "mimeType");
            // An attachment that names neither kind nor source is read as "file" for both, each
            // looked up in its own table.
            attachment.kind = by_name<contracts::ChatTimelineAttachmentKind>(contracts::kChatTimelineAttachmentKindNames,
                                                                             a.value("kind", std::string("file")), "kind");
            attachment.source = by_name<contracts::ChatTimelineAttachmentSource>(
                contracts::kChatTimelineAttachmentSourceNames, a.value("source", std::string("file")), "source");
            attachments.push_back(std::move(attachment));
        }
        out.attachments = std::move(attachments);
    }
    if (j.contains("activity")) out.activity = activity(j.at("activity"));
    return out;
}

} // namespace detail

// Throws std::runtime_error (or the JSON library's error) on a malformed fixture.
inline TimelineFixture read_timeline_fixture(std::string_view text) {
    // The whole text must be one JSON value. Empty or broken text throws the library's parse error
    // before any member is looked at.
    const Json j = Json::parse(text);
    detail::only_members(j, "fixture", {"projectDirectory", "entries", "rows"});
    TimelineFixture out;
    out.project_directory = detail::opt<std::string>(j, "projectDirectory");
    // Both lists are required, though either may be empty. Entries keep their written order, and
    // the first malformed one ends the read, so no partly filled fixture is returned.
    for (const Json& e : j.at("entries")) out.entries.push_back(detail::entry(e));
    // Rows get no member check, so a mistyped row is read without complaint and shows up when a
    // test compares it.
    for (const Json& row : j.at("rows")) out.rows.push_back(row.dump());
    return out;
}

inline TimelineFixture read_timeline_fixture_file(const std::string& path) {
    // Binary mode hands the bytes over unchanged on every platform. A relative path is resolved
    // against the working directory of the test process.
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error("cannot open fixture " + path);
    std::ostringstream text;
    // An empty file opens normally and leaves `text` empty, so the failure comes from the parser
    // and not from the check above.
    text << in.rdbuf();
    return read_timeline_fixture(text.str());
}

} // namespace tovalo::testing::presentation::fixture
