/*
 * Turns the text of a SKILL.md into its name and description, or into nothing at the first rule
 * broken. parse_frontmatter splits the text into lines, finds the two fences and hands the lines
 * between them to a BodyParser, which walks them once with one cursor. The top-level loop, the
 * block reader and the metadata reader share that cursor: each consumes its own lines and leaves
 * the next key line to the loop. A parser serves for one parse, since its result is moved out at
 * the end.
 */
#include "services/skill_registry/frontmatter.hpp"

#include "platform/json/json.hpp"
#include "utils/text/lines.hpp"
#include "utils/text/unicode.hpp"

#include <array>
#include <set>
#include <span>
#include <vector>

namespace tovalo::services::skill_registry::frontmatter {

namespace {

using utils::text::trim;
using utils::text::trim_start;

constexpr std::string_view kFence = "---";
constexpr std::size_t kMaxCompatibilityCharacters = 500;

// The enumerators index kKeys and give the bit positions in seen_, so both lists must keep the
// same order and length.
enum Key : unsigned { Name, Description, License, Compatibility, AllowedTools, Metadata };
constexpr std::array<std::string_view, 6> kKeys = {"name",          "description",   "license",
                                                   "compatibility", "allowed-tools", "metadata"};

std::optional<Key> key_of(std::string_view text) {
    for (unsigned i = 0; i < kKeys.size(); ++i) {
        if (kKeys[i] == text) return static_cast<Key>(i);
    }
    return std::nullopt;
}

// Decodes a whole code point instead of testing one byte, so whitespace outside ASCII counts as
// well. An empty line or an undecodable start gives false.
bool starts_with_whitespace(std::string_view line) {
    if (line.empty()) return false;
    std::size_t length = 0;
    const auto first = utils::text::decode_utf8(line, 0, length);
    return first && utils::text::is_unicode_whitespace(*first);
}

// Lines that a block value or the metadata map may claim.
bool is_indented_or_empty(std::string_view line) { return line.empty() || starts_with_whitespace(line); }

bool is_blank_or_comment(std::string_view line) { return trim(line).empty() || trim_start(line).starts_with('#'); }

// Looks at the first character only: a plain value such as [draft] notes is refused too, and
// passes once it is quoted.
bool starts_flow_collection(std::string_view value) { return value.starts_with('{') || value.starts_with('['); }

bool is_block_indicator(std::string_view value) {
    return value == ">" || value == "|" || value == ">-" || value == ">+" || value == "|-" || value == "|+";
}

bool is_metadata_key(std::string_view key) {
    if (key.empty()) return false;
    for (char c : key) {
        const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' ||
                        c == '-' || c == '_';
        if (!ok) return false;
    }
    return true;
}

class BodyParser {
public:
    explicit BodyParser(std::span<const std::string_view> body) : body_(body) {}

    std::optional<SkillFrontmatter> parse() {
        while (next_ < body_.size()) {
            const std::string_view line = body_[next_++];
            if (is_blank_or_comment(line)) continue;
            // An indented line that no block value or metadata map claimed.
            if (starts_with_whitespace(line)) return std::nullopt;
            // Only the first colon splits the line, so "description: a: b" gives the value "a: b".
            const auto colon = line.find(':');
            if (colon == std::string_view::npos) return std::nullopt;
            const auto key = key_of(trim(line.substr(0, colon)));
            if (!key) return std::nullopt;
            const unsigned bit = 1u << *key;
            // A repeated key is refused, not overwritten. Description has the value 1, so its bit
            // is 2.
            if (seen_ & bit) return std::nullopt;
            seen_ |= bit;
            const std::string_view value = trim(line.substr(colon + 1));

            // Handled before the scalar path because apply refuses this key. An empty value must
            // be followed by indented entries; "{}" is the only inline form.
            if (*key == Metadata) {
                if (value.empty()) {
                    if (!read_metadata_map()) return std::nullopt;
                } else if (value != "{}") {
                    return std::nullopt;
                }
                continue;
            }
            // Stays unset for an empty value or a flow collection, which the check below refuses.
            // So "name:" alone fails, while "name: ''" passes with an empty name.
            std::optional<std::string> text;
            if (is_block_indicator(value)) {
                text = read_block(value.front() == '>');
            } else if (!value.empty() && !starts_flow_collection(value)) {
                text = parse_scalar(value);
            }
            if (!text || !apply(*key, std::move(*text))) return std::nullopt;
        }
        // Blank lines and comments alone are no front matter. One known key is enough, so name and
        // description may both be unset in the result.
        if (seen_ == 0) return std::nullopt;
        return std::move(result_);
    }

private:
    // The lines after a block indicator, all indentation removed. Chomping signs
    // change nothing and indentation indicators are not recognised.
    std::optional<std::string> read_block(bool folded) {
        // The block ends before the first line that is neither empty nor indented. An indented
        // line starting with "#" is text here, not a comment.
        std::vector<std::string_view> lines;
        while (next_ < body_.size() && is_indented_or_empty(body_[next_])) lines.push_back(trim_start(body_[next_++]));
        if (lines.empty()) return std::nullopt;
        std::string text;
        // Folding drops empty lines and joins the rest with one space: "a", "", "b" become "a b".
        if (folded) {
            for (auto line : lines) {
                if (line.empty()) continue;
                if (!text.empty()) text += ' ';
                text += line;
            }
            return text;
        }
        // The literal form keeps inner empty lines, so "a", "", "b" become "a\n\nb"; the trim
        // below takes off the blank ones at both ends.
        for (std::size_t i = 0; i < lines.size(); ++i) {
            if (i > 0) text += '\n';
            text += lines[i];
        }
        return std::string(trim(text));
    }

    // One flat map of scalars, every entry indented exactly like the first.
    // The values are checked and dropped.
    bool read_metadata_map() {
        std::optional<std::string_view> indentation;
        std::set<std::string_view> keys;
        std::size_t entries = 0;
        while (next_ < body_.size() && is_indented_or_empty(body_[next_])) {
            const std::string_view line = body_[next_++];
            // Skipped before the indentation is looked at, so a comment may be indented
            // differently from the entries.
            if (is_blank_or_comment(line)) continue;
            const std::string_view entry = trim_start(line);
            const std::string_view indent = line.substr(0, line.size() - entry.size());
            if (indent.find('\t') != std::string_view::npos) return false;
            if (!indentation) indentation = indent;
            if (*indentation != indent) return false;
            const auto colon = entry.find(':');
            if (colon == std::string_view::npos) return false;
            const std::string_view key = entry.substr(0, colon);
            // insert reports false for a key already present. The set holds views into the
            // content, which outlives this call.
            if (!is_metadata_key(key) || !keys.insert(key).second) return false;
            const std::string_view value = trim(entry.substr(colon + 1));
            if (value.empty() || starts_flow_collection(value) || !parse_scalar(value)) return false;
            ++entries;
        }
        // "metadata:" with no entry below it is refused, unlike "metadata: {}".
        return entries > 0;
    }

    // Name and description are stored as parsed, even when empty. The other values must hold
    // something besides whitespace and are then dropped.
    bool apply(Key key, std::string value) {
        switch (key) {
            case Name: result_.name = std::move(value); return true;
            case Description: result_.description = std::move(value); return true;
            case License:
            case AllowedTools: return !trim(value).empty();
            case Compatibility: {
                const auto trimmed = trim(value);
                return !trimmed.empty() && count_characters(trimmed) <= kMaxCompatibilityCharacters;
            }
            case Metadata: break;
        }
        return false;
    }

    std::span<const std::string_view> body_;
    std::size_t next_ = 0;
    unsigned seen_ = 0;  // one bit per key of kKeys
    SkillFrontmatter result_;
};

} // namespace

// Counts the bytes that do not continue a character (10xxxxxx). "é" is C3 A9: C3 counts, A9 does
// not, giving 1.
std::size_t count_characters(std::string_view text) {
    std::size_t count = 0;
    for (unsigned char c : text) count += (c & 0xC0) != 0x80;
    return count;
}

std::optional<std::string> parse_scalar(std::string_view value) {
    if (value.empty()) return std::string();
    if (value.front() == '\'') {
        // The size check keeps a lone quote from serving as both the opening and the closing one.
        if (value.size() < 2 || value.back() != '\'') return std::nullopt;
        const std::string_view inner = value.substr(1, value.size() - 2);
        std::string out;
        out.reserve(inner.size());
        for (std::size_t i = 0; i < inner.size(); ++i) {
            out += inner[i];
            // Skips the second quote of a pair: it''s becomes it's.
            if (inner[i] == '\'' && i + 1 < inner.size() && inner[i + 1] == '\'') ++i;
        }
        return out;
    }
    if (value.front() == '"') {
        // Exactly one JSON string literal: the strict reader refuses what follows it.
        auto literal = platform::json::parse(value);
        if (!literal || !literal->is_string()) return std::nullopt;
        return literal->get<std::string>();
    }
    return std::string(value);
}

std::optional<SkillFrontmatter> parse_frontmatter(std::string_view content) {
    if (content.starts_with("\xEF\xBB\xBF")) content.remove_prefix(3);
    const auto lines = utils::text::split_lines(content);
    if (lines.size() < 2 || trim(lines[0]) != kFence) return std::nullopt;
    std::size_t closing = 1;
    while (closing < lines.size() && trim(lines[closing]) != kFence) ++closing;
    if (closing == lines.size() || closing == 1) return std::nullopt;
    return BodyParser(std::span(lines).subspan(1, closing - 1)).parse();
}

} // namespace tovalo::services::skill_registry::frontmatter
