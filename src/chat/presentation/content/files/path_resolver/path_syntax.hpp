// The lexical rules for tokens of agent text that may be file paths: location
// suffixes, web addresses and search operators, well-known file names. No
// file-system access.
#pragma once

#include "chat/presentation/content/files/path_resolver/link_types.hpp"

#include <optional>
#include <string>
#include <string_view>

namespace tovalo::chat::presentation::content::files::path_resolver {

// Trimmed, "\" read as "/", trailing "/" removed ("/" itself becomes empty).
std::string normalize_project_root(std::string_view text);

// One form for a path taken from a diff, a link or tool output: without a
// "#L" fragment, a ":line:column" suffix, "file://", the root prefix, leading
// "./" and trailing "/". Empty when nothing is left (the root itself, "12:30").
std::string normalize_diff_path(std::string_view path, const std::optional<std::string>& root);

// Splits off "#L10C5", "#L10:5", ":12" or ":12:5" (numbers above zero);
// quotes and backticks around the token dropped. Never sets the end fields.
ParsedPathLocation parse_path_location(std::string_view token);

// README, Makefile, Dockerfile and the other extension-less names (any case).
bool is_special_basename(std::string_view path);

// A URL, a search operator, a "www." name or a domain (with a path, or with
// two dots, or one dot before a common top-level domain).
bool looks_like_web_or_search_token(std::string_view token);

// Plausibly a workspace path: has a "/", a short extension or a well-known
// name, and is no web token, arrow or parenthesised remark.
bool looks_like_tracked_path(std::string_view token);

} // namespace tovalo::chat::presentation::content::files::path_resolver
