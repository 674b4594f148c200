/*
 * Turns a shell command into references to the files it reads. command_file_read_locations picks
 * path-like arguments and drops repeats, command_file_read_references looks each one up or takes
 * its lexical form, and read_line_range supplies the lines that go on the first reference. The
 * range is found by a pattern search over the command text, separately from the arguments.
 */
#include "chat/presentation/content/files/file_refs/command_reader.hpp"

#include "chat/presentation/content/files/file_refs/reference_collection.hpp"
#include "chat/presentation/content/files/path_resolver/path_syntax.hpp"
#include "chat/presentation/content/files/path_resolver/workspace_path_resolver.hpp"
#include "chat/presentation/syntax/shell/embedded_ranges/embedded_ranges.hpp"
#include "platform/regex/regex.hpp"
#include "utils/text/unicode.hpp"

#include <algorithm>
#include <charconv>
#include <string>
#include <unordered_set>

namespace tovalo::chat::presentation::content::files::file_refs {

using models::blocks::ChatPresentationFileReference;
using platform::regex::Regex;

namespace {

// Not anchored, so the sed call may stand anywhere in the command, for example after a pipe. Each
// quote is optional on its own.
const Regex& read_range_pattern() {
    static const Regex pattern = Regex::expect(R"(sed\s+-n\s+['\"]?(\d+)\s*,\s*(\d+)p['\"]?)", "valid read range regex");
    return pattern;
}

const Regex& read_single_line_pattern() {
    static const Regex pattern = Regex::expect(R"(sed\s+-n\s+['\"]?(\d+)p['\"]?)", "valid single line regex");
    return pattern;
}

// Decimal, one optional "+", ASCII digits only (the pattern's \d also takes
// other scripts' digits, which do not count), within 32 bits.
std::optional<std::uint32_t> parse_u32(std::optional<std::string_view> text) {
    if (!text) return std::nullopt;
    std::string_view digits = *text;
    // std::from_chars accepts no plus sign, so it is removed here; "+" alone is then empty and
    // gives none.
    if (digits.starts_with('+')) digits.remove_prefix(1);
    if (digits.empty() || !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) {
        return std::nullopt;
    }
    std::uint32_t value = 0;
    const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    // A number too large for the type fails here: 4294967295 passes, 4294967296 gives none.
    if (error != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
    return value;
}

} // namespace

std::optional<std::pair<std::uint32_t, std::uint32_t>> read_line_range(std::string_view command) {
    // A match of the range form settles the result. For "20,10p" the function returns none at once
    // and does not go on to the single-line form.
    if (const auto range = read_range_pattern().find(command)) {
        const auto first = parse_u32(range->group(1));
        const auto last = parse_u32(range->group(2));
        if (!first || !last || *last < *first) return std::nullopt;
        return std::pair{*first, *last};
    }
    if (const auto single = read_single_line_pattern().find(command)) {
        if (const auto line = parse_u32(single->group(1))) return std::pair{*line, *line};
    }
    return std::nullopt;
}

std::vector<path_resolver::ParsedPathLocation> command_file_read_locations(std::string_view command) {
    std::vector<path_resolver::ParsedPathLocation> locations;
    std::unordered_set<std::string> taken;
    for (const std::string& argument :
         syntax::shell::embedded_ranges::shell_file_reader_arguments(utils::text::trim(command))) {
        auto location = path_resolver::parse_path_location(argument);
        // The path test comes first, so a rejected argument never enters the set. When two
        // arguments parse to the same path, the first one's location stays and the later one's is
        // dropped.
        if (!path_resolver::looks_like_tracked_path(location.path) || !taken.insert(location.path).second) continue;
        locations.push_back(std::move(location));
    }
    return locations;
}

std::vector<ChatPresentationFileReference> command_file_read_references(
    std::string_view command, const path_resolver::DisplayPathRoots& workspace) {
    const auto resolver = path_resolver::WorkspacePathResolver::from_project_directory(workspace.project_root,
                                                                                       workspace.home);
    std::vector<ChatPresentationFileReference> references;
    for (const auto& location : command_file_read_locations(command)) {
        // With a resolver, an argument that names no existing file yields nothing; without one,
        // the path's form alone decides.
        std::optional<ChatPresentationFileReference> reference =
            resolver ? resolved_file_reference(*resolver, location, workspace)
                     : canonical_file_reference(location, workspace);
        if (reference) references.push_back(std::move(*reference));
    }
    // The emptiness test guards front(). The range replaces both line numbers that the argument
    // itself may have carried, while its column fields stay as they were.
    if (const auto range = read_line_range(command); range && !references.empty()) {
        references.front().line_number = range->first;
        references.front().end_line_number = range->second;
    }
    return references;
}

} // namespace tovalo::chat::presentation::content::files::file_refs
