/*
 * Puts a verified skill into the cache in two steps that the caller runs in order.
 * stage_verified_skill copies the source into a uniquely named sibling of the target and has
 * check_snapshot compare hashes; replace_verified_skill then moves that folder into place through
 * swap_in. Staging and backup folders share the target's parent, so the swap needs only renames
 * within one folder. Renames go through the FileLayer, and a failure in either step removes the
 * staging folder and returns the reason as text.
 */
#include "services/skill_registry/verified_cache/sync/replacement.hpp"

#include "platform/log/log.hpp"
#include "platform/text/utf8.hpp"
#include "services/skill_registry/source_scan/directory_hash.hpp"
#include "services/skill_registry/verified_cache/sync/copy.hpp"
#include "utils/ids/uuid.hpp"

#include <fmt/format.h>

namespace tovalo::services::skill_registry::verified_cache::sync::replacement {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kLogTarget = "services::skill_registry::verified_cache";

std::string shown(const fs::path& path) { return platform::text::from_utf8_lossy(path.native()); }

// Reports failure through the returned code instead of throwing; an empty code tests false, which
// callers read as success.
std::error_code system_rename(const fs::path& from, const fs::path& to) {
    std::error_code ec;
    fs::rename(from, to, ec);
    return ec;
}

// Fills `staged` and accepts it only if it and the source both still hash to the verified value.
// `staged` must already exist; the caller removes it on failure.
std::expected<void, std::string> check_snapshot(const fs::path& source, const fs::path& staged,
                                                const VerificationResult& verification, const FileLayer& files) {
    std::error_code ec;
    const fs::path canonical_source = fs::canonical(source, ec);
    if (ec) return std::unexpected(fmt::format("failed to resolve source dir: {}", ec.message()));
    if (!fs::is_directory(canonical_source, ec)) return std::unexpected("skill source does not resolve to a directory");
    if (!fs::is_directory(staged, ec))
        return std::unexpected(fmt::format("skill snapshot target is not a directory: {}", shown(staged)));
    // Copies from the path as given, but links are judged against the canonical root, since
    // copy_link resolves their targets to canonical paths.
    if (auto copied = copy::copy_dir_recursive(source, staged, canonical_source); !copied) return copied;
    if (files.after_snapshot_copy) files.after_snapshot_copy();
    if (!verification.source_hash) return std::unexpected("verified skill is missing its source hash");
    const auto staged_hash = source_scan::hash_skill_directory(staged);
    if (!staged_hash) return std::unexpected("failed to hash copied skill");
    // Catches a source that changed between verification and copy: the snapshot then holds content
    // that was not verified.
    if (*staged_hash != *verification.source_hash)
        return std::unexpected("staged skill hash differs from verified source; source changed during sync");
    // Catches a change made after the copy: the snapshot still matches, yet the source has moved
    // on, so the install is refused.
    const auto source_hash = source_scan::hash_skill_directory(source);
    if (!source_hash) return std::unexpected("failed to revalidate skill source after snapshot copy");
    if (*source_hash != *verification.source_hash)
        return std::unexpected("skill source changed after verification; refusing cache replacement");
    return {};
}

// A missing target needs one rename. An existing folder is first moved to a backup, because a
// folder that is not empty cannot be renamed over. Between the two renames nothing exists at
// `target`, so no one else may use the cache meanwhile.
std::expected<void, std::string> swap_in(const fs::path& staged, const fs::path& target, const FileLayer& files) {
    std::error_code ec;
    const fs::file_status status = fs::symlink_status(target, ec);
    // Tested before `ec`, as a missing path can set the error code as well and is the normal case
    // for a first install.
    if (status.type() == fs::file_type::not_found) {
        if (auto failed = files.rename(staged, target))
            return std::unexpected(
                fmt::format("failed to install verified skill snapshot at {}: {}", shown(target), failed.message()));
        return {};
    }
    if (ec) return std::unexpected(fmt::format("failed to inspect verified cache target {}: {}", shown(target), ec.message()));
    // The status was taken without following links, so a link to a folder is refused here too.
    if (!fs::is_directory(status))
        return std::unexpected(fmt::format("refusing to replace non-directory verified cache target: {}", shown(target)));
    const auto backup = unique_cache_sibling(target, "backup");
    if (!backup) return std::unexpected(backup.error());
    if (auto failed = files.rename(target, *backup))
        return std::unexpected(
            fmt::format("failed to preserve existing verified cache target {}: {}", shown(target), failed.message()));
    if (auto failed = files.rename(staged, target)) {
        const std::string message =
            fmt::format("failed to replace verified cache target {}: {}", shown(target), failed.message());
        // Puts the old copy back. If that fails as well, the backup is left where it is and the
        // message names its path, as it is then the only copy of the previous contents.
        if (auto restore_failed = files.rename(*backup, target))
            return std::unexpected(fmt::format("{}; failed to restore the previous entry: {}; previous contents remain "
                                               "recoverable at {}",
                                               message, restore_failed.message(), shown(*backup)));
        return std::unexpected(fmt::format("{}; restored the previous verified cache entry", message));
    }
    // The new copy is already in place, so a backup that cannot be deleted is only logged and the
    // install still counts as a success.
    fs::remove_all(*backup, ec);
    if (ec)
        LOG_WARN(kLogTarget, "installed verified skill at '{}' but failed to clean backup '{}': {}", shown(target),
                 shown(*backup), ec.message());
    return {};
}

} // namespace

const FileLayer& system_file_layer() {
    // The hook is left empty, and check_snapshot tests it before calling.
    static const FileLayer layer{system_rename, {}};
    return layer;
}

// For /c/skills/pdf and "staging" the result is /c/skills/.pdf.staging-{uuid}. Only the path is
// built; nothing is created. A bare name without a parent and a path ending in a separator are
// refused.
std::expected<fs::path, std::string> unique_cache_sibling(const fs::path& target, std::string_view label) {
    if (!target.has_parent_path() || target.parent_path().empty())
        return std::unexpected(fmt::format("verified cache target has no parent: {}", shown(target)));
    const std::string name = target.filename().native();
    if (name.empty() || !platform::text::is_valid_utf8(name))
        return std::unexpected(fmt::format("verified cache target has no valid name: {}", shown(target)));
    return target.parent_path() / fmt::format(".{}.{}-{}", name, label, utils::ids::new_v4_uuid());
}

std::string cleanup_owned_directory_after_error(const fs::path& directory, std::string message) {
    std::error_code ec;
    fs::remove_all(directory, ec);
    // A folder that is already gone counts as cleaned, so the original message stays as it is.
    if (!ec || ec == std::errc::no_such_file_or_directory) return message;
    return fmt::format("{}; additionally failed to clean temporary directory {}: {}", message, shown(directory),
                       ec.message());
}

std::expected<fs::path, std::string> stage_verified_skill(const fs::path& source, const fs::path& target,
                                                          const VerificationResult& verification,
                                                          const FileLayer& files) {
    auto staged = unique_cache_sibling(target, "staging");
    if (!staged) return staged;
    std::error_code ec;
    // Not its parents: the skills folder exists, and a fresh name must not be taken.
    if (!fs::create_directory(*staged, ec) || ec) {
        // An existing folder makes create_directory return false without an error code, so the
        // reason is supplied here. Nothing is removed, because that folder does not belong to this
        // call.
        const std::string why = ec ? ec.message() : std::make_error_code(std::errc::file_exists).message();
        return std::unexpected(fmt::format("failed to create staged skill snapshot {}: {}", shown(*staged), why));
    }
    if (auto checked = check_snapshot(source, *staged, verification, files); !checked)
        return std::unexpected(cleanup_owned_directory_after_error(*staged, checked.error()));
    return staged;
}

std::expected<void, std::string> replace_verified_skill(const fs::path& staged, const fs::path& target,
                                                        const FileLayer& files) {
    // After a successful swap `staged` no longer exists under its old name, so cleanup is needed
    // only on failure.
    auto swapped = swap_in(staged, target, files);
    if (!swapped) return std::unexpected(cleanup_owned_directory_after_error(staged, swapped.error()));
    return {};
}

} // namespace tovalo::services::skill_registry::verified_cache::sync::replacement
