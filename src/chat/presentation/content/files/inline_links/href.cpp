/*
 * Turns link destinations and code tokens into app links, or into path text for a code span. Links
 * go one way: web addresses are refused, the location is split from the path, the resolver looks
 * the path up, and the result is encoded into a query. The code-span text is judged by its syntax
 * and takes just the root from the resolver, so it can name a file that does not exist yet.
 * Comparing a label with its destination needs no resolver at all.
 */
#include "chat/presentation/content/files/inline_links/href.hpp"

#include "chat/presentation/content/files/path_resolver/path_syntax.hpp"
#include "platform/encoding/percent.hpp"
#include "utils/text/unicode.hpp"

#include <fmt/format.h>

#include <algorithm>

namespace tovalo::chat::presentation::content::files::inline_links {

using path_resolver::ParsedPathLocation;
using path_resolver::WorkspacePathResolver;

namespace {

bool is_web_address(std::string_view text) { return text.starts_with("http://") || text.starts_with("https://"); }

// Key and value are both encoded, so a "&" or "=" inside a path cannot split the query. The
// separator depends on the query being non-empty, which leaves the first pair without one.
void append_pair(std::string& query, std::string_view key, std::string_view value) {
    if (!query.empty()) query.push_back('&');
    query += platform::encoding::form_urlencode(key);
    query.push_back('=');
    query += platform::encoding::form_urlencode(value);
}

std::string strip_backticks_trimmed(std::string_view text) {
    text = utils::text::trim(text);
    while (!text.empty() && text.front() == '`') text.remove_prefix(1);
    while (!text.empty() && text.back() == '`') text.remove_suffix(1);
    // The second trim removes white space that stood inside the backticks: "` Src/A.cpp `" becomes
    // "src/a.cpp". Lowering touches ASCII letters alone, so the bytes of other UTF-8 characters
    // stay intact.
    std::string out(utils::text::trim(text));
    std::transform(out.begin(), out.end(), out.begin(),
                   [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; });
    return out;
}

std::optional<std::string> resolved_href(std::string_view text, const WorkspacePathResolver& resolver) {
    if (is_web_address(text)) return std::nullopt;
    const ParsedPathLocation location = path_resolver::parse_path_location(text);
    // The path is looked up without its line suffix; the location is handed on separately and
    // returns as query values.
    const auto resolved = resolver.resolve_path(location.path, true);
    if (!resolved) return std::nullopt;
    return build_exact_link_href(*resolved, location);
}

} // namespace

std::string build_exact_link_href(const std::pair<std::string, bool>& resolved, const ParsedPathLocation& location) {
    std::string query;
    append_pair(query, "path", resolved.first);
    if (resolved.second) return fmt::format("{}?{}", "zel-dir://open", query);
    const std::pair<std::string_view, const std::optional<std::uint32_t>*> numbers[] = {
        {"line", &location.line},
        {"column", &location.column},
        {"endLine", &location.end_line},
        {"endColumn", &location.end_column},
    };
    for (const auto& [key, value] : numbers) {
        if (*value) append_pair(query, key, std::to_string(**value));
    }
    return fmt::format("{}?{}", "zel-file://open", query);
}

std::optional<std::string> build_workspace_link_href(std::string_view destination,
                                                     const WorkspacePathResolver& resolver) {
    return resolved_href(destination, resolver);
}

std::optional<std::string> rewrite_existing_path_token(std::string_view token, const WorkspacePathResolver& resolver) {
    const auto href = resolved_href(token, resolver);
    if (!href) return std::nullopt;
    return fmt::format("[{}]({})", token, *href);
}

std::optional<std::string> proposed_workspace_file_code(std::string_view destination,
                                                        const WorkspacePathResolver& resolver) {
    if (is_web_address(destination)) return std::nullopt;
    const ParsedPathLocation location = path_resolver::parse_path_location(destination);
    std::string_view trimmed = utils::text::trim(location.path);
    const auto is_quote = [](char c) { return c == '"' || c == '\'' || c == '`'; };
    while (!trimmed.empty() && is_quote(trimmed.front())) trimmed.remove_prefix(1);
    while (!trimmed.empty() && is_quote(trimmed.back())) trimmed.remove_suffix(1);
    if (trimmed.empty()) return std::nullopt;
    // This copy serves the checks below; the returned path is built afresh from location.path.
    std::string text(trimmed);
    std::replace(text.begin(), text.end(), '\\', '/');
    while (text.starts_with("./")) text.erase(0, 2);
    if (text.find("=>") != std::string::npos || text.starts_with('(') ||
        path_resolver::looks_like_web_or_search_token(text)) {
        return std::nullopt;
    }
    const auto dot = text.rfind('.');
    // Counts the bytes after the last dot: "src/new.rs" has 10 bytes and its dot at index 7, so 10
    // - 7 - 1 = 2. A name ending in a dot gives 0 and passes only as a special basename.
    const std::size_t extension = dot == std::string::npos ? 0 : text.size() - dot - 1;
    const bool file_like = (dot != std::string::npos && extension >= 1 && extension <= 12) ||
                           path_resolver::is_special_basename(text);
    if (!file_like) return std::nullopt;

    std::string path = path_resolver::normalize_diff_path(location.path, resolver.root());
    // A path still absolute or starting with "../" after normalising lies outside the root, and an
    // empty one leaves nothing to show.
    if (path.empty() || path.starts_with('/') || path.starts_with("../")) return std::nullopt;
    if (location.line) {
        path += fmt::format(":{}", *location.line);
        if (location.column) path += fmt::format(":{}", *location.column);
    }
    return path;
}

bool markdown_label_identifies_link_destination(std::string_view label, std::string_view destination) {
    // Without this check a blank label would equal the empty base name of a destination such as
    // "src/".
    if (utils::text::trim(label).empty()) return false;
    const ParsedPathLocation location = path_resolver::parse_path_location(destination);
    const std::string normalized_label = strip_backticks_trimmed(label);
    if (normalized_label == strip_backticks_trimmed(location.path)) return true;
    // Both separators count, so Windows paths have a base name too. For the path "src/Href.cpp"
    // the base is "Href.cpp", and the label "`href.cpp`" matches it after both are stripped and
    // lowered.
    const auto separator = location.path.find_last_of("/\\");
    const std::string_view base =
        separator == std::string::npos ? std::string_view(location.path) : std::string_view(location.path).substr(separator + 1);
    return normalized_label == strip_backticks_trimmed(base);
}

} // namespace tovalo::chat::presentation::content::files::inline_links
