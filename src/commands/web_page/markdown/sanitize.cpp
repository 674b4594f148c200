/*
 * Tidies preview Markdown in two passes: a pattern scan drops whole images whose target begins
 * with data: or javascript:, then a line loop cuts line ends and shortens blank runs. The images
 * go first, so a line emptied by a removal counts as blank in the second pass.
 */
#include "commands/web_page/markdown/sanitize.hpp"

#include "utils/text/unicode.hpp"

#include <re2/re2.h>

#include <array>
#include <cstddef>

namespace tovalo::commands::web_page::markdown::sanitize {

namespace {

// Trims and lower-cases ASCII letters before comparing, so " DATA:image/png" matches as
// "data:image/png".
bool is_unsafe_target(std::string_view target) {
    std::string lowered(utils::text::trim(target));
    for (char& c : lowered) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return lowered.starts_with("data:") || lowered.starts_with("javascript:");
}

std::string without_unsafe_images(std::string_view markdown) {
    RE2::Options options;
    options.set_log_errors(false);
    const RE2 image(R"(!\[[^\]]*\]\(([^)]+)\))", options);
    std::string out;
    out.reserve(markdown.size());
    // `copied` is the end of the input already written or dropped, `pos` where the next search
    // starts. They part after a kept image, which waits in the pending stretch until the next
    // removal or the final append.
    std::size_t copied = 0;
    std::size_t pos = 0;
    std::array<re2::StringPiece, 2> groups;
    const re2::StringPiece text(markdown.data(), markdown.size());
    while (pos < markdown.size() && image.Match(text, pos, markdown.size(), RE2::UNANCHORED, groups.data(), 2)) {
        const auto start = static_cast<std::size_t>(groups[0].data() - markdown.data());
        const auto end = start + groups[0].size();
        if (is_unsafe_target(std::string_view(groups[1].data(), groups[1].size()))) {
            out.append(markdown.substr(copied, start - copied));
            copied = end;
        }
        pos = end;
    }
    out.append(markdown.substr(copied));
    return out;
}

} // namespace

std::string cleaned_readable_markdown(std::string_view markdown) {
    const std::string safe = without_unsafe_images(markdown);
    std::string out;
    out.reserve(safe.size());
    int blank_run = 0;
    std::string_view rest = safe;
    while (true) {
        const auto newline = rest.find('\n');
        std::string_view line = rest.substr(0, newline);
        if (line.ends_with('\r')) line.remove_suffix(1);
        if (utils::text::is_blank(line)) {
            ++blank_run;
            // With three blank lines in a row the third reaches a count of 3 and is dropped.
            if (blank_run <= 2) out.push_back('\n');
        } else {
            out.append(utils::text::trim_end(line));
            out.push_back('\n');
            blank_run = 0;
        }
        if (newline == std::string_view::npos) break;
        rest.remove_prefix(newline + 1);
    }
    return std::string(utils::text::trim(out));
}

} // namespace tovalo::commands::web_page::markdown::sanitize
