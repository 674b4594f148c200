// The content identity of a preview source: its path with the SHA-256 of its
// bytes, read so that a change during the read is noticed, and the asset file
// name that follows from it.
#pragma once

#include "commands/filesystem/content/preview_profiles/profiles.hpp"
#include "error/app_error.hpp"
#include "platform/async/task_fwd.hpp"

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace tovalo::commands::filesystem::content::preview_assets {

struct SourceMetadata {
    // Nanoseconds since the Unix epoch; none when unknown or before the epoch.
    std::optional<unsigned __int128> modified;
    std::optional<unsigned __int128> created;
    std::uint64_t len = 0;
    bool operator==(const SourceMetadata&) const = default;
};

struct SourceVersion {
    std::filesystem::path path;
    std::array<std::uint8_t, 32> digest{};

    // 64 hex digits from the path, the digest and the profile, then the extension.
    std::string asset_name(const preview_profiles::PreviewProfile& profile,
                           const std::filesystem::path& source_path) const;
};

namespace asset_identity {
std::string hex_digest(std::span<const std::uint8_t> bytes);
}

// FILE_SYSTEM_ERROR "Failed to inspect preview source {path}: {cause}".
AppError source_error(const std::filesystem::path& path, std::string_view cause);

// Blocking; follows symbolic links.
Result<SourceMetadata> source_metadata(const std::filesystem::path& path);
// Blocking: hashes the file in 64 KiB pieces between two metadata reads.
Result<SourceVersion> source_version_from_file(const std::filesystem::path& path);
platform::async::Task<Result<SourceVersion>> source_version(std::filesystem::path path);

} // namespace tovalo::commands::filesystem::content::preview_assets
