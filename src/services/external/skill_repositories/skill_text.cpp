/*
 * Reads the name and description from a skill's Markdown header and turns names into slugs.
 * Trimming and slug building both walk the text one decoded character at a time through a shared
 * visitor, so multi-byte characters are never split. The helpers return views into the caller's
 * text, and copies are made only for the results.
 */
#include "services/external/skill_repositories/skill_repositories.hpp"

#include "platform/text/utf8.hpp"
#include "utils/text/characters.hpp"

#include <unicode/uchar.h>

namespace tovalo::services::external::skill_repositories {

namespace {

bool is_white_space(char32_t c) { return u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_WHITE_SPACE) != 0; }

bool is_alphanumeric(char32_t c) { return utils::text::is_letter_or_number(c); }

// The characters of `text` with their byte spans; invalid bytes count as
// one U+FFFD each (text read here has been checked to be UTF-8).
template <class Visit>
void for_each_character(std::string_view text, Visit&& visit) {
    std::size_t offset = 0;
    while (offset < text.size()) {
        std::size_t length = 0;
        // `length` has to be at least 1 even for an invalid byte, since the loop advances by it
        // and would otherwise not end.
        const char32_t c = platform::text::decode_utf8(text, offset, length).value_or(U'\uFFFD');
        if (!visit(c, offset, length)) return;
        offset += length;
    }
}

std::string_view trim_start(std::string_view text) {
    // Starts at the end, so text of white space alone yields an empty view.
    std::size_t start = text.size();
    for_each_character(text, [&](char32_t c, std::size_t offset, std::size_t) {
        if (is_white_space(c)) return true;
        start = offset;
        return false;
    });
    return text.substr(start);
}

std::string_view trim(std::string_view text) {
    text = trim_start(text);
    // Walks the whole text forwards and remembers where the last character that isn't white space
    // ended: for "a b " `end` becomes 1, then 3, giving "a b".
    std::size_t end = 0;
    for_each_character(text, [&](char32_t c, std::size_t offset, std::size_t length) {
        if (!is_white_space(c)) end = offset + length;
        return true;
    });
    return text.substr(0, end);
}

// Removes whole runs at both ends, whether or not the quotes pair up.
std::string_view strip_all(std::string_view text, char quote) {
    while (!text.empty() && text.front() == quote) text.remove_prefix(1);
    while (!text.empty() && text.back() == quote) text.remove_suffix(1);
    return text;
}

} // namespace

std::pair<std::optional<std::string>, std::optional<std::string>> parse_skill_md_name_description(
    std::string_view text) {
    std::optional<std::string> name;
    std::optional<std::string> description;
    text = trim_start(text);
    if (!text.starts_with("---")) return {name, description};
    const std::size_t close = text.find("---", 3);
    if (close == std::string_view::npos) return {name, description};
    std::string_view block = text.substr(3, close - 3);
    while (!block.empty()) {
        const std::size_t feed = block.find('\n');
        std::string_view line = block.substr(0, feed);
        // Advances before any `continue` below, so a skipped line can't stall the loop.
        block = feed == std::string_view::npos ? std::string_view() : block.substr(feed + 1);
        if (feed != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
        line = trim(line);
        // Splits at the first colon only: "name: a:b" gives the value "a:b".
        const std::size_t colon = line.find(':');
        if (colon == std::string_view::npos) continue;
        const std::string_view key = trim(line.substr(0, colon));
        // Double quotes go first, then single ones: "'x'" within double quotes becomes x, but
        // double quotes inside single ones stay.
        const std::string_view value = strip_all(strip_all(trim(line.substr(colon + 1)), '"'), '\'');
        // An empty value leaves an earlier one in place; otherwise the last line with the same key
        // wins.
        if (value.empty()) continue;
        if (key == "description") description = std::string(value);
        if (key == "name") name = std::string(value);
    }
    return {name, description};
}

std::string slug_from_name(std::string_view name) {
    std::string slug;
    for_each_character(name, [&](char32_t c, std::size_t offset, std::size_t length) {
        if (c >= U'A' && c <= U'Z') {
            slug.push_back(static_cast<char>(c - U'A' + U'a'));
        } else if (c == U'_' || (is_alphanumeric(c) && c != U'\uFFFD')) {
            // Copies the original bytes, so letters outside ASCII keep their case.
            slug.append(name.substr(offset, length));
        } else {
            // One dash per character, and inner runs stay: "a  b" becomes "a--b".
            slug.push_back('-');
        }
        return true;
    });
    const std::size_t first = slug.find_first_not_of('-');
    // Nothing but dashes, or an empty name; `substr` would throw if given `npos` as its start.
    if (first == std::string::npos) return {};
    // "My Skill!" has become "my-skill-": first is 0 and last is 7, so 8 characters remain,
    // "my-skill".
    return slug.substr(first, slug.find_last_not_of('-') - first + 1);
}

} // namespace tovalo::services::external::skill_repositories
