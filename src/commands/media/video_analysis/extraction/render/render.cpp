/*
 * Builds the Markdown as a vector of lines that is joined with newlines at the end, so an empty
 * element shows up as a blank line. Required values pass through `trimmed` and optional ones
 * through `present`, which also decides whether their line appears. No state is kept and no error
 * is reported: an empty list of findings or gaps gets a fixed placeholder line instead.
 */
#include "commands/media/video_analysis/extraction/render/render.hpp"

#include "utils/text/unicode.hpp"

#include <fmt/format.h>

#include <optional>
#include <vector>

namespace tovalo::commands::media::video_analysis::extraction::render {

namespace {

std::string trimmed(std::string_view text) { return std::string(utils::text::trim(text)); }

// Folds absent and blank text into one case, so a quote of "  " gives no line, just like a missing
// one.
std::optional<std::string> present(const std::optional<std::string>& text) {
    if (!text) return std::nullopt;
    std::string value = trimmed(*text);
    if (value.empty()) return std::nullopt;
    return value;
}

} // namespace

std::string render_video_extraction_context(const VideoExtractionSource& source, std::string_view goal,
                                            const api_clients::gemini_client::GeminiVideoExtraction& extraction) {
    using api_clients::gemini_client::wire_name;
    std::vector<std::string> lines;
    lines.emplace_back("# Video Context");
    lines.emplace_back();
    lines.push_back(fmt::format("Source: {}", trimmed(source_location(source))));
    lines.push_back(fmt::format("Intent: {}", wire_name(extraction.intent)));
    lines.push_back(fmt::format("Goal: {}", trimmed(goal)));
    lines.push_back(fmt::format("Video: {}", trimmed(extraction.video_title)));
    lines.emplace_back();
    lines.emplace_back("## Relevance");
    lines.push_back(trimmed(extraction.relevance));
    lines.emplace_back();
    lines.emplace_back("## Findings");
    for (const auto& finding : extraction.findings) {
        lines.push_back(fmt::format("- {} [{}]: {}", trimmed(finding.timestamp), wire_name(finding.category),
                                    trimmed(finding.statement)));
        // The detail lines are indented by two spaces so that Markdown keeps them inside the
        // finding's "- " item.
        if (auto quote = present(finding.quote)) lines.push_back(fmt::format("  Quote: \"{}\"", *quote));
        if (auto screen = present(finding.screen_text)) lines.push_back(fmt::format("  Visible text: `{}`", *screen));
        if (auto owner = present(finding.owner)) lines.push_back(fmt::format("  Owner: {}", *owner));
    }
    if (extraction.findings.empty()) lines.emplace_back("- No task-relevant findings were extracted.");
    lines.emplace_back();
    lines.emplace_back("## Gaps");
    for (const auto& gap : extraction.gaps) lines.push_back(fmt::format("- {}", trimmed(gap)));
    if (extraction.gaps.empty()) lines.emplace_back("- None reported.");

    std::string text;
    // The newline goes before each line but the first, so the text ends without one of its own.
    for (std::size_t i = 0; i < lines.size(); ++i) {
        if (i > 0) text += '\n';
        text += lines[i];
    }
    return text;
}

} // namespace tovalo::commands::media::video_analysis::extraction::render
