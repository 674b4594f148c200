/*
 * Turns raw command output into a short preview or into the text shown for a tool. The preview
 * path splits the output into lines, takes the first one with content as headline and gathers a
 * few more below it. The display path first decodes the output's container and then chooses a
 * treatment by tool name; for shell tools it cuts off the report header, provided that header is
 * recognized. The two paths do not call each other and keep no state between calls.
 */
#include "agents/codex/rows/command_display.hpp"

#include "chat/timeline/terminal_output/terminal_output.hpp"
#include "chat/timeline/tool_output/tool_output.hpp"
#include "platform/json/json.hpp"
#include "utils/text/characters.hpp"
#include "utils/text/lines.hpp"
#include "utils/text/unicode.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <array>

namespace tovalo::agents::codex::rows::command_display {

namespace {

constexpr std::string_view kOutputMarker = "Output:";
constexpr std::string_view kExitCodePrefix = "Process exited with code ";
constexpr std::array<std::string_view, 4> kIdentityPrefixes{"Chunk ID:", "Script running with cell ID ",
                                                            kExitCodePrefix, "Process running with session ID "};

struct ShellReportMarker {
    std::size_t start = 0;       // where "Output:" begins
    std::size_t body_start = 0;  // after its line break (the text's end when none)
};

// The first "Output:" that starts a line and ends it; one followed by more
// text on its line is passed over.
std::optional<ShellReportMarker> find_shell_output_marker(std::string_view text) {
    std::size_t from = 0;
    while (true) {
        const std::size_t at = text.find(kOutputMarker, from);
        if (at == std::string_view::npos) return std::nullopt;
        // The search resumes one character past each hit, so a rejected hit cannot loop. In
        // "xOutput:\nOutput:\nhi" the hit at 1 follows an "x" and is skipped; the one at 9 starts
        // a line, giving start 9 and body_start 17.
        from = at + 1;
        if (at != 0 && text[at - 1] != '\n') continue;
        const std::string_view after = text.substr(at + kOutputMarker.size());
        if (after.empty()) return ShellReportMarker{at, text.size()};
        if (after.starts_with('\n')) return ShellReportMarker{at, at + kOutputMarker.size() + 1};
        if (after.starts_with("\r\n")) return ShellReportMarker{at, at + kOutputMarker.size() + 2};
    }
}

// A prefix counts only with something non-blank after it, so a bare "Chunk ID:" identifies
// nothing.
bool is_shell_identity_line(std::string_view line) {
    if (line == "Script completed") return true;
    for (const std::string_view prefix : kIdentityPrefixes) {
        if (line.starts_with(prefix) && !utils::text::is_blank(line.substr(prefix.size()))) return true;
    }
    return false;
}

// The text a shell report reduces to; the whole decoded text when it is no report.
std::string shell_report_text(std::string_view decoded) {
    const auto marker = find_shell_output_marker(decoded);
    if (!marker) return std::string(decoded);
    const std::string_view header = decoded.substr(0, marker->start);
    const std::string_view body = decoded.substr(marker->body_start);
    const auto header_lines = utils::text::split_lines(header);
    bool identified = false;
    for (const std::string_view line : header_lines) identified = identified || is_shell_identity_line(line);
    // Without an identity line the marker may be part of ordinary output, so nothing is cut off.
    if (!identified) return std::string(decoded);
    for (const std::string_view line : header_lines) {
        if (!line.starts_with(kExitCodePrefix)) continue;
        const std::string_view code = utils::text::trim(line.substr(kExitCodePrefix.size()));
        // The first exit code line decides and later ones are not read. "Process exited with code
        // 2", "Output:" and "boom" on three lines become the exit code line, a blank line and
        // "boom"; with code 0 only "boom" remains.
        if (code.empty() || code == "0") break;
        if (body.empty()) return fmt::format("{}{}", kExitCodePrefix, code);
        return fmt::format("{}{}\n\n{}", kExitCodePrefix, code, body);
    }
    return std::string(body);
}

} // namespace

std::string compact_preview_line(std::string_view line) {
    const std::string_view trimmed = utils::text::trim(line);
    // The limit is applied after trimming and counts characters, not bytes. A cut line is 163
    // characters long, since the dots come on top of the 160.
    if (utils::text::char_count(trimmed) <= kPreviewLineMaxChars) return std::string(trimmed);
    std::string out(utils::text::first_chars(trimmed, kPreviewLineMaxChars));
    out.append("...");
    return out;
}

std::vector<std::string> collect_preview_lines(std::span<const std::string_view> lines, std::size_t count) {
    std::vector<std::string> out;
    for (const std::string_view line : lines) {
        if (out.size() >= count) break;
        std::string compact = compact_preview_line(line);
        if (!compact.empty()) out.push_back(std::move(compact));
    }
    return out;
}

CommandOutputPreview command_output_preview(std::string_view output) {
    const auto lines = utils::text::split_lines(output);
    // Ends up one past the headline's line, so the preview never repeats it. For the lines "", "a"
    // and "b" the headline is "a", index is 2 and the preview is "b".
    std::size_t index = 0;
    std::string headline;
    while (index < lines.size() && headline.empty()) headline = compact_preview_line(lines[index++]);
    if (headline.empty()) return CommandOutputPreview{std::string(kCommandOutputHeadline), std::nullopt};
    const auto rest = collect_preview_lines(std::span(lines).subspan(index), kPreviewMaxLines);
    if (rest.empty()) return CommandOutputPreview{std::move(headline), std::nullopt};
    return CommandOutputPreview{std::move(headline), fmt::format("{}", fmt::join(rest, "\n"))};
}

std::string command_output_preview_text(std::string_view output) {
    auto preview = command_output_preview(output);
    if (!preview.preview) return std::move(preview.headline);
    return fmt::format("{}\n{}", preview.headline, *preview.preview);
}

std::string command_output_for_display(std::optional<std::string_view> tool, std::string_view output) {
    namespace tool_output = chat::timeline::tool_output;
    std::string decoded = tool_output::decode_tool_output_container(output);
    if (!tool) return decoded;
    if (*tool == "get_goal" || *tool == "create_goal") {
        // Trimming serves only the parse; when that fails, the decoded text is returned with its
        // whitespace intact.
        auto parsed = platform::json::parse(utils::text::trim(decoded));
        if (!parsed) return decoded;
        return tool_output::exit_code::render_json_value(*parsed);
    }
    if (*tool == "shell" || *tool == "exec_command" || *tool == "shell_command") {
        const std::string chosen = shell_report_text(decoded);
        // The reduced text is decoded again because a report's body can itself be wrapped in a
        // container. Terminal controls are rendered last, so they act on the fully unwrapped text.
        return chat::timeline::terminal_output::render_terminal_controls(
            tool_output::decode_tool_output_container(chosen));
    }
    return decoded;
}

} // namespace tovalo::agents::codex::rows::command_display
