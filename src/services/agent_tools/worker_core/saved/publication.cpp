/*
 * Turns a finished draft into the visible file of its folder through steps that may be cut off at
 * any point. Publishing hashes the draft, places a record with that hash and both file names,
 * renames the draft, then writes the metadata and removes the record. Settling reads a record left
 * behind, works out from the files present whether the rename took place, and ends or drops the
 * publication accordingly. The record is the state handed from one call to the next, so it must be
 * durable before the rename and outlive the metadata write. Settle before writing a new draft,
 * since settling deletes the draft.
 */
#include "services/agent_tools/worker_core/saved/publication.hpp"

#include "platform/log/log.hpp"
#include "utils/content/hashing.hpp"

#include <nlohmann/json.hpp>

#include <fmt/format.h>

#include <algorithm>
#include <functional>
#include <vector>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <sys/stat.h>
#include <unistd.h>

namespace tovalo::services::agent_tools::worker_core::saved::publication {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

constexpr std::string_view kTarget = "tovalo::services::agent_tools::worker_core::saved::publication";
constexpr std::size_t kHashBlock = 64 * 1024;

AppError errno_error(const fs::path& path, int err) {
    return AppError::io_error(fmt::format("{}: {}", path.string(), std::strerror(err)));
}

#ifdef TOVALO_TEST_SEAMS
std::mutex& hook_mutex() {
    static std::mutex mutex;
    return mutex;
}
StepHookForTests& hook_slot() {
    static StepHookForTests hook;
    return hook;
}
#endif

// False when a test stops the operation after `step`.
bool step_done([[maybe_unused]] std::string_view step) {
#ifdef TOVALO_TEST_SEAMS
    // The hook is copied under the lock and called after its release, so a hook may install
    // another one without a deadlock.
    StepHookForTests hook;
    {
        std::lock_guard lock(hook_mutex());
        hook = hook_slot();
    }
    return !hook || hook(step);
#else
    return true;
#endif
}

// The error for a step whose hook answered false. When that happens in finish during a publish, it
// only reaches the log, because the file is already published by then.
Result<void> stopped(std::string_view step) {
    return Err(AppError::io_error(fmt::format("stopped after {}", step)));
}

// Flushes a file or, with O_DIRECTORY in `flags`, the entries of a folder, which is what makes a
// rename in it durable.
Result<void> fsync_path(const fs::path& path, int flags) {
    const int fd = ::open(path.c_str(), flags | O_CLOEXEC);
    if (fd < 0) return Err(errno_error(path, errno));
    const int synced = ::fsync(fd);
    // Saved before the close, which may overwrite errno.
    const int err = errno;
    ::close(fd);
    if (synced != 0) return Err(errno_error(path, err));
    return {};
}

// Feeds the file to `take` in blocks of 64 KiB; ENOENT is returned as the
// errno when the file does not exist, any other failure as the error.
Result<int> read_blocks(const fs::path& path, const std::function<void(std::string_view)>& take) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        if (errno == ENOENT) return ENOENT;
        return Err(errno_error(path, errno));
    }
    std::vector<char> block(kHashBlock);
    for (;;) {
        const ssize_t got = ::read(fd, block.data(), block.size());
        if (got < 0) {
            // A signal arrived before any byte was read; the same block is read again.
            if (errno == EINTR) continue;
            const int err = errno;
            ::close(fd);
            return Err(errno_error(path, err));
        }
        if (got == 0) break;
        // The view covers only the bytes just read and is valid during this call alone: the next
        // read overwrites the block.
        take(std::string_view(block.data(), static_cast<std::size_t>(got)));
    }
    ::close(fd);
    return 0;
}

// The file's whole content; none when it does not exist.
Result<std::optional<std::string>> read_if_present(const fs::path& path) {
    std::string content;
    auto read = read_blocks(path, [&](std::string_view bytes) { content.append(bytes); });
    if (!read) return Err(std::move(read).error());
    if (*read == ENOENT) return std::optional<std::string>();
    return std::optional<std::string>(std::move(content));
}

// What settling needs to finish a publication without its caller: the hash that identifies the
// published content, the name it had, the name it gets, and the metadata still to be written.
struct CommitRecord {
    std::string file_sha256;
    std::string draft_file;
    std::string file_name;
    json metadata;
};

std::string record_text(const CommitRecord& record) {
    // Members in the record's own order, not sorted: ordered_json keeps it.
    nlohmann::ordered_json object;
    object["fileSha256"] = record.file_sha256;
    object["draftFile"] = record.draft_file;
    object["fileName"] = record.file_name;
    // The metadata passes through its text form to become an ordered_json value; its own members
    // keep the order in which json dumps them.
    object["metadata"] = nlohmann::ordered_json::parse(record.metadata.dump());
    return object.dump(2);
}

// Exactly the four members, each once; anything else makes it unreadable.
Result<CommitRecord> parse_record(const fs::path& path, const std::string& text) {
    auto unreadable = [&](std::string why) {
        return Err(AppError::io_error(fmt::format("{} cannot be read: {}", path.string(), why)));
    };
    std::size_t members = 0;
    bool repeated = false;
    std::vector<std::string> seen;
    // The parser would silently keep one of two equal members, so the keys are checked as they are
    // read. Depth 1 limits this to the record's own members; keys inside the metadata lie deeper
    // and may repeat the same names.
    json::parser_callback_t count = [&](int depth, json::parse_event_t event, json& parsed) {
        if (depth == 1 && event == json::parse_event_t::key) {
            const std::string key = parsed.get<std::string>();
            if (std::find(seen.begin(), seen.end(), key) != seen.end()) repeated = true;
            seen.push_back(key);
            ++members;
        }
        return true;
    };
    // The last argument turns exceptions off: malformed text gives a discarded value, tested next.
    json object = json::parse(text, count, false);
    if (object.is_discarded() || !object.is_object()) return unreadable("not a JSON object");
    if (repeated) return unreadable("a repeated member");
    // The count and the lookups below work together: three known members and a foreign one also
    // make four, but then the lookup of the absent name fails.
    if (members != 4) return unreadable("unexpected members");
    CommitRecord record;
    for (auto [name, slot] : {std::pair{"fileSha256", &record.file_sha256}, std::pair{"draftFile", &record.draft_file},
                              std::pair{"fileName", &record.file_name}}) {
        auto found = object.find(name);
        if (found == object.end() || !found->is_string()) return unreadable(fmt::format("no text \"{}\"", name));
        *slot = found->get<std::string>();
    }
    // Settling hashes and removes what the record names: only files of its own folder.
    for (const std::string* name : {&record.draft_file, &record.file_name}) {
        if (name->empty() || *name == "." || *name == ".." || name->find('/') != std::string::npos) {
            return unreadable(fmt::format("\"{}\" is not a file name of its folder", *name));
        }
    }
    auto metadata = object.find("metadata");
    if (metadata == object.end()) return unreadable("no \"metadata\"");
    // Any JSON value is accepted here, null included; only the member itself is required.
    record.metadata = *metadata;
    return record;
}

// No record is a normal result, meaning that no publication is pending. An unreadable record is an
// error, so that settling stops before it deletes anything.
Result<std::optional<CommitRecord>> read_record(const fs::path& folder) {
    const fs::path path = folder / kCommitFile;
    auto text = read_if_present(path);
    if (!text) return Err(std::move(text).error());
    if (!*text) return std::optional<CommitRecord>();
    auto record = parse_record(path, **text);
    if (!record) return Err(std::move(record).error());
    return std::optional<CommitRecord>(std::move(*record));
}

// lstat does not follow links, so a link whose target is gone still counts as present. Failures
// other than ENOENT are passed on rather than read as absence, which would change what settling
// decides.
Result<bool> path_present(const fs::path& path) {
    struct stat info {};
    if (::lstat(path.c_str(), &info) == 0) return true;
    if (errno == ENOENT) return false;
    return Err(errno_error(path, errno));
}

// Stops at the first file that cannot be removed; calling it again is harmless, as files already
// gone count as removed.
Result<void> clear_leftovers(const fs::path& folder, const std::string& draft) {
    for (const fs::path& leftover : {folder / draft, temporary_path(folder / draft), temporary_path(folder / kCommitFile),
                                     temporary_path(folder / kMetadataFile)}) {
        auto removed = remove_if_present(leftover);
        if (!removed) return removed;
    }
    return {};
}

} // namespace

// Appends to the whole name, so "commit.json" becomes "commit.json.tmp". The sibling shares the
// target's folder, which lets the rename replace the target in one step.
fs::path temporary_path(const fs::path& path) {
    fs::path out = path;
    out += ".tmp";
    return out;
}

Result<fs::path> write_temporary(const fs::path& path, std::string_view bytes) {
    const fs::path temporary = temporary_path(path);
    // O_TRUNC lets a temporary file left by an interrupted write be reused from empty.
    const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0) return Err(errno_error(temporary, errno));
    std::size_t written = 0;
    while (written < bytes.size()) {
        const ssize_t put = ::write(fd, bytes.data() + written, bytes.size() - written);
        if (put < 0) {
            if (errno == EINTR) continue;
            const int err = errno;
            ::close(fd);
            return Err(errno_error(temporary, err));
        }
        // write may take fewer bytes than offered; the loop goes on from there. Of 100 bytes with
        // 60 taken, the next round offers the last 40.
        written += static_cast<std::size_t>(put);
    }
    // The content must reach the disk before the rename, or a crash could leave the final name on
    // an incomplete file.
    if (::fsync(fd) != 0) {
        const int err = errno;
        ::close(fd);
        return Err(errno_error(temporary, err));
    }
    if (::close(fd) != 0) return Err(errno_error(temporary, errno));
    return temporary;
}

Result<void> place(const fs::path& temporary, const fs::path& target) {
    if (::rename(temporary.c_str(), target.c_str()) != 0) return Err(errno_error(target, errno));
    // A bare file name has no parent path to open, so the flush of the folder is left out.
    if (!target.has_parent_path()) return {};
    return sync_folder(target.parent_path());
}

Result<void> replace_file(const fs::path& path, std::string_view bytes) {
    auto temporary = write_temporary(path, bytes);
    if (!temporary) return Err(std::move(temporary).error());
    auto placed = place(*temporary, path);
    if (!placed) (void)::unlink(temporary->c_str());
    return placed;
}

Result<void> remove_if_present(const fs::path& path) {
    if (::unlink(path.c_str()) == 0 || errno == ENOENT) return {};
    return Err(errno_error(path, errno));
}

Result<void> sync_folder(const fs::path& folder) { return fsync_path(folder, O_RDONLY | O_DIRECTORY); }

// Unlike read_if_present, this reports a missing file as an error, so a caller that accepts
// absence has to check for it separately.
Result<std::string> file_sha256(const fs::path& path) {
    utils::content::Sha256Stream hash;
    auto read = read_blocks(path, [&](std::string_view bytes) { hash.update(bytes); });
    if (!read) return Err(std::move(read).error());
    if (*read == ENOENT) return Err(errno_error(path, ENOENT));
    return hash.finish_hex();
}

// Can be repeated: a run cut off before the record is removed is done again by the next settle,
// with the same metadata from the record.
Result<void> finish(const fs::path& folder, const json& metadata) {
    const fs::path target = folder / kMetadataFile;
    auto temporary = write_temporary(target, metadata.dump(2));
    if (!temporary) return Err(std::move(temporary).error());
    if (!step_done("finish:write metadata")) return stopped("finish:write metadata");
    auto placed = place(*temporary, target);
    if (!placed) return placed;
    if (!step_done("finish:place metadata")) return stopped("finish:place metadata");
    // Must come last. Without the record nothing would tell a later call that the metadata is
    // still to be written.
    return remove_if_present(folder / kCommitFile);
}

Result<void> publish(const fs::path& folder, const std::string& draft, const std::string& published,
                     const json& metadata) {
    const fs::path draft_path = folder / draft;
    // The draft's bytes are made durable before a record vouches for their hash.
    auto flushed = fsync_path(draft_path, O_RDONLY);
    if (!flushed) return flushed;
    auto digest = file_sha256(draft_path);
    if (!digest) return Err(std::move(digest).error());
    const std::string record = record_text({*digest, draft, published, metadata});
    const fs::path commit = folder / kCommitFile;
    auto temporary = write_temporary(commit, record);
    if (!temporary) return Err(std::move(temporary).error());
    if (!step_done("publish:write record")) return stopped("publish:write record");
    // From here on a crash is recoverable: the record is durable while the draft still has its own
    // name, which settling reads as "not renamed yet".
    auto placed = place(*temporary, commit);
    if (!placed) return placed;
    if (!step_done("publish:place record")) return stopped("publish:place record");
    // The moment of publication: an earlier file of the same name is replaced in one step. On
    // failure the draft and the record both stay, and the next settle drops them.
    if (::rename(draft_path.c_str(), (folder / published).c_str()) != 0) {
        return Err(errno_error(folder / published, errno));
    }
    if (!step_done("publish:rename")) return stopped("publish:rename");
    // The new file is visible now, so failures from here on are logged and the call still
    // succeeds.
    auto finished = sync_folder(folder);
    if (finished) finished = finish(folder, metadata);
    if (!finished) {
        // The record stays: the next settle of the folder completes it.
        LOG_WARN(kTarget, "Published a revision; the next call that opens its folder writes its metadata folder={} error={}",
                 folder.string(), finished.error().to_string());
    }
    return {};
}

// Decides by what is on disk. Draft still there: the rename never happened, so the record is
// dropped. Draft gone and the published file has the recorded hash: the metadata is written. Draft
// gone and the file missing or different: the record is dropped. The draft and temporary files are
// then cleared, with or without a record.
Result<void> settle(const fs::path& folder, const std::string& draft, const std::string& published) {
    (void)published; // the record names its own published file
    auto record = read_record(folder);
    if (!record) return Err(std::move(record).error());
    if (*record) {
        const CommitRecord& commit = **record;
        auto draft_there = path_present(folder / commit.draft_file);
        if (!draft_there) return Err(std::move(draft_there).error());
        bool complete = false;
        if (!*draft_there) {
            // Hash the file the record published: a revision that changed the
            // published name is found under its new name.
            auto digest = file_sha256(folder / commit.file_name);
            if (digest) {
                complete = *digest == commit.file_sha256;
            } else {
                // Hashing failed: a file that is absent means there is nothing to complete, but
                // one that is present and unreadable leaves the question open, so the error is
                // returned and the record stays for another try.
                auto present = path_present(folder / commit.file_name);
                if (!present) return Err(std::move(present).error());
                if (*present) return Err(std::move(digest).error());
            }
        }
        auto settled = complete ? finish(folder, commit.metadata) : remove_if_present(folder / kCommitFile);
        if (!settled) return settled;
        if (!step_done("settle:record")) return stopped("settle:record");
    }
    // Only after the record is dealt with: the presence of the draft is the evidence used above.
    return clear_leftovers(folder, draft);
}

// Reads the record without settling it, so the name may belong to a publication whose rename has
// not happened.
Result<std::optional<std::string>> recorded_file(const fs::path& folder) {
    auto record = read_record(folder);
    if (!record) return Err(std::move(record).error());
    if (!*record) return std::optional<std::string>();
    return std::optional<std::string>((*record)->file_name);
}

#ifdef TOVALO_TEST_SEAMS
void set_step_hook_for_tests(StepHookForTests hook) {
    std::lock_guard lock(hook_mutex());
    hook_slot() = std::move(hook);
}
#endif

} // namespace tovalo::services::agent_tools::worker_core::saved::publication
