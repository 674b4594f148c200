/*
 * Turns a permission event into an approval request whose reason a person can judge. Data runs
 * from permission_request, which checks the two ids and fills the record, into permission_reason,
 * which builds the tool's text and sets the requester's line above it. Text members are read
 * through a helper that treats a missing or non-text value as absent, so a sparse event gets
 * plainer wording and only the two ids must be present. Nothing is stored or announced here; that
 * is left to the caller.
 */
#include "agents/claude/permissions/request.hpp"

#include "utils/text/unicode.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <array>

namespace tovalo::agents::claude::permissions {

namespace {

// Counted in decoded characters, not bytes, so a cut never splits a multi-byte character.
constexpr std::size_t kRequesterNameChars = 40;

// The result points into the JSON object, so it is valid only while that object lives unchanged.
const std::string* permission_text_member(const nlohmann::json& object, const char* key) {
    if (!object.is_object()) return nullptr;
    auto it = object.find(key);
    if (it == object.end() || !it->is_string()) return nullptr;
    return &it->get_ref<const std::string&>();
}

const std::string* permission_nonblank_member(const nlohmann::json& object, const char* key) {
    const auto* text = permission_text_member(object, key);
    return text && !utils::text::is_blank(*text) ? text : nullptr;
}

// dump throws on text that is not valid UTF-8; the empty result then leaves the tool's name
// standing alone in the reason.
std::string permission_indented(const nlohmann::json& value) {
    try {
        return value.dump(2);
    } catch (const nlohmann::json::exception&) {
        return {};
    }
}

std::string permission_tool_text(const std::string& tool, const nlohmann::json& input) {
    if (tool == "Bash") {
        if (const auto* description = permission_nonblank_member(input, "description")) return *description;
        return "Claude wants to run this command.";
    }
    // Tested before the general description rule below, so a change to a file shows its whole
    // input even when the input carries a description.
    if (tool == "Edit" || tool == "Write" || tool == "NotebookEdit") {
        return fmt::format("{}\n{}", tool, permission_indented(input));
    }
    if (tool == "ExitPlanMode") {
        if (const auto* plan = permission_nonblank_member(input, "plan")) {
            return fmt::format("Claude wants to carry out this plan:\n\n{}", *plan);
        }
        return "Claude wants to start carrying out its plan.";
    }
    if (const auto* description = permission_nonblank_member(input, "description")) return *description;
    // The first key with text wins: a tool "Read" with file_path "/a/b" gives "Read: /a/b".
    // Without any of them the whole input is printed, and an event with neither tool nor input
    // ends as "Claude tool", a line break and "null".
    for (const char* key : {"file_path", "notebook_path", "url"}) {
        if (const auto* target = permission_nonblank_member(input, key)) return fmt::format("{}: {}", tool, *target);
    }
    return fmt::format("{}\n{}", tool, permission_indented(input));
}

bool permission_is_trailing_mark(char32_t c) {
    return c == U'.' || c == U',' || c == U':' || c == U';' || c == U'!' || c == U'?' || c == U'\u2026';
}

// The subagent's name as one line: white space runs made one space, the ends
// trimmed, trailing punctuation dropped.
std::string permission_requester_line(std::string_view name) {
    std::string collapsed;
    bool in_space = false;
    for (const auto& ch : utils::text::decode_lossy(name)) {
        if (utils::text::is_unicode_whitespace(ch.cp)) {
            in_space = true;
            continue;
        }
        // The space is written only once a further visible character follows, which drops white
        // space at both ends: "  Fix \n bug: " becomes "Fix bug:", and later "Requested by Fix
        // bug."
        if (in_space && !collapsed.empty()) collapsed += ' ';
        in_space = false;
        collapsed.append(name.substr(ch.offset, ch.length));
    }
    // Decoded a second time because the offsets from the first pass refer to name, not to the
    // collapsed text.
    auto chars = utils::text::decode_lossy(collapsed);
    std::size_t keep = chars.size();
    while (keep > 0 && permission_is_trailing_mark(chars[keep - 1].cp)) --keep;
    // A name of nothing but white space or marks, such as "...", ends here. The return also
    // protects bytes_of, which would index before the first character for a count of 0.
    if (keep == 0) return "Requested by a subagent.";
    const auto bytes_of = [&](std::size_t count) { return chars[count - 1].offset + chars[count - 1].length; };
    if (keep > kRequesterNameChars) {
        // Of 41 or more characters the first 40 stay. The cut can fall just after a space, hence
        // the trim, and the ellipsis takes the place of the full stop.
        auto cut = utils::text::trim_end(std::string_view(collapsed).substr(0, bytes_of(kRequesterNameChars)));
        return fmt::format("Requested by {}\u2026", cut);
    }
    return fmt::format("Requested by {}.", std::string_view(collapsed).substr(0, bytes_of(keep)));
}

} // namespace

std::string permission_reason(const nlohmann::json& event, const PermissionRequester& requester) {
    const auto* tool_name = permission_text_member(event, "tool");
    const std::string tool = tool_name ? *tool_name : std::string("Claude tool");
    // Static, so that the reference bound below stays valid when the event has no input.
    static const nlohmann::json kNoInput;
    const auto input_it = event.is_object() ? event.find("input") : event.end();
    const nlohmann::json& input = event.is_object() && input_it != event.end() ? *input_it : kNoInput;
    std::string text = permission_tool_text(tool, input);
    switch (requester.kind) {
    case PermissionRequester::Kind::Lead: return text;
    case PermissionRequester::Kind::UnnamedSubagent: return fmt::format("Requested by a subagent.\n\n{}", text);
    case PermissionRequester::Kind::NamedSubagent:
        return fmt::format("{}\n\n{}", permission_requester_line(requester.name), text);
    }
    return text;
}

Result<chat::approvals::models::ChatApprovalRequest> permission_request(const nlohmann::json& event,
                                                                        const PermissionRequester& requester,
                                                                        const std::string& run_id,
                                                                        const std::string& native_session_id,
                                                                        const std::optional<std::string>& cwd,
                                                                        std::int64_t now_ms) {
    using chat::approvals::models::ChatApprovalDecision;
    const auto* request_id = permission_text_member(event, "requestId");
    if (!request_id) return Err(AppError::external_service_error("Claude permission has no request ID."));
    const auto* item_id = permission_text_member(event, "toolUseId");
    if (!item_id) return Err(AppError::external_service_error("Claude permission has no tool ID."));
    chat::approvals::models::ChatApprovalRequest request;
    // resolve_permission compares thread, turn and item with these values and looks the run up by
    // session and run id, so the assignments must keep this mapping.
    request.request_id = chat::approvals::models::ChatApprovalRequestId::text(*request_id);
    request.thread_id = native_session_id;
    request.turn_id = run_id;
    request.item_id = *item_id;
    const auto* tool = permission_text_member(event, "tool");
    request.kind = tool && *tool == "Bash" ? chat::presentation::ChatTimelineApprovalKind::CommandExecution
                                           : chat::presentation::ChatTimelineApprovalKind::Permissions;
    request.reason = permission_reason(event, requester);
    // Calling find needs an object here, which the request id found above already proves.
    auto input = event.find("input");
    request.params = input == event.end() ? nlohmann::json() : *input;
    if (const auto* command = permission_text_member(request.params, "command")) request.command = *command;
    request.cwd = cwd;
    // resolve_permission refuses a decision that is not in this list.
    request.available_decisions = {ChatApprovalDecision::Accept, ChatApprovalDecision::Decline};
    request.started_at_ms = now_ms;
    return request;
}

} // namespace tovalo::agents::claude::permissions
