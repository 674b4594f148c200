/*
 * Copies a skill folder tree entry by entry, sending links through copy_link, which admits only
 * those that resolve to a regular file inside the skill's root. The recursion passes that root on
 * unchanged, and errors come back as text, leaving whatever was copied so far for the caller to
 * remove.
 */
#include "services/skill_registry/verified_cache/sync/copy.hpp"

#include "platform/text/utf8.hpp"
#include "services/skill_registry/paths.hpp"

#include <fmt/format.h>

#include <system_error>

namespace tovalo::services::skill_registry::verified_cache::sync::copy {

namespace fs = std::filesystem;

namespace {

std::string shown(const fs::path& path) { return platform::text::from_utf8_lossy(path.native()); }

std::expected<void, std::string> copy_link(const fs::path& link, const fs::path& to, const fs::path& root) {
    std::error_code ec;
    // Follows the whole chain of links and fails on a dangling one. As the result is canonical,
    // `root` must be canonical too for the comparison below to hold.
    const fs::path target = fs::canonical(link, ec);
    if (ec) return std::unexpected(fmt::format("failed to resolve symlink {}: {}", shown(link), ec.message()));
    if (!paths::lies_under(target, root))
        return std::unexpected(fmt::format("refusing symlink outside skill root: {}", shown(link)));
    if (!fs::is_regular_file(target, ec))
        return std::unexpected(fmt::format("nested directory symlink is unsupported: {}", shown(link)));
    // Through the link, so the snapshot holds a plain file with the content verified.
    fs::copy_file(link, to, ec);
    if (ec) return std::unexpected(fmt::format("failed to copy symlink target: {}", ec.message()));
    return {};
}

} // namespace

// `root` stays the top folder at every depth, so with root /s a link /s/a/x to /s/b/f.txt is
// accepted although it leaves /s/a.
std::expected<void, std::string> copy_dir_recursive(const fs::path& source, const fs::path& destination,
                                                    const fs::path& root) {
    std::error_code ec;
    fs::directory_iterator it(source, ec);
    if (ec) return std::unexpected(fmt::format("failed to read {}: {}", shown(source), ec.message()));
    for (const fs::directory_iterator end; it != end; it.increment(ec)) {
        if (ec) break;
        const fs::path from = it->path();
        const fs::path to = destination / from.filename();
        // Looks at the entry itself without following it; otherwise a link to a file would pass as
        // a plain file and skip the root check in copy_link.
        const fs::file_status status = it->symlink_status(ec);
        if (ec) return std::unexpected(fmt::format("failed to read entry in {}: {}", shown(source), ec.message()));
        if (fs::is_symlink(status)) {
            if (auto copied = copy_link(from, to, root); !copied) return copied;
        } else if (fs::is_directory(status)) {
            fs::create_directories(to, ec);
            if (ec) return std::unexpected(fmt::format("failed to create dir: {}", ec.message()));
            if (auto copied = copy_dir_recursive(from, to, root); !copied) return copied;
        } else if (fs::is_regular_file(status)) {
            // Without an overwrite option an existing file is an error, so the destination should
            // start out empty.
            fs::copy_file(from, to, ec);
            if (ec) return std::unexpected(fmt::format("failed to copy file: {}", ec.message()));
        }
    }
    // A failed increment turns the iterator into the end iterator, so the loop stops as if the
    // folder were finished; this check tells the two apart.
    if (ec) return std::unexpected(fmt::format("failed to read entry in {}: {}", shown(source), ec.message()));
    return {};
}

} // namespace tovalo::services::skill_registry::verified_cache::sync::copy
