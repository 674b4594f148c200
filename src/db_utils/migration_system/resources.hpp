// Reading the migration resources: whole files as UTF-8 text.
#pragma once

#include <expected>
#include <filesystem>
#include <string>

namespace tovalo::db_utils::migration_system {

// The whole file; on failure the operating system's error text, or a note
// that the bytes are not valid UTF-8.
std::expected<std::string, std::string> read_utf8_file(const std::filesystem::path& path);

} // namespace tovalo::db_utils::migration_system
