#include "chat/presentation/activity/filtering/tool_output_suppression.hpp"

#include "chat/presentation/activity/filtering/path_extraction.hpp"
#include "chat/presentation/models/text/text.hpp"
#include "chat/timeline/tool_output/tool_output.hpp"
#include "platform/json/json.hpp"
#include "platform/regex/regex.hpp"
#include "utils/text/unicode.hpp"

#include <algorithm>
#include <variant>

namespace tovalo::chat::presentation::activity::filtering {

using contracts::ChatTimelineActivityKind;
using contracts::ChatToolOutputStatus;
using platform::regex::Regex;

namespace {

const Regex& read_tool_name_pattern() {
    static const Regex pattern = Regex::expect(R"((?i)^(?:read|open)\b)", "valid read tool name regex");
    return pattern;
}

const Regex& read_output_pattern() {
    static const Regex pattern = Regex::expect(R"((?i)^(?:read\b|reading\b))", "valid read output regex");
    return pattern;
}

const Regex& low_value_tool_output_pattern() {
    static const Regex pattern = Regex::expect(
        R"((?i)^(?:ok|done|success|completed?|queued|sent|plan updated|input (?:sent|received)|command (?:sent|queued|submitted)|sending input(?: output)?)$)",
        "valid low value tool output regex");
    return pattern;
}

bool names_no_path(std::string_view text) { return extract_unique_paths(text, normalize_path_candidate).empty(); }

// A JSON object whose "changes" list holds a file change with its diff: the
// patch is already shown as file change rows.
bool is_patch_changes_json(std::string_view text) {
    auto value = platform::json::parse(utils::text::trim(text));
    if (!value || !value->is_object()) return false;
    const auto changes = value->find("changes");
    if (changes == value->end() || !changes->is_array()) return false;
    return std::any_of(changes->begin(), changes->end(), [](const platform::json::Json& change) {
        if (!change.is_object()) return false;
        const auto diff = change.find("diff");
        const auto path = change.find("path");
        return diff != change.end() && diff->is_string() && path != change.end() && path->is_string();
    });
}

// What the output shows: its container unwrapped and its escapes undone.
std::string shown_output_text(std::string_view text) {
    std::string shown = chat::timeline::tool_output::decode_tool_output_container(text);
    if (auto canonical = models::text::canonicalize_presentation_text(shown)) shown = std::move(*canonical);
    return shown;
}

// White space is collapsed before the other checks, which joins the lines of a
// block of dashes into one line: a text that is nothing but dashes and spaces
// then is judged again on the lines it came with.
bool is_separator_block(const std::optional<std::string>& raw, std::string_view collapsed) {
    if (!raw || collapsed.empty() || collapsed.find_first_not_of("- ") != std::string_view::npos) return false;
    return is_separator_only_text(shown_output_text(utils::text::trim(*raw)));
}

} // namespace

bool is_separator_only_text(std::string_view text) {
    bool any = false;
    std::size_t start = 0;
    while (start <= text.size()) {
        const auto end = std::min(text.find('\n', start), text.size());
        const std::string_view line = utils::text::trim(text.substr(start, end - start));
        start = end + 1;
        if (line.empty()) continue;
        if (line.size() < 3 || line.find_first_not_of('-') != std::string_view::npos) return false;
        any = true;
    }
    return any;
}

std::optional<std::string> normalize_activity_text(const std::optional<std::string>& text) {
    if (!text) return std::nullopt;
    std::string out;
    for (std::string_view word : white_space_words(*text)) {
        if (!out.empty()) out += ' ';
        out += word;
    }
    if (out.empty()) return std::nullopt;
    return out;
}

bool should_suppress_tool_output_activity(const std::optional<contracts::ChatTimelineActivity>& activity) {
    if (!activity || activity->activity_kind != ChatTimelineActivityKind::ToolOutput) return false;
    const auto& tool = activity->tool;
    bool read_tool = false;
    if (tool) {
        if (tool->source_path) return false;
        const auto* name = std::get_if<std::string>(&tool->tool_name);
        read_tool = tool->output_status == ChatToolOutputStatus::Success && name != nullptr &&
                    read_tool_name_pattern().is_match(*name);
    }
    const std::string summary = normalize_activity_text(activity->summary_text).value_or(std::string());
    if (tool && tool->exchange) {
        const auto& exchange = *tool->exchange;
        if (exchange.arguments) return false;
        return std::holds_alternative<std::monostate>(exchange.result) && !exchange.error &&
               tool->output_status == ChatToolOutputStatus::Success && names_no_path(summary);
    }
    const std::string output = normalize_activity_text(activity->output_text).value_or(std::string());
    if (models::text::is_call_id_like(summary) && output.empty()) return true;
    if (!names_no_path(summary)) return false;
    const std::string shown = shown_output_text(output);
    if (is_separator_only_text(shown) || is_separator_block(activity->output_text, shown)) return true;
    if (is_patch_changes_json(shown)) return true;
    if (read_tool || read_output_pattern().is_match(summary)) return names_no_path(shown);
    if (shown.empty()) return true;
    if (shown.size() < 33 && names_no_path(shown)) return low_value_tool_output_pattern().is_match(shown);
    return false;
}

} // namespace tovalo::chat::presentation::activity::filtering
