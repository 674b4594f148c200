/*
 * Splits a path's text into components and builds ordering, equality, prefix tests and stripping
 * on that list. Two spellings with the same list, such as a//b/ and a/./b, are therefore equal in
 * all of them. Only the text is looked at: links are not followed and ".." is kept rather than
 * resolved, so a/../b and b differ. strip_path_prefix turns what is left of a list back into a
 * path through path_from_components.
 */
#include "utils/paths/components.hpp"

#include <algorithm>
#include <string_view>

namespace tovalo::utils::paths {

std::strong_ordering PathComponent::operator<=>(const PathComponent& other) const {
    // Kinds rank in their declared order before any name is looked at, so ".." sorts before a name
    // such as "!a" whatever its bytes.
    if (kind != other.kind) return kind <=> other.kind;
    // Byte order, unsigned, independent of the signedness of char.
    const int c = std::string_view(name).compare(other.name);
    return c < 0 ? std::strong_ordering::less : (c > 0 ? std::strong_ordering::greater : std::strong_ordering::equal);
}

std::vector<PathComponent> path_components(const std::filesystem::path& p) {
    const std::string& s = p.native();
    std::vector<PathComponent> out;
    // One allocation: a path's components are asked for on every check of it.
    out.reserve(static_cast<std::size_t>(std::count(s.begin(), s.end(), '/')) + 1);
    std::size_t i = 0;
    if (!s.empty() && s[0] == '/') {
        out.push_back({PathComponent::Kind::Root, {}});
        while (i < s.size() && s[i] == '/') ++i;
    }
    bool first = true;
    while (i < s.size()) {
        std::size_t j = s.find('/', i);
        if (j == std::string::npos) j = s.size();
        const std::string_view seg(s.data() + i, j - i);
        if (seg.empty()) {
            // repeated separator
        } else if (seg == ".") {
            // Kept only as the first segment of a relative path: ./a gives CurDir, a, while /./a
            // gives Root, a, because the root is already in the list.
            if (first && out.empty()) out.push_back({PathComponent::Kind::CurDir, {}});
        } else if (seg == "..") {
            out.push_back({PathComponent::Kind::ParentDir, {}});
        } else {
            out.push_back({PathComponent::Kind::Normal, std::string(seg)});
        }
        first = false;
        // After the last segment this is one past the size, which still ends the loop.
        i = j + 1;
    }
    return out;
}

std::strong_ordering compare_paths(const std::filesystem::path& a, const std::filesystem::path& b) {
    const auto ca = path_components(a);
    const auto cb = path_components(b);
    return std::lexicographical_compare_three_way(ca.begin(), ca.end(), cb.begin(), cb.end());
}

bool paths_equal(const std::filesystem::path& a, const std::filesystem::path& b) {
    return path_components(a) == path_components(b);
}

bool path_starts_with(const std::filesystem::path& p, const std::filesystem::path& base) {
    const auto cp = path_components(p);
    const auto cb = path_components(base);
    // The size test must come first, because std::equal reads as many elements of cp as cb has.
    // Whole names are compared, so /ab does not start with /a; an empty base is a leading part of
    // every path.
    return cb.size() <= cp.size() && std::equal(cb.begin(), cb.end(), cp.begin());
}

std::filesystem::path path_from_components(const std::vector<PathComponent>& components) {
    std::string out;
    for (const auto& c : components) {
        switch (c.kind) {
        // The root brings its own slash, so it skips the one added below: Root, a, b builds
        // "/a/b/", which then loses its last slash.
        case PathComponent::Kind::Root: out = "/"; continue;
        case PathComponent::Kind::CurDir: out += "."; break;
        case PathComponent::Kind::ParentDir: out += ".."; break;
        case PathComponent::Kind::Normal: out += c.name; break;
        }
        out += '/';
    }
    // The length test keeps a lone "/" whole.
    if (out.size() > 1 && out.back() == '/') out.pop_back();
    return std::filesystem::path(std::move(out));
}

std::optional<std::filesystem::path> strip_path_prefix(const std::filesystem::path& p,
                                                       const std::filesystem::path& base) {
    const auto cp = path_components(p);
    const auto cb = path_components(base);
    if (cb.size() > cp.size() || !std::equal(cb.begin(), cb.end(), cp.begin())) return std::nullopt;
    return path_from_components(std::vector<PathComponent>(cp.begin() + static_cast<std::ptrdiff_t>(cb.size()), cp.end()));
}

bool has_parent_dir_component(const std::filesystem::path& p) {
    const auto cs = path_components(p);
    return std::any_of(cs.begin(), cs.end(), [](const PathComponent& c) { return c.kind == PathComponent::Kind::ParentDir; });
}

} // namespace tovalo::utils::paths
