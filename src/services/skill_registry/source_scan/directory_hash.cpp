/*
 * Computes a SHA-256 digest over the names, execute flags, sizes and contents of a skill folder's
 * files. hash_skill_directory lists the files with collect, sorts them by relative name and feeds
 * the scheme tag and then each file through feed_file. When the bounds ask for it, the files'
 * identities are first compared with a process-wide memory keyed by canonical folder path, and a
 * match gives the kept outcome without reading contents. A mutex guards that memory; the file
 * counter and the recent-change margin are atomics.
 */
#include "services/skill_registry/source_scan/directory_hash.hpp"

#include "platform/fs/file_identity.hpp"
#include "platform/process/child.hpp"
#include "platform/text/utf8.hpp"
#include "services/skill_registry/hash_scheme.hpp"
#include "services/skill_registry/paths.hpp"
#include "utils/content/hashing.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <array>
#include <map>
#include <mutex>
#include <cerrno>
#include <cstdint>
#include <fcntl.h>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>

namespace tovalo::services::skill_registry::source_scan {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t kReadChunkBytes = 65536;

struct HashableFile {
    fs::path path;
    std::string relative;  // the components below the skill folder, joined with "/"
};

// Strictly inside: the root itself does not count. "/a/bc" is not inside "/a/b", since the
// character at index 4 is "c" and not a slash. The root "/" needs its own case because it already
// ends in the slash the general test looks for.
bool lies_inside(const fs::path& canonical_target, const fs::path& canonical_root) {
    const std::string& root = canonical_root.native();
    const std::string& target = canonical_target.native();
    if (root == "/") return target.size() > 1 && target.front() == '/';
    return target.size() > root.size() && target.starts_with(root) && target[root.size()] == '/';
}

// Appends the files below the directory, recursing with a growing prefix: "" at the top, "docs/"
// one level down. On false the list may be partly filled and must be dropped. An empty subfolder
// adds nothing, so it does not affect the hash.
bool collect(const fs::path& directory, const fs::path& canonical_root, const std::string& prefix,
             std::vector<HashableFile>& out) {
    std::error_code ec;
    fs::directory_iterator it(directory, ec);
    if (ec) return false;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        const fs::path& path = it->path();
        // Does not follow links; a status that did would never report one, and the checks below
        // would be skipped.
        const auto status = it->symlink_status(ec);
        if (ec) return false;
        std::string relative = prefix + path.filename().native();
        if (fs::is_symlink(status)) {
            // Followed only to a regular file inside the folder: a link must not
            // pull outside content, or a folder's whole tree, into the hash.
            const fs::path target = fs::canonical(path, ec);
            if (ec || !lies_inside(target, canonical_root)) return false;
            if (!fs::is_regular_file(target, ec)) return false;
            // Recorded under the link's own path and name, not the target's, so renaming the link
            // changes the hash.
            out.push_back({path, std::move(relative)});
        } else if (fs::is_regular_file(status)) {
            out.push_back({path, std::move(relative)});
        } else if (fs::is_directory(status)) {
            if (!collect(path, canonical_root, relative + "/", out)) return false;
        } else {
            // A FIFO, socket or device refuses the whole folder instead of being left out of the
            // hash unnoticed.
            return false;
        }
    }
    // A failed increment turns the iterator into the end iterator, so only the error code tells a
    // broken listing from a finished one.
    return !ec;
}

using FileDescriptor = platform::process::UniqueFd;

using platform::fs::FileIdentity;
using platform::fs::file_identity_of;

// A folder as it was last hashed: each file's relative name and identity, in
// hash order, and what the hash gave.
struct RememberedFolder {
    std::vector<std::pair<std::string, FileIdentity>> files;
    std::expected<std::string, HashRefusal> outcome;
    std::chrono::steady_clock::time_point recorded;
};

// Enough for every skill root of a few projects; past it the folder used
// longest ago is forgotten.
constexpr std::size_t kMaxRememberedFolders = 1024;

// Both maps hold the same keys and change together under the mutex. The counter stands in for a
// clock: the folder with the smallest last_use was used longest ago.
struct Memory {
    std::mutex mutex;
    std::map<std::string, RememberedFolder> folders;
    std::map<std::string, std::uint64_t> last_use;
    std::uint64_t uses = 0;
};

// Never destroyed: hashes may run on blocking threads at exit.
Memory& memory() {
    static auto* folders = new Memory();
    return *folders;
}

std::atomic<std::uint64_t> g_files_hashed{0};
std::atomic<std::int64_t> g_recent_change_ns{std::chrono::nanoseconds(kRecentChange).count()};

// The outer optional tells whether the folder is known, the inner value is its hash or refusal.
// Names, identities and order must all be equal, so one added, removed or altered file is a miss.
std::optional<std::expected<std::string, HashRefusal>> recalled(
    const std::string& key, const std::vector<std::pair<std::string, FileIdentity>>& files) {
    Memory& m = memory();
    std::lock_guard lock(m.mutex);
    const auto found = m.folders.find(key);
    if (found == m.folders.end() || found->second.files != files) return std::nullopt;
    const auto& outcome = found->second.outcome;
    // A hash holds for as long as the identities match, but running out of time may not happen
    // again, so that refusal expires. The old entry stays until remember replaces it.
    if (!outcome && std::chrono::steady_clock::now() - found->second.recorded >= kOutOfTimeRemembered)
        return std::nullopt;
    m.last_use[key] = ++m.uses;
    return outcome;
}

void remember(const std::string& key, std::vector<std::pair<std::string, FileIdentity>> files,
              std::expected<std::string, HashRefusal> outcome) {
    Memory& m = memory();
    std::lock_guard lock(m.mutex);
    // Replacing a known folder needs no room; only a new key at the limit pushes one out.
    if (!m.folders.contains(key) && m.folders.size() >= kMaxRememberedFolders) {
        const auto oldest = std::ranges::min_element(m.last_use, {}, [](const auto& use) { return use.second; });
        // Must come before the erase from last_use, because the key is read through that iterator.
        m.folders.erase(oldest->first);
        m.last_use.erase(oldest);
    }
    m.folders.insert_or_assign(key, RememberedFolder{std::move(files), std::move(outcome), std::chrono::steady_clock::now()});
    m.last_use[key] = ++m.uses;
}

bool changed_recently(const FileIdentity& identity, std::chrono::system_clock::time_point started) {
    return platform::fs::changed_within(identity, std::chrono::nanoseconds(g_recent_change_ns.load()), started);
}

void feed_u64_big_endian(utils::content::Sha256Stream& digest, std::uint64_t value) {
    std::array<std::uint8_t, 8> bytes{};
    // The highest byte goes first: 258 gives six zero bytes, then 1 and 2.
    for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(value >> (56 - 8 * i));
    digest.update(bytes);
}

// Path length, path, execute flag, size, content. Fails when the file cannot be
// read or its length differs from the size fed (it changed under the read).
// With `expected`, `*unchanged` is cleared unless the file read had that
// identity before and after the read.
std::expected<void, HashRefusal> feed_file(utils::content::Sha256Stream& digest, const HashableFile& file,
                                           const HashBounds& bounds, const FileIdentity* expected = nullptr,
                                           bool* unchanged = nullptr) {
    const auto unhashable = std::unexpected(HashRefusal::Unhashable);
    // Non-blocking: a file swapped for a FIFO after it was listed must not hang the hash.
    const FileDescriptor fd(::open(file.path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
    if (fd.get() < 0) return unhashable;
    struct stat opened {};
    if (::fstat(fd.get(), &opened) != 0 || !S_ISREG(opened.st_mode)) return unhashable;
    const auto size = static_cast<std::uint64_t>(opened.st_size);
    if (size > bounds.max_file_bytes) return std::unexpected(HashRefusal::FileTooLarge);
    // A mismatch does not fail the hash; it only keeps the caller from remembering it.
    if (expected && !(file_identity_of(opened) == *expected)) *unchanged = false;
    // Lengths go before the name and the content so that the boundaries are part of the digest:
    // "ab" followed by "c" cannot read as "a" followed by "bc".
    feed_u64_big_endian(digest, file.relative.size());
    digest.update(file.relative);
    struct stat named {};
    if (::stat(file.path.c_str(), &named) != 0) return unhashable;
    // One execute bit of the three is enough, so modes 0744 and 0755 feed the same byte.
    const std::uint8_t executable = (named.st_mode & (S_IXUSR | S_IXGRP | S_IXOTH)) != 0 ? 1 : 0;
    digest.update(std::span(&executable, 1));
    feed_u64_big_endian(digest, size);
    std::array<std::uint8_t, kReadChunkBytes> chunk{};
    std::uint64_t total = 0;
    for (;;) {
        // Tested before each read, so at most one chunk of 64 KiB is read between two looks at the
        // clock. Even an empty file is refused once the deadline has passed.
        if (std::chrono::steady_clock::now() >= bounds.deadline) return std::unexpected(HashRefusal::OutOfTime);
        const ssize_t n = ::read(fd.get(), chunk.data(), chunk.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return unhashable;
        }
        if (n == 0) break;
        digest.update(std::span(chunk.data(), static_cast<std::size_t>(n)));
        total += static_cast<std::uint64_t>(n);
        // A file that grew while it was read is refused as soon as it passes the size it had.
        if (total > size) return unhashable;
    }
    // The size was fed before the content, so a file that shrank would leave a wrong length in the
    // digest.
    if (total != size) return unhashable;
    g_files_hashed.fetch_add(1, std::memory_order_relaxed);
    // A rewrite of equal length passes the size check, so the identity is compared once more after
    // the last read.
    if (expected) {
        struct stat after {};
        if (::fstat(fd.get(), &after) != 0 || !(file_identity_of(after) == *expected)) *unchanged = false;
    }
    return {};
}

} // namespace

// The paths come in directory order, unsorted. The root must be canonical, because resolved link
// targets are compared with it as text.
std::optional<std::vector<fs::path>> collect_hashable_files(const fs::path& directory, const fs::path& canonical_root) {
    std::vector<HashableFile> files;
    if (!collect(directory, canonical_root, {}, files)) return std::nullopt;
    std::vector<fs::path> paths;
    paths.reserve(files.size());
    for (auto& file : files) paths.push_back(std::move(file.path));
    return paths;
}

std::optional<std::string> hash_skill_directory(const fs::path& skill_dir) {
    auto hash = hash_skill_directory(skill_dir, HashBounds{});
    if (!hash) return std::nullopt;
    return std::move(*hash);
}

std::expected<std::string, HashRefusal> hash_skill_directory(const fs::path& skill_dir, const HashBounds& bounds) {
    const auto began = std::chrono::steady_clock::now();
    const auto unhashable = std::unexpected(HashRefusal::Unhashable);
    std::error_code ec;
    const fs::path canonical_root = fs::canonical(skill_dir, ec);
    // A cheap test before the tree is walked. It follows links and the file system's own name
    // rules, so the exact name is checked again in the collected list.
    if (ec || !fs::is_directory(canonical_root, ec) || !fs::is_regular_file(skill_dir / paths::kSkillFileName, ec))
        return unhashable;
    std::vector<HashableFile> files;
    if (!collect(skill_dir, canonical_root, {}, files) || files.empty()) return unhashable;
    for (auto& file : files) {
        // Names are checked and put into their final form before sorting, so the order is that of
        // the names actually hashed.
        if (!platform::text::is_valid_utf8(file.relative)) return unhashable;
        std::replace(file.relative.begin(), file.relative.end(), '\\', '/');
    }
    // Directory order varies between file systems; sorting by bytes makes the hash independent of
    // it. "B.md" comes before "a.md".
    std::stable_sort(files.begin(), files.end(),
                     [](const HashableFile& a, const HashableFile& b) { return a.relative < b.relative; });
    const bool has_skill_file = std::any_of(files.begin(), files.end(), [](const HashableFile& file) {
        return file.relative == paths::kSkillFileName;
    });
    if (!has_skill_file) return unhashable;

    // Without the memory the files are fed straight away. Both branches must feed the same bytes
    // in the same order, or one folder would have two hashes.
    if (!bounds.remembered) {
        utils::content::Sha256Stream digest;
        digest.update(kDirectoryHashSchemeTag);
        for (const auto& file : files) {
            if (auto fed = feed_file(digest, file, bounds); !fed) return std::unexpected(fed.error());
        }
        return digest.finish_hex();
    }

    // File times are compared with the system clock, whereas the deadline and the age of a refusal
    // use the steady clock, which does not jump.
    const auto started = std::chrono::system_clock::now();
    std::vector<std::pair<std::string, FileIdentity>> identities;
    identities.reserve(files.size());
    bool recent = false;
    for (const auto& file : files) {
        struct stat st {};
        // Follows links, so a linked file is known by its target's identity and a change of the
        // target is noticed.
        if (::stat(file.path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return unhashable;
        // Refused by its size before anything of the folder is read.
        if (static_cast<std::uint64_t>(st.st_size) > bounds.max_file_bytes)
            return std::unexpected(HashRefusal::FileTooLarge);
        identities.emplace_back(file.relative, file_identity_of(st));
        recent = recent || changed_recently(identities.back().second, started);
    }
    const std::string key = canonical_root.native();
    // Returned as it was kept, which may be an out-of-time refusal instead of a hash.
    if (auto known = recalled(key, identities)) return *known;

    utils::content::Sha256Stream digest;
    digest.update(kDirectoryHashSchemeTag);
    bool unchanged = true;
    for (std::size_t i = 0; i < files.size(); ++i) {
        if (auto fed = feed_file(digest, files[i], bounds, &identities[i].second, &unchanged); !fed) {
            // Remembered only if this attempt itself ran long enough. A deadline almost used up
            // before the call says nothing about the folder. Other refusals are not remembered.
            if (fed.error() == HashRefusal::OutOfTime && bounds.remember_out_of_time &&
                std::chrono::steady_clock::now() - began >= bounds.out_of_time_after)
                remember(key, std::move(identities), std::unexpected(HashRefusal::OutOfTime));
            return std::unexpected(fed.error());
        }
    }
    std::string hash = digest.finish_hex();
    // A file changed shortly before the start could change again within the resolution of its
    // timestamps, so such a folder is hashed anew next time.
    if (unchanged && !recent) remember(key, std::move(identities), hash);
    return hash;
}

// Counts files read to their end, also when the folder was refused afterwards. A recalled outcome
// adds nothing.
std::uint64_t skill_files_hashed_total() { return g_files_hashed.load(); }

#ifdef TOVALO_TEST_SEAMS
// Swaps the margin for the whole process and keeps the old one, so nested scopes restore it
// correctly when they end in reverse order.
ScopedRecentChangeForTests::ScopedRecentChangeForTests(std::chrono::nanoseconds margin)
    : previous_(std::chrono::nanoseconds(g_recent_change_ns.exchange(margin.count()))) {}

ScopedRecentChangeForTests::~ScopedRecentChangeForTests() { g_recent_change_ns.store(previous_.count()); }
#endif

} // namespace tovalo::services::skill_registry::source_scan
