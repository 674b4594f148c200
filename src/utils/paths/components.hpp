// Component-wise path comparison. std::filesystem compares "a/" and "a" as
// different paths (the trailing empty element); the rules of the program
// compare paths component by component, ignoring repeated separators, a
// trailing separator and interior "." components, so they live here.
#pragma once

#include "error/app_error.hpp"
#include "platform/fs/nul_path.hpp"

#include <compare>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace tovalo::utils::paths {

struct PathComponent {
    enum class Kind { Root, CurDir, ParentDir, Normal };
    Kind kind;
    std::string name; // the bytes of a Normal component, empty otherwise

    bool operator==(const PathComponent&) const = default;
    std::strong_ordering operator<=>(const PathComponent& other) const;
};

// The components of `p`: an optional root, "." only at the very start of a
// relative path, "..", and the names; empty segments and other "." dropped.
std::vector<PathComponent> path_components(const std::filesystem::path& p);

// Path order: component by component, names by their bytes; a path that is a
// leading part of another sorts first.
std::strong_ordering compare_paths(const std::filesystem::path& a, const std::filesystem::path& b);
bool paths_equal(const std::filesystem::path& a, const std::filesystem::path& b);
struct PathLess {
    bool operator()(const std::filesystem::path& a, const std::filesystem::path& b) const {
        return compare_paths(a, b) < 0;
    }
};

// True when the components of `base` are a leading part of those of `p`.
bool path_starts_with(const std::filesystem::path& p, const std::filesystem::path& base);

// `p` with the components of `base` removed from its front, or none when `p`
// does not start with `base`. The rest is empty when the two are equal.
std::optional<std::filesystem::path> strip_path_prefix(const std::filesystem::path& p,
                                                       const std::filesystem::path& base);

// The path rebuilt from components (used after stripping).
std::filesystem::path path_from_components(const std::vector<PathComponent>& components);

bool has_parent_dir_component(const std::filesystem::path& p);

// The NUL-byte check and its error, from the file layer below.
using platform::fs::contains_nul;
using platform::fs::nul_in_path_error;

} // namespace tovalo::utils::paths
