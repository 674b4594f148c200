/*
 * Adds what is known about a tool's file to an activity row and tidies the row's wording, changing
 * the row in place. apply_file_facts settles the detail's title and path label, creating the
 * detail if the tool has a source path. It then hands over to apply_read_source, which fills in
 * line numbers, language and the line label. finish_row_text works on the title and subtitle
 * alone.
 */
#include "chat/presentation/activity/detail/file_rows.hpp"

#include "chat/presentation/activity/detail/generic_tools/words.hpp"
#include "chat/presentation/models/text/text.hpp"
#include "chat/presentation/syntax/shell/language_hint.hpp"
#include "platform/text/ascii.hpp"
#include "utils/text/unicode.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstdint>
#include <limits>

namespace tovalo::chat::presentation::activity::detail::file_rows {

namespace {

using namespace models::blocks;

// A count of 0 still names the start line.
std::optional<std::uint32_t> end_line(const contracts::ChatToolLineRange& range) {
    if (!range.start || !range.count) return std::nullopt;
    if (*range.count == 0) return range.start;
    const std::uint64_t end = std::uint64_t{*range.start} + *range.count - 1;
    return static_cast<std::uint32_t>(std::min<std::uint64_t>(end, std::numeric_limits<std::uint32_t>::max()));
}

void apply_read_source(ChatPresentationActivity& row, const contracts::ChatTimelineTool& tool,
                       const std::string& source_path) {
    // The caller must have set row.detail, because it is dereferenced without a check.
    auto& detail = *row.detail;
    row.body.reset();
    detail.source_path = source_path;
    const std::optional<std::uint32_t> start = tool.line_range ? tool.line_range->start : std::nullopt;
    const std::optional<std::uint32_t> end = tool.line_range ? end_line(*tool.line_range) : std::nullopt;
    if (start) detail.content_start_line_number = start;
    // The end is overwritten even with none, whereas an unknown start leaves the detail's earlier
    // start in place.
    detail.content_end_line_number = end;
    if (const auto hint = syntax::shell::language_hint::source_language_hint(source_path)) {
        detail.language_hint = std::string(*hint);
        if (*hint == "markdown") detail.format = ChatPresentationDetailFormat::Markdown;
    }
    if (start && tool.show_line_label) {
        const std::uint32_t last = end.value_or(*start);
        row.display.signal = *start < last ? fmt::format("Lines {}-{} ({})", *start, last, last - *start + 1)
                                           : fmt::format("Line {}", *start);
    }
}

} // namespace

void apply_file_facts(ChatPresentationActivity& row, const contracts::ChatTimelineTool& tool,
                      const content::files::path_resolver::DisplayPathRoots& roots) {
    // A source path is enough to create a detail, but a file path alone only adds to a detail that
    // already exists.
    if (!tool.source_path && !(tool.file_path && row.detail)) return;
    if (!row.detail) row.detail = ChatPresentationDetailView{};
    const std::string& path = tool.file_path ? *tool.file_path : *tool.source_path;
    auto& detail = *row.detail;
    if (tool.attachment_kind) {
        detail.title = generic_tools::words::pasted_attachment_name(*tool.attachment_kind);
        detail.path_label.reset();
    } else {
        detail.title = models::text::basename(path);
        auto shown = content::files::path_resolver::display_path(path, roots);
        detail.path_label = shown.empty() ? std::nullopt : std::optional{std::move(shown)};
    }
    if (tool.source_path) apply_read_source(row, tool, *tool.source_path);
}

void finish_row_text(ChatPresentationActivity& row) {
    // Backticks go first, so a title written as `ls` in backticks still matches the subtitle "ls"
    // in the comparison below.
    std::erase(row.title, '`');
    if (row.subtitle &&
        platform::text::ascii_iequals(utils::text::trim(*row.subtitle), utils::text::trim(row.title))) {
        row.subtitle.reset();
        // The path style described the subtitle just removed, so it must not outlive it.
        if (row.display.summary_style == ChatPresentationTextStyle::Path) {
            row.display.summary_style = ChatPresentationTextStyle::Plaintext;
        }
    }
}

} // namespace tovalo::chat::presentation::activity::detail::file_rows
