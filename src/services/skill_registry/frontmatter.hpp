// The front matter of a SKILL.md: a strict subset of YAML between two "---"
// lines. Six known keys, each at most once; plain, single-quoted and JSON
// double-quoted scalars; folded (">") and literal ("|") blocks; one flat map of
// scalars under "metadata". Anything outside the subset makes the whole front
// matter invalid, so a file that another YAML reader could read differently is
// refused instead of guessed at.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace tovalo::services::skill_registry::frontmatter {

// The two values the registry keeps; the other keys are checked and dropped.
struct SkillFrontmatter {
    std::optional<std::string> name;
    std::optional<std::string> description;

    bool operator==(const SkillFrontmatter&) const = default;
};

// The front matter of a whole SKILL.md (UTF-8; a leading byte order mark and
// CRLF line ends are accepted), or nothing when there is none or it breaks any
// rule. Never says why: callers word the failure.
std::optional<SkillFrontmatter> parse_frontmatter(std::string_view content);

// One value text, already trimmed: a single-quoted form ('' for a quote), one
// JSON string literal, or a plain text taken as it is ("#" included). Nothing
// when a quoted form is malformed.
std::optional<std::string> parse_scalar(std::string_view value);

// Unicode scalar values in valid UTF-8 text.
std::size_t count_characters(std::string_view text);

} // namespace tovalo::services::skill_registry::frontmatter
