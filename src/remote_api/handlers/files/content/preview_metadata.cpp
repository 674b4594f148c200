#include "remote_api/handlers/files/content/preview_metadata.hpp"

#include "commands/filesystem/content/text_files.hpp"
#include "platform/async/runtime.hpp"
#include "remote_api/handlers/files/dispatch_and_workspace.hpp"
#include "platform/fs/errno_text.hpp"
#include "platform/fs/file_identity.hpp"
#include "platform/json/json.hpp"
#include "platform/fs/beneath.hpp"
#include "platform/process/child.hpp"
#include "platform/shell/app_handle.hpp"
#include "remote_api/handlers/files/content/preview_source.hpp"
#include "remote_api/handlers/files/path_access.hpp"
#include "utils/content/hashing.hpp"
#include "utils/threads/thread.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <map>
#include <optional>
#include <tuple>
#include <mutex>
#include <system_error>
#include <utility>
#include <vector>

namespace tovalo::remote_api::handlers::files::content {

namespace {

namespace fs = std::filesystem;
namespace file_content = commands::filesystem::content;
using platform::json::Json;

constexpr std::size_t kFingerprintBuffer = 262'144;

RpcError check_failed(int error) { return internal_failure("Failed to check preview file: " + platform::fs::errno_text(error)); }
RpcError replaced() { return RpcError::conflict("File was replaced while checking the preview. Open it again."); }

bool same_modification_time(const struct stat& a, const struct stat& b) {
    return a.st_mtim.tv_sec == b.st_mtim.tv_sec && a.st_mtim.tv_nsec == b.st_mtim.tv_nsec;
}

#ifdef TOVALO_TEST_SEAMS
std::mutex g_hook_lock;
std::function<void(const fs::path&, FingerprintStage)> g_hook;
void run_hook(const fs::path& path, FingerprintStage stage) {
    std::function<void(const fs::path&, FingerprintStage)> hook;
    {
        std::lock_guard guard(g_hook_lock);
        hook = g_hook;
    }
    if (hook) hook(path, stage);
}
#define TOVALO_FINGERPRINT_HOOK(path, stage) run_hook(path, FingerprintStage::stage)
#else
#define TOVALO_FINGERPRINT_HOOK(path, stage) ((void)(path))
#endif

using ContentIdentity = platform::fs::FileIdentity;
using platform::fs::file_identity_of;

// The SHA-256 of each file hashed lately, by its device and inode, kept only
// with the identity it had throughout its hashing: a phone asks for the same
// large video again and again (its metadata, its thumbnail, its poster, its
// stream), and a derived file is checked against its source again at its
// publication. Enough for the media of a few projects; past it the file
// used longest ago is forgotten.
constexpr std::size_t kMaxRememberedHashes = 4096;

struct RememberedHash {
    ContentIdentity identity;
    std::string sha256;
    std::uint64_t last_use = 0;
};

struct HashMemory {
    std::mutex mutex;
    std::map<std::pair<std::uint64_t, std::uint64_t>, RememberedHash> files;
    std::uint64_t uses = 0;
};

// Never destroyed: fingerprints may run on blocking threads at exit.
HashMemory& hash_memory() {
    static auto* memory = new HashMemory();
    return *memory;
}

std::optional<std::string> recalled_hash(const ContentIdentity& identity) {
    HashMemory& m = hash_memory();
    std::lock_guard guard(m.mutex);
    const auto found = m.files.find({identity.device, identity.inode});
    if (found == m.files.end() || !(found->second.identity == identity)) return std::nullopt;
    found->second.last_use = ++m.uses;
    return found->second.sha256;
}

void remember_hash(const ContentIdentity& identity, const std::string& sha256) {
    HashMemory& m = hash_memory();
    std::lock_guard guard(m.mutex);
    const std::pair key{identity.device, identity.inode};
    if (!m.files.contains(key) && m.files.size() >= kMaxRememberedHashes)
        m.files.erase(std::ranges::min_element(m.files, {}, [](const auto& file) { return file.second.last_use; }));
    m.files.insert_or_assign(key, RememberedHash{identity, sha256, ++m.uses});
}

std::atomic<std::int64_t> g_recent_change_ns{std::chrono::nanoseconds(kPreviewRecentChange).count()};
#ifdef TOVALO_TEST_SEAMS
std::atomic<std::uint64_t> g_bytes_hashed{0};
std::atomic<std::int64_t> g_clock_ahead_ns{0};
#endif

// When a fingerprint begins, on the clock the file system stamps files with.
std::chrono::system_clock::time_point fingerprint_start() {
    const auto now = std::chrono::system_clock::now();
#ifdef TOVALO_TEST_SEAMS
    return now + std::chrono::duration_cast<std::chrono::system_clock::duration>(
                     std::chrono::nanoseconds(g_clock_ahead_ns.load()));
#else
    return now;
#endif
}

bool changed_recently(const ContentIdentity& identity, std::chrono::system_clock::time_point started) {
    return platform::fs::changed_within(identity, std::chrono::nanoseconds(g_recent_change_ns.load()), started);
}

// One block after another from the start of `fd` to a read that gives
// nothing (or past `size`), each handed to `consume`; the bytes read, or the
// errno of a read that failed. A file of more than one block is read by a thread of its own
// into the second of two buffers while `consume` takes the first, so that
// copying a large file out of the page cache costs no time beside its hash.
template <class Consume>
std::expected<std::uint64_t, int> read_from_start(int fd, std::uint64_t size, Consume&& consume) {
    const auto pread_block = [fd](std::vector<char>& buffer, std::uint64_t offset) {
        ssize_t got = 0;
        do got = ::pread(fd, buffer.data(), buffer.size(), static_cast<off_t>(offset));
        while (got < 0 && errno == EINTR);
        return got < 0 ? std::pair{got, errno} : std::pair{got, 0};
    };
    struct Block {
        std::vector<char> bytes = std::vector<char>(kFingerprintBuffer, '\0');
        ssize_t got = 0;
        int error = 0;
        bool full = false;
    };
    std::array<Block, 2> blocks;
    std::mutex mutex;
    std::condition_variable changed;
    bool stopped = false;
    std::optional<utils::threads::ThreadHandle> reader;
    if (size > kFingerprintBuffer) {
        auto started = utils::threads::spawn_named_thread("tovalo-hashread", [&] {
            std::uint64_t offset = 0;
            for (std::size_t i = 0;; i ^= 1) {
                Block& block = blocks[i];
                {
                    std::unique_lock lock(mutex);
                    changed.wait(lock, [&] { return !block.full || stopped; });
                    if (stopped) return;
                }
                const auto [got, error] = pread_block(block.bytes, offset);
                {
                    std::lock_guard lock(mutex);
                    block.got = got;
                    block.error = error;
                    block.full = true;
                }
                changed.notify_all();
                if (got <= 0) return;
                offset += static_cast<std::uint64_t>(got);
            }
        });
        // Without a thread the blocks are read here, one after the other.
        if (started) reader.emplace(std::move(*started));
    }
    // However this ends, the reader is told to stop and joined before the
    // blocks it fills go away.
    struct Join {
        std::optional<utils::threads::ThreadHandle>& reader;
        std::mutex& mutex;
        std::condition_variable& changed;
        bool& stopped;
        ~Join() {
            if (!reader) return;
            {
                std::lock_guard lock(mutex);
                stopped = true;
            }
            changed.notify_all();
            (void)reader->join();
        }
    } join{reader, mutex, changed, stopped};

    std::uint64_t total = 0;
    for (std::size_t i = 0;; i ^= 1) {
        Block& block = blocks[reader ? i : 0];
        if (reader) {
            std::unique_lock lock(mutex);
            changed.wait(lock, [&] { return block.full; });
        } else {
            std::tie(block.got, block.error) = pread_block(block.bytes, total);
        }
        if (block.got < 0) return std::unexpected(block.error);
        if (block.got == 0) return total;
        consume(std::string_view(block.bytes.data(), static_cast<std::size_t>(block.got)));
        total += static_cast<std::uint64_t>(block.got);
        // Past the size it was opened with, the file is refused as changed
        // whatever follows: a writer that keeps appending must not keep the
        // hash reading.
        if (total > size) return total;
        if (reader) {
            {
                std::lock_guard lock(mutex);
                block.full = false;
            }
            changed.notify_all();
        }
    }
}

// Hashes the open file `fd`, which `path` named, from its start (whatever its
// offset: others may read the same descriptor meanwhile); `same_file(fd)`
// then tells whether the path still names it. A file that still has the
// identity it was last hashed with is answered from memory, unread.
template <class SameFile>
std::expected<PreviewFingerprint, RpcError> fingerprint_descriptor(int fd, const fs::path& path, SameFile&& same_file) {
    const auto started = fingerprint_start();
    struct stat first {};
    if (::fstat(fd, &first) != 0) return std::unexpected(check_failed(errno));
    if (!S_ISREG(first.st_mode)) return std::unexpected(RpcError::invalid_params("Preview target must be a file"));
    if (auto known = recalled_hash(file_identity_of(first))) {
        auto same = same_file(fd);
        if (!same) return std::unexpected(std::move(same).error());
        return PreviewFingerprint{first, std::move(*known)};
    }

    utils::content::Sha256Stream sha;
    bool first_block = true;
    auto read = read_from_start(fd, static_cast<std::uint64_t>(first.st_size), [&](std::string_view block) {
        sha.update(block);
#ifdef TOVALO_TEST_SEAMS
        g_bytes_hashed.fetch_add(block.size(), std::memory_order_relaxed);
#endif
        if (first_block) {
            first_block = false;
            TOVALO_FINGERPRINT_HOOK(path, FirstBlockHashed);
        }
    });
    if (!read) return std::unexpected(check_failed(read.error()));
    const std::uint64_t hashed = *read;
    struct stat second {};
    if (::fstat(fd, &second) != 0) return std::unexpected(check_failed(errno));
    if (hashed != static_cast<std::uint64_t>(first.st_size) || first.st_size != second.st_size ||
        !same_modification_time(first, second))
        return std::unexpected(RpcError::conflict("File changed while checking the preview. Open it again."));
    auto same = same_file(fd);
    if (!same) return std::unexpected(std::move(same).error());
    std::string digest = sha.finish_hex();
    // Only what no write can have touched unseen: the same identity before
    // and after the read, last changed long enough before it began.
    if (file_identity_of(first) == file_identity_of(second) && !changed_recently(file_identity_of(second), started))
        remember_hash(file_identity_of(second), digest);
    return PreviewFingerprint{second, std::move(digest)};
}

std::expected<PreviewFingerprint, RpcError> fingerprint_blocking(const fs::path& path) {
    TOVALO_FINGERPRINT_HOOK(path, Opening);
    platform::process::UniqueFd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (file.get() < 0) return std::unexpected(internal_failure("Failed to open preview file: " + platform::fs::errno_text(errno)));
    return fingerprint_descriptor(file.get(), path, [&](int fd) { return verify_current_preview_identity(fd, path); });
}

// The identity check of a file a client named: the path opened again beneath
// the folder it was admitted under. A link on the way now means the path
// names another file than the one hashed.
std::expected<void, RpcError> verify_identity_beneath(int fd, const AdmittedReadPath& admitted) {
    struct stat held {};
    if (::fstat(fd, &held) != 0) return std::unexpected(check_failed(errno));
    auto again = platform::fs::open_beneath(admitted.root, admitted.canonical, O_RDONLY | O_NONBLOCK);
    if (!again) {
        if (is_swapped_for_a_link(again.error())) return std::unexpected(replaced());
        return std::unexpected(check_failed(again.error().value()));
    }
    struct stat now {};
    if (::fstat(again->get(), &now) != 0) return std::unexpected(check_failed(errno));
    if (held.st_dev != now.st_dev || held.st_ino != now.st_ino) return std::unexpected(replaced());
    return {};
}

std::expected<OpenedPreviewFile, RpcError> open_remote_blocking(AdmittedReadPath admitted) {
    const fs::path path = admitted.canonical;
    TOVALO_FINGERPRINT_HOOK(path, Opening);
    auto opened = platform::fs::open_beneath(admitted.root, admitted.canonical, O_RDONLY | O_NONBLOCK);
    if (!opened) {
        if (is_swapped_for_a_link(opened.error()))
            return std::unexpected(RpcError::invalid_params(std::string(kPathOutsideSharedFolders)));
        return std::unexpected(internal_failure("Failed to open preview file: " + opened.error().message()));
    }
    struct stat metadata {};
    if (::fstat(opened->get(), &metadata) != 0) return std::unexpected(check_failed(errno));
    TOVALO_FINGERPRINT_HOOK(path, Opened);
    return OpenedPreviewFile{std::make_shared<const platform::process::UniqueFd>(std::move(*opened)), metadata,
                             std::move(admitted), path};
}

std::expected<RemotePreviewFingerprint, RpcError> fingerprint_opened_blocking(OpenedPreviewFile opened) {
    auto fingerprint = fingerprint_descriptor(opened.file->get(), opened.path,
                                              [&](int fd) { return verify_identity_beneath(fd, opened.admitted); });
    if (!fingerprint) return std::unexpected(std::move(fingerprint).error());
    return RemotePreviewFingerprint{std::move(*fingerprint), std::move(opened.admitted), std::move(opened.file)};
}

} // namespace

std::expected<void, RpcError> verify_current_preview_identity(int fd, const fs::path& path) {
    struct stat held {};
    if (::fstat(fd, &held) != 0) return std::unexpected(check_failed(errno));
    platform::process::UniqueFd again(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (again.get() < 0) return std::unexpected(check_failed(errno));
    struct stat now {};
    if (::fstat(again.get(), &now) != 0) return std::unexpected(check_failed(errno));
    if (held.st_dev != now.st_dev || held.st_ino != now.st_ino) return std::unexpected(replaced());
    return {};
}

std::expected<PreviewFingerprint, RpcError> fingerprint_open_preview_file(int fd, const fs::path& path) {
    TOVALO_FINGERPRINT_HOOK(path, Opening);
    return fingerprint_descriptor(fd, path, [](int) { return std::expected<void, RpcError>{}; });
}

platform::async::Task<std::expected<PreviewFingerprint, RpcError>> fingerprint_preview_file(fs::path path) {
    co_return co_await platform::async::spawn_blocking([path = std::move(path)] { return fingerprint_blocking(path); });
}

platform::async::Task<std::expected<OpenedPreviewFile, RpcError>> open_remote_preview_file(AdmittedReadPath admitted) {
    co_return co_await platform::async::spawn_blocking(
        [admitted = std::move(admitted)]() mutable { return open_remote_blocking(std::move(admitted)); });
}

platform::async::Task<std::expected<RemotePreviewFingerprint, RpcError>> fingerprint_opened_preview_file(
    OpenedPreviewFile opened) {
    co_return co_await platform::async::spawn_blocking(
        [opened = std::move(opened)]() mutable { return fingerprint_opened_blocking(std::move(opened)); });
}

platform::async::Task<std::expected<RemotePreviewFingerprint, RpcError>> fingerprint_remote_preview_file(
    AdmittedReadPath admitted) {
    co_return co_await platform::async::spawn_blocking(
        [admitted = std::move(admitted)]() mutable -> std::expected<RemotePreviewFingerprint, RpcError> {
            auto opened = open_remote_blocking(std::move(admitted));
            if (!opened) return std::unexpected(std::move(opened).error());
            return fingerprint_opened_blocking(std::move(*opened));
        });
}

bool preview_hash_is_remembered(const struct stat& metadata) { return recalled_hash(file_identity_of(metadata)).has_value(); }

bool same_preview_content(const struct stat& a, const struct stat& b) { return file_identity_of(a) == file_identity_of(b); }

Result<void> FilePreviewMetadataRpcParams::read_field(std::size_t index, const Json& value) {
    switch (index) {
    case 0: project_directory = TRY(platform::json::read_string(value)); break;
    case 1: path = TRY(platform::json::read_string(value)); break;
    case 2: allow_external_media = TRY(platform::json::read_bool(value)); break;
    case 3: mime_type = TRY(platform::json::read_string(value)); break;
    default: purpose = TRY(media::read_purpose(value)); break;
    }
    return {};
}

platform::async::Task<DispatchResult> handle_files_get_preview_metadata(std::shared_ptr<platform::shell::AppHandle> app,
                                                                        FilePreviewMetadataRpcParams params) {
    PreviewRequest request{std::move(params.project_directory), std::move(params.path), std::move(params.mime_type),
                           params.allow_external_media.value_or(false)};
    auto source = co_await resolve_preview_source(app, std::move(request), params.purpose);
    if (!source) co_return std::unexpected(std::move(source).error());
    std::expected<PreviewFingerprint, RpcError> fingerprint;
    if (params.purpose) {
        // The rendition is the program's own file in its cache.
        fingerprint = co_await fingerprint_preview_file(source->path);
    } else {
        // The file the client named is hashed from a descriptor opened beneath
        // the folder it was admitted under: a folder swapped for a link since
        // the path was chosen is never followed.
        auto remote = co_await fingerprint_remote_preview_file(source->admitted);
        if (!remote) co_return std::unexpected(std::move(remote).error());
        fingerprint = std::move(remote->fingerprint);
    }
    if (!fingerprint) co_return std::unexpected(std::move(fingerprint).error());
    if (!params.purpose) {
        // Both then describe the very bytes that were hashed.
        source->content_version = file_content::file_content_version(source->path, fingerprint->metadata);
        source->modified_at_ms = file_content::metadata_modified_at_ms(fingerprint->metadata);
    }
    co_return nlohmann::json{
        {"sha256", fingerprint->sha256},
        {"byteCount", static_cast<std::uint64_t>(fingerprint->metadata.st_size)},
        {"mimeType", source->mime_type ? Json(*source->mime_type) : Json(nullptr)},
        {"contentVersion", source->content_version},
        {"modifiedAt", source->modified_at_ms ? Json(*source->modified_at_ms) : Json(nullptr)}};
}

#ifdef TOVALO_TEST_SEAMS
std::uint64_t preview_bytes_hashed_for_tests() { return g_bytes_hashed.load(); }

ScopedPreviewRecentChangeForTests::ScopedPreviewRecentChangeForTests(std::chrono::nanoseconds margin)
    : previous_(std::chrono::nanoseconds(g_recent_change_ns.exchange(margin.count()))) {}
ScopedPreviewRecentChangeForTests::~ScopedPreviewRecentChangeForTests() { g_recent_change_ns.store(previous_.count()); }

ScopedPreviewClockAheadForTests::ScopedPreviewClockAheadForTests(std::chrono::nanoseconds ahead)
    : previous_(std::chrono::nanoseconds(g_clock_ahead_ns.exchange(ahead.count()))) {}
ScopedPreviewClockAheadForTests::~ScopedPreviewClockAheadForTests() { g_clock_ahead_ns.store(previous_.count()); }

ScopedFingerprintHookForTests::ScopedFingerprintHookForTests(
    std::function<void(const fs::path&, FingerprintStage)> hook) {
    std::lock_guard guard(g_hook_lock);
    g_hook = std::move(hook);
}
ScopedFingerprintHookForTests::~ScopedFingerprintHookForTests() {
    std::lock_guard guard(g_hook_lock);
    g_hook = nullptr;
}
#endif

} // namespace tovalo::remote_api::handlers::files::content
