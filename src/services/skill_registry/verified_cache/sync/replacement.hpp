// Installing a verified snapshot into the cache: build it in a hidden staging
// sibling, check that the verified hash, the copy's hash and a fresh hash of
// the source agree, then swap it in by renames within the skills folder, with
// the previous copy restored when the swap fails.
#pragma once

#include "services/skill_registry/verification/verify_skill.hpp"

#include <expected>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <system_error>

namespace tovalo::services::skill_registry::verified_cache::sync::replacement {

// The file operations an install depends on; tests make a chosen step fail.
struct FileLayer {
    std::function<std::error_code(const std::filesystem::path& from, const std::filesystem::path& to)> rename;
    // Called after the snapshot copy, before the copy and the source are hashed.
    std::function<void()> after_snapshot_copy;
};

// The real renames, no hook.
const FileLayer& system_file_layer();

// A snapshot of `source` checked against `verification`'s hash, in a fresh
// staging sibling of `target`; every failure removes that sibling.
std::expected<std::filesystem::path, std::string> stage_verified_skill(const std::filesystem::path& source,
                                                                       const std::filesystem::path& target,
                                                                       const VerificationResult& verification,
                                                                       const FileLayer& files = system_file_layer());

// parent / ".{name}.{label}-{uuid v4}".
std::expected<std::filesystem::path, std::string> unique_cache_sibling(const std::filesystem::path& target,
                                                                       std::string_view label);

// Moves `staged` to `target`; an existing real folder there is kept as a
// backup until the swap succeeded. A file or link at `target` is refused.
// Every failure removes `staged`.
std::expected<void, std::string> replace_verified_skill(const std::filesystem::path& staged,
                                                        const std::filesystem::path& target,
                                                        const FileLayer& files = system_file_layer());

// Removes `directory`'s tree and returns `message`, extended when the removal failed.
std::string cleanup_owned_directory_after_error(const std::filesystem::path& directory, std::string message);

} // namespace tovalo::services::skill_registry::verified_cache::sync::replacement
