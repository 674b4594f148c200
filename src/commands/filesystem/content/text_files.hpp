// Bounded reading of text files and the file checks that the file commands
// share: size limits, the content version token and the modification time.
#pragma once

#include "commands/filesystem/content/file_previews.hpp"
#include "error/app_error.hpp"

#include <sys/stat.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

namespace tovalo::commands::filesystem::content {

inline constexpr std::uint64_t kTextFileLimit = 2'097'152;

struct TextFile {
    std::string text;
    struct stat metadata;
};

// Blocking: run it on the blocking pool.
Result<TextFile> read_bounded_text_file(const std::filesystem::path& path);
// Blocking. The same from a file the caller opened (not closed here).
Result<TextFile> read_bounded_text_from(int fd);
Result<void> validate_text_file(const struct stat& metadata);
Result<void> validate_text_file_byte_count(std::uint64_t count);
Result<void> validate_preview_file(const struct stat& metadata, FilePreviewKind kind);
// Blocking. Gives the text back unchanged when it names an existing absolute path.
Result<std::string> validate_project_directory(const std::string& text);
std::string file_content_version(const std::filesystem::path& path, const struct stat& metadata);
std::optional<std::uint64_t> metadata_modified_at_ms(const struct stat& metadata);

} // namespace tovalo::commands::filesystem::content
