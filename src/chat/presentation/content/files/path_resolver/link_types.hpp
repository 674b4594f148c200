// A path token split into the path and the place in the file it points at.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace tovalo::chat::presentation::content::files::path_resolver {

struct ParsedPathLocation {
    std::string path;  // the token without its location suffix
    std::optional<std::uint32_t> line;
    std::optional<std::uint32_t> column;
    std::optional<std::uint32_t> end_line;
    std::optional<std::uint32_t> end_column;

    bool operator==(const ParsedPathLocation&) const = default;
};

} // namespace tovalo::chat::presentation::content::files::path_resolver
