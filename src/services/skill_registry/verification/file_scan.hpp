// Inspection of one file of a skill folder: executables and binaries by name
// and by content, oversized files, and for plain text the delete scan, the
// risk patterns and the child-process detectors. Reads only; every problem is
// a message naming the file as the folder walk reached it.
#pragma once

#include "services/skill_registry/verification/risk_scan.hpp"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace tovalo::services::skill_registry::verification::file_scan {

// SKILL.md and every file whose text is scanned; reads stop one byte past it
// so that a file that grew after its size was read is still caught.
inline constexpr std::uint64_t kStaticScanLimit = 1'000'000;
// All that is read of a file above the limit.
inline constexpr std::size_t kLargeFileHeadBytes = 4096;

// `entry` is the path the walk reached and the one every message shows;
// `target` is the file read: the same path, or a symbolic link's resolved target.
RiskScan inspect_skill_file(const std::filesystem::path& entry, const std::filesystem::path& target);

// The bytes as text when they hold no NUL, are valid UTF-8 and have no
// character below U+0020 but tab, line feed and carriage return.
std::optional<std::string_view> plain_utf8_text(std::string_view bytes);

// "ELF", "Mach-O", "Mach-O fat" or "PE/MZ" when the bytes begin like one.
std::optional<std::string_view> executable_magic_name(std::string_view bytes);

// Whether the final extension (ASCII letters lower-cased) is one of the text
// formats that are scanned: scripts, sources, configuration and documents.
bool has_scannable_extension(const std::filesystem::path& path);

// The final extension after the last dot of the file name; nothing for a name
// without a dot or one whose only dot leads it. Valid UTF-8 or not.
std::optional<std::string> final_extension(const std::filesystem::path& path);

// Whether the final extension is valid UTF-8 and, ASCII letters lower-cased,
// one of `table` (lower-case names without the dot).
bool extension_is_one_of(const std::filesystem::path& path, std::span<const std::string_view> table);

// The one known test file of a security-review skill whose sensitive-looking
// literals are reported as warnings only, recognised by its path and digest.
bool is_pinned_non_blocking_security_fixture(const std::filesystem::path& entry, std::string_view text);

} // namespace tovalo::services::skill_registry::verification::file_scan
