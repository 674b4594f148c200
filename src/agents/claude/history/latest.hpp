// The latest-page memo: the newest page of each conversation and target, kept
// while the transcript files the host named for it are unchanged on disk (by
// size and modification time), so that reloading a window starts no host.
// At most 16 entries; the least recently used goes first. Its lock is held
// only for in-memory work, never across a file check or a host request.
#pragma once

#include "agents/claude/history/history.hpp"
#include "agents/claude/subagents/saved.hpp"

#include <chrono>
#include <compare>
#include <map>
#include <mutex>
#include <utility>

namespace tovalo::agents::claude::history::latest {

inline constexpr std::size_t kLatestMaxEntries = 16;

struct Key {
    std::string cwd;
    std::string session;  // the native Claude session id
    std::string agent;    // empty for the main conversation
    std::uint64_t limit = 0;

    auto operator<=>(const Key&) const = default;
};

struct FileState {
    struct Modified {
        std::int64_t seconds = 0;
        std::int64_t nanoseconds = 0;
        bool operator==(const Modified&) const = default;
    };
    bool present = false;  // false: its metadata could not be read
    std::uint64_t length = 0;
    std::optional<Modified> modified;

    bool operator==(const FileState&) const = default;
};

struct LatestRead {
    std::vector<std::string> files;  // sorted by bytes, no duplicates
    subagents::SavedFleet fleet;
    std::optional<std::vector<FileState>> states;  // taken before the answer was read
    std::chrono::steady_clock::time_point used;
    SharedAnswer answer;
};

using Entries = std::map<Key, LatestRead>;
using Captured = std::pair<std::vector<std::string>, std::vector<FileState>>;
using PageAndFleet = std::pair<SharedAnswer, subagents::SavedFleet>;

struct Guard {
    std::unique_lock<std::mutex> lock;
    Entries& entries;
};

// LATEST, locked.
Guard latest();

// The memo read of the newest page.
platform::async::Task<Result<PageAndFleet>> read(AppPtr app, std::string cwd, std::string native_session_id,
                                                 std::optional<std::string> agent_id, std::uint64_t page_size,
                                                 ClaudeHostOptions options = {});
// The key's files with their current states; nothing without an entry.
platform::async::Task<std::optional<Captured>> kept(Key key, platform::async::Runtime* runtime = nullptr);
// One state per path, in order, read on the blocking pool.
platform::async::Task<std::vector<FileState>> file_states(std::vector<std::string> paths,
                                                          platform::async::Runtime* runtime = nullptr);
// Follows symbolic links; unreadable metadata is a missing file.
FileState state_of(const std::string& path);
// Stores the answer (or drops the entry when it says "missing"); an answer
// without a text list "files" is the JSON error and changes nothing.
Result<void> remember(const Key& key, std::optional<Captured> captured, SharedAnswer answer,
                      const subagents::SavedFleet& fleet, std::chrono::steady_clock::time_point now);
// One page and the saved fleet over one transcript host, closed on every path.
platform::async::Task<Result<PageAndFleet>> read_both(AppPtr app, std::string cwd, std::string native_session_id,
                                                      std::optional<std::string> agent_id,
                                                      std::optional<std::string> before, std::uint64_t page_size,
                                                      ClaudeHostOptions options = {});

#ifdef TOVALO_TEST_SEAMS
// Empties LATEST.
void reset_for_tests();
#endif

} // namespace tovalo::agents::claude::history::latest
