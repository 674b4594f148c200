// Reading the registry's small files (SKILL.md, the verified manifest) whole,
// without ever blocking on something that is not a regular file.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

namespace tovalo::services::skill_registry {

// The whole content of a regular file (links followed), or nothing when it
// cannot be opened or read, is not a regular file, or holds more than
// `max_bytes`, by its reported size or by the bytes actually read (it grew).
// Reads at most one byte past the limit.
std::optional<std::string> read_regular_file(const std::filesystem::path& path, std::uint64_t max_bytes);

// Up to `cap` bytes from the descriptor's current position, fewer at its end;
// nothing on a read error.
std::optional<std::string> read_at_most(int fd, std::uint64_t cap);

} // namespace tovalo::services::skill_registry
