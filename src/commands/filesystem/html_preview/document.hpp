// The folder a previewed HTML document may read from, and the check every
// path it (or a remote reader) names must pass. A page in the preview frame
// runs scripts, so this is the one guard between it and the user's files.
#pragma once

#include "error/app_error.hpp"

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace tovalo::commands::filesystem::html_preview::document {

// True when the file name has an extension "html" or "htm" (any ASCII case);
// a hidden name such as ".html" has no extension.
bool is_html_file(const std::filesystem::path& path);

class HtmlDocument {
public:
    // `entry`: the resolved entry path (not necessarily canonical). The root is
    // the project when it holds the entry and neither is nor holds the home
    // folder; otherwise the entry's own folder. Blocking.
    static Result<HtmlDocument> open(const std::filesystem::path& entry, std::string_view project_directory,
                                     const std::optional<std::filesystem::path>& home);
    // The same for an entry already resolved (a phone's one resolution, or
    // open's own): `canonical_entry` the canonical file (`regular` by its
    // metadata) in the canonical `project` (none: the entry's folder is the
    // root), neither resolved again. No file system access but for `home`.
    static Result<HtmlDocument> admitted(std::filesystem::path canonical_entry, bool regular,
                                         const std::optional<std::filesystem::path>& project,
                                         const std::optional<std::filesystem::path>& home);

    const std::filesystem::path& root() const { return root_; }
    const std::filesystem::path& entry() const { return entry_; }
    // Set when the root is "/" or holds the home folder: only the entry may be read.
    bool isolated() const { return isolated_; }

    // The entry relative to the root, components joined with "/".
    std::string entry_path() const;

    // The canonical path of a file below the root that the document may read.
    // Blocking.
    Result<std::filesystem::path> resolve_resource(std::string_view path) const;
    // The rules of a resource's text alone: no ":", "\\", NUL, leading "/" or
    // ".." segment ("Resource is outside the document folder"); its segments
    // joined onto the root, "." and empty ones dropped. No file system access.
    Result<std::filesystem::path> resource_path(std::string_view path) const;
    // Whether the document may read the canonical file inside its root: the
    // entry, or one it shares ("The document cannot read this file").
    Result<void> admits(const std::filesystem::path& canonical) const;

    // Whether a canonical path inside the root (other than the entry) may be
    // read: not through a hidden name off the chain of folders to the entry.
    bool shares(const std::filesystem::path& canonical) const;

    bool operator==(const HtmlDocument&) const = default;

private:
    HtmlDocument(std::filesystem::path root, std::filesystem::path entry, bool isolated)
        : root_(std::move(root)), entry_(std::move(entry)), isolated_(isolated) {}

    std::filesystem::path root_;
    std::filesystem::path entry_;
    bool isolated_ = false;
};

} // namespace tovalo::commands::filesystem::html_preview::document
