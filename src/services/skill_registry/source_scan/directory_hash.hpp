// The content fingerprint of a skill folder, on which the verified skill cache
// rests: a cached copy counts as verified only while it hashes to the value
// recorded when it was verified. The hash covers every file's path relative to
// the folder, its execute bit, size and content, in path order, and nothing
// else (no times, owners or other permission bits, no empty folders).
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <limits>
#include <optional>
#include <string>
#include <vector>

namespace tovalo::services::skill_registry::source_scan {

// The folder's SHA-256 as 64 lower-case hexadecimal digits, or nothing when
// it cannot be hashed: not a folder, no regular SKILL.md, an unreadable or
// unsupported entry (see collect_hashable_files), a name that is not UTF-8, or
// a file that changed size while it was read. Keeps no state; any thread.
std::optional<std::string> hash_skill_directory(const std::filesystem::path& skill_dir);

// What one hash may read: a file past `max_file_bytes` is refused by the size
// of the opened file before any of it is read, and the time is checked
// between reads, so that a huge (or sparse) file cannot hold the caller.
//
// With `remembered`, the hash is taken from the process's memory of the
// folder when every file still has what identifies its content there (device,
// inode, mode, size, modification and change times to the nanosecond) and is
// kept there once made, so that a listing reads again only a folder in which
// something changed. A file changed within kRecentChange of the hash is never
// trusted to its times (a second write in the same clock tick of the file
// system would keep them): such a folder is hashed again next time. With
// `remember_out_of_time`, a folder that ran out of time after it had been
// hashed for at least `out_of_time_after` is refused from memory, by the same
// identities, for kOutOfTimeRemembered, so that calls behind one another do
// not each spend the budget again.
// Verification never uses it: what it scans is what it hashes.
struct HashBounds {
    std::uint64_t max_file_bytes = std::numeric_limits<std::uint64_t>::max();
    std::chrono::steady_clock::time_point deadline = std::chrono::steady_clock::time_point::max();
    bool remembered = false;
    bool remember_out_of_time = false;
    std::chrono::steady_clock::duration out_of_time_after = std::chrono::steady_clock::duration::zero();
};

inline constexpr std::chrono::seconds kRecentChange{2};
inline constexpr std::chrono::minutes kOutOfTimeRemembered{10};

enum class HashRefusal {
    Unhashable,    // any failure hash_skill_directory gives nothing for
    FileTooLarge,  // a file past the bound
    OutOfTime,     // the deadline passed
};

// hash_skill_directory within `bounds`, saying why when there is no hash.
std::expected<std::string, HashRefusal> hash_skill_directory(const std::filesystem::path& skill_dir,
                                                             const HashBounds& bounds);

// How many files the hashes of this process have read, for tests that tell
// a hash made from memory from one that read the folder.
std::uint64_t skill_files_hashed_total();

#ifdef TOVALO_TEST_SEAMS
// Test builds only: while alive, a file counts as recently changed only
// within `margin` of the hash instead of kRecentChange.
class ScopedRecentChangeForTests {
public:
    explicit ScopedRecentChangeForTests(std::chrono::nanoseconds margin);
    ~ScopedRecentChangeForTests();
    ScopedRecentChangeForTests(const ScopedRecentChangeForTests&) = delete;
    ScopedRecentChangeForTests& operator=(const ScopedRecentChangeForTests&) = delete;

private:
    std::chrono::nanoseconds previous_;
};
#endif

// Every file below `directory`, recursively, hidden ones included; nothing when
// an entry cannot be read or is neither a regular file, a folder, nor a
// symbolic link to a regular file inside `canonical_root` (whose own path,
// not its target's, is listed). So a link to a folder, a dangling link, a
// FIFO, a socket or a device makes the whole collection fail.
std::optional<std::vector<std::filesystem::path>> collect_hashable_files(const std::filesystem::path& directory,
                                                                        const std::filesystem::path& canonical_root);

} // namespace tovalo::services::skill_registry::source_scan
