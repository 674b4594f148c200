/*
 * Decides by text alone, without touching the disk, which catalog paths and file names are the
 * store's own, and makes new ones. The two checks differ in strictness: a catalog path may have a
 * free stem, while a managed name must have the form that new_relative_path produces.
 */
#include "agents/codex/command_output/storage/paths.hpp"

#include "utils/ids/uuid.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>

namespace tovalo::agents::codex::command_output::storage::paths {

namespace {

// The extension of a plain file name as std::filesystem sees it: after the
// last dot, unless that dot starts the name.
std::string_view output_path_extension(std::string_view name) {
    // "a.b.output" gives "output", while ".output" and "name" give nothing and so fail both checks
    // below.
    const auto dot = name.rfind('.');
    if (dot == std::string_view::npos || dot == 0) return {};
    return name.substr(dot + 1);
}

bool output_path_plain_component(std::string_view part) { return !part.empty() && part != "." && part != ".."; }

} // namespace

bool is_valid_relative_path(std::string_view relative_path) {
    if (relative_path.empty() || relative_path.front() == '/') return false;
    const auto slash = relative_path.find('/');
    if (slash == std::string_view::npos) return false;
    const auto directory = relative_path.substr(0, slash);
    // Split at the first slash, so "codex-command-outputs/../x.output" leaves "../x.output" as the
    // name and the second slash rules it out.
    const auto name = relative_path.substr(slash + 1);
    // A second slash is a third component, or a trailing empty one.
    if (name.find('/') != std::string_view::npos) return false;
    if (!output_path_plain_component(directory) || !output_path_plain_component(name)) return false;
    return directory == kCommandOutputDirectory && output_path_extension(name) == kCommandOutputExtension;
}

bool is_managed_output_file_name(std::string_view file_name) {
    if (output_path_extension(file_name) != kCommandOutputExtension) return false;
    // The extension check guarantees the dot and six letters being cut off, so the subtraction
    // cannot wrap; a 39-character name leaves 32.
    const auto stem = file_name.substr(0, file_name.size() - kCommandOutputExtension.size() - 1);
    // The cast is needed because isxdigit is undefined for negative char values, which bytes above
    // 127 can be.
    return stem.size() == 32 &&
           std::ranges::all_of(stem, [](char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; });
}

std::string new_relative_path() {
    std::string simple = utils::ids::new_v4_uuid();
    // Dropping the 4 hyphens from the 36 characters leaves the 32 digits that
    // is_managed_output_file_name asks for.
    std::erase(simple, '-');
    return fmt::format("{}/{}.{}", kCommandOutputDirectory, simple, kCommandOutputExtension);
}

} // namespace tovalo::agents::codex::command_output::storage::paths
