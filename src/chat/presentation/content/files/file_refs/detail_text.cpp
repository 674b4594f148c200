/*
 * Prepares an activity's detail text for the search for paths. readable_detail_text decodes it,
 * and the other functions work line by line on their input, recognising Git status lines or
 * cutting out diffs. Leading white space is handled with care throughout, because the first column
 * of a status line and of a diff line carries meaning.
 */
#include "chat/presentation/content/files/file_refs/detail_text.hpp"

#include "chat/presentation/models/text/text.hpp"
#include "chat/timeline/tool_output/tool_output.hpp"
#include "platform/regex/regex.hpp"
#include "utils/text/unicode.hpp"

#include <array>

namespace tovalo::chat::presentation::content::files::file_refs {

using platform::regex::Regex;

namespace {

const Regex& diff_header_pattern() {
    static const Regex pattern =
        Regex::expect(R"(^diff --(?:git a/.+ b/.+|cc .+|combined .+)$)", "valid diff header regex");
    return pattern;
}

// Calls `visit` with each line, split at line feeds, one trailing carriage return removed.
template <typename Visit>
void for_each_line(std::string_view text, Visit&& visit) {
    std::size_t start = 0;
    // The comparison includes the end of the text, so "a\n" gives "a" and then an empty line, and
    // an empty text gives one empty line.
    while (start <= text.size()) {
        const auto newline = text.find('\n', start);
        const std::size_t end = newline == std::string_view::npos ? text.size() : newline;
        std::string_view line = text.substr(start, end - start);
        if (line.ends_with('\r')) line.remove_suffix(1);
        visit(line);
        if (newline == std::string_view::npos) break;
        start = end + 1;
    }
}

// A line of base85 data in a binary patch: a length letter ("A"-"Z" 1 to 26
// bytes, "a"-"z" 27 to 52) and five characters per four bytes, all printable.
bool is_base85_line(std::string_view line) {
    if (line.empty()) return false;
    const char letter = line.front();
    std::size_t bytes = 0;
    if (letter >= 'A' && letter <= 'Z') {
        bytes = static_cast<std::size_t>(letter - 'A' + 1);
    } else if (letter >= 'a' && letter <= 'z') {
        bytes = static_cast<std::size_t>(letter - 'a' + 27);
    } else {
        return false;
    }
    // The byte count is rounded up to whole groups of four. "A" means 1 byte, one group, so 6
    // characters with the letter; "z" means 52 bytes, 13 groups, so 66 characters.
    if (line.size() != ((bytes + 3) / 4) * 5 + 1) return false;
    for (char c : line.substr(1)) {
        if (c < '!' || c > '~') return false;
    }
    return true;
}

// Takes the line in two forms: the first character is read from the untrimmed line, where a space
// marks context, and the prefixes are compared with the trimmed one. The test for blank lines must
// come first, since front() needs a non-empty line.
bool is_diff_body_line(std::string_view line, std::string_view trimmed) {
    if (trimmed.empty()) return true;
    const char first = line.front();
    if (first == ' ' || first == '+' || first == '-' || first == '\\') return true;
    static constexpr std::array<std::string_view, 15> kPrefixes{
        "index ",        "@@ ",           "@@@ ",           "old mode ",       "new mode ",
        "rename from ",  "rename to ",    "copy from ",     "copy to ",        "new file mode ",
        "deleted file mode ", "similarity index ", "dissimilarity index ", "Binary files ", "GIT binary patch"};
    for (std::string_view prefix : kPrefixes) {
        if (trimmed.starts_with(prefix)) {
            return prefix != "GIT binary patch" || trimmed == prefix;
        }
    }
    return false;
}

} // namespace

// The two alternatives are told apart by the tab: " M a.cpp" has the short status " M", while "M",
// a tab and "a.cpp" match as a name status, because a tab cannot be a short status column.
const Regex& status_line_pattern() {
    static const Regex pattern = Regex::expect(
        R"(^(?:(?P<short>[ MADRCU?!][ MADRCU?!]|\?\?)\s+|(?P<name>[ACDMR]\t+))(?P<path>.+)$)",
        "valid status line regex");
    return pattern;
}

std::string readable_detail_text(std::string_view detail) {
    std::string_view text = utils::text::trim_end(detail);
    // Removes whole blank lines instead of trimming the start, which would also take the
    // indentation of the first line with text.
    for (auto newline = text.find('\n'); newline != std::string_view::npos && utils::text::is_blank(text.substr(0, newline));
         newline = text.find('\n')) {
        text.remove_prefix(newline + 1);
    }
    std::string decoded = chat::timeline::tool_output::decode_tool_output_container(text);
    auto canonical = models::text::canonicalize_presentation_text(decoded);
    if (!canonical) return {};
    // Nothing was unescaped, only trimmed: the text as decoded keeps the
    // indentation of its first line.
    if (*canonical == utils::text::trim(decoded)) return std::string(utils::text::trim_end(decoded));
    return std::move(*canonical);
}

// The untrimmed attempt has to come first. Trimming " M a.cpp" gives "M a.cpp", which has neither
// two status columns followed by a space nor a tab, and so would not match.
std::optional<platform::regex::Match> match_status_line(std::string_view line) {
    const std::string_view as_written = utils::text::trim_end(line);
    if (auto match = status_line_pattern().find(as_written)) return match;
    const std::string_view unindented = utils::text::trim(as_written);
    // Equal sizes mean there was no indentation to remove, so a second search would repeat the
    // first.
    if (unindented.size() == as_written.size()) return std::nullopt;
    return status_line_pattern().find(unindented);
}

bool contains_only_status_lines(std::string_view text) {
    bool any = false;
    bool all = true;
    for_each_line(text, [&](std::string_view line) {
        // The visitor cannot stop the loop, so after the first line that fails, the remaining ones
        // are passed over without matching. Blank lines count neither for nor against.
        if (!all || utils::text::is_blank(line)) return;
        any = true;
        if (!match_status_line(line)) all = false;
    });
    return any && all;
}

// Walks the lines with two states. A diff header opens a diff, and in_binary is set only within
// one; the first line that fits neither state closes both and is kept. After that, a line such as
// "- item" counts as ordinary text again until the next header.
std::string detail_text_outside_diffs(std::string_view text) {
    std::string out;
    bool first = true;
    bool in_diff = false;
    bool in_binary = false;
    for_each_line(text, [&](std::string_view line) {
        const std::string_view trimmed = utils::text::trim(line);
        if (diff_header_pattern().is_match(line)) {
            in_diff = true;
            in_binary = false;
            return;
        }
        if (in_diff && trimmed == "GIT binary patch") {
            in_binary = true;
            return;
        }
        // Base85 data starts with a letter, which is_diff_body_line would mostly take for the end
        // of the diff, so binary data needs a state and a test of its own.
        if (in_binary && (trimmed.empty() || trimmed.starts_with("literal ") || trimmed.starts_with("delta ") ||
                          is_base85_line(trimmed))) {
            return;
        }
        if (in_diff && is_diff_body_line(line, trimmed)) return;
        in_diff = false;
        in_binary = false;
        // A flag is used because the first kept line may be empty: the lines "" and "a" must give
        // "\na", and a test for empty output would lose that line feed.
        if (!first) out += '\n';
        out += line;
        first = false;
    });
    return out;
}

} // namespace tovalo::chat::presentation::content::files::file_refs
