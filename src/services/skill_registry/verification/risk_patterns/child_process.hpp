// Detectors for JavaScript and TypeScript code that runs a child process
// through `child_process` exec: directly, through a local name bound to the
// module or to its `exec` function, or through a plain `exec(...)` call.
// Pure text matching over one file's text; offsets are byte offsets.
#pragma once

#include "services/skill_registry/verification/risk_patterns/regex.hpp"

#include <cstddef>
#include <functional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace tovalo::services::skill_registry::verification::risk_patterns::child_process {

// Whitespace, block comments and line comments, zero or more / one or more
// (a line comment ends at CR LF, CR, LF, U+2028, U+2029 or the end of the text).
inline constexpr std::string_view kOptionalTrivia =
    R"re((?:\s|/\*[\s\S]*?\*/|//[^\r\n\u{2028}\u{2029}]*(?:\r\n|[\r\n\u{2028}\u{2029}]|$))*)re";
inline constexpr std::string_view kRequiredTrivia =
    R"re((?:\s|/\*[\s\S]*?\*/|//[^\r\n\u{2028}\u{2029}]*(?:\r\n|[\r\n\u{2028}\u{2029}]|$))+)re";

// `exec` called on the module itself, on `child_process`, or on Java's runtime.
bool contains_direct_child_process_exec(std::string_view text);

// The text binds the module (namespace aliases) or its `exec` (exec aliases)
// to a local name and somewhere calls that name's exec as a bare call; the
// call may come before the binding.
bool contains_aliased_child_process_exec(std::string_view text);

// A call of a plain `exec`: neither a member call nor the tail of a longer name.
bool contains_bare_exec_call(std::string_view text);

// Whether the call that starts at `offset` is bare: not preceded by an ASCII
// identifier character or `$`, nor by `.` or `?.` and then only trivia.
bool call_target_is_bare(std::string_view text, std::size_t offset);

// Whether the identifier `alias` followed by `suffix`, trivia and `(` occurs
// as a bare call. Calls are taken left to right without overlap, as one
// search for any name in call position: a call hidden in the comments of an
// earlier call's trivia is not seen.
bool aliased_call_is_bare(std::string_view text, std::string_view alias, std::string_view suffix);

// The same for several aliases at once, in one pass over the text.
bool any_aliased_call_is_bare(std::string_view text, const std::set<std::string, std::less<>>& aliases,
                              std::string_view suffix);

// A built child-process pattern: multi-line, case-sensitive.
Regex compile_alias_pattern(std::string pattern);

// The three patterns that capture a local name for `exec`, the four that
// capture one for the module, and the three direct calls; built once.
const std::vector<Regex>& exec_alias_patterns();
const std::vector<Regex>& namespace_alias_patterns();
const std::vector<Regex>& direct_child_process_exec_patterns();

// `.` or `?.` then trivia up to the end of the searched text.
const Regex& member_access_pattern();

} // namespace tovalo::services::skill_registry::verification::risk_patterns::child_process
