// The files a shell command reads (cat, bat, nl, sed, head, less, tail) and
// the line range that "sed -n" prints.
#pragma once

#include "chat/presentation/content/files/path_resolver/display_path.hpp"
#include "chat/presentation/content/files/path_resolver/link_types.hpp"
#include "chat/presentation/models/blocks/file_reference.hpp"

#include <cstdint>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

namespace tovalo::chat::presentation::content::files::file_refs {

// "sed -n '10,20p'" gives (10, 20), "sed -n 7p" (7, 7); none when a number
// does not fit 32 bits or the range runs backwards.
std::optional<std::pair<std::uint32_t, std::uint32_t>> read_line_range(std::string_view command);

// The path-like arguments of the reading commands, each path once, in order.
std::vector<path_resolver::ParsedPathLocation> command_file_read_locations(std::string_view command);

// Those arguments as references: existing files of the workspace when it has
// a usable resolver, else their lexical form. The first one gets the printed
// line range.
std::vector<models::blocks::ChatPresentationFileReference> command_file_read_references(
    std::string_view command, const path_resolver::DisplayPathRoots& workspace);

} // namespace tovalo::chat::presentation::content::files::file_refs
