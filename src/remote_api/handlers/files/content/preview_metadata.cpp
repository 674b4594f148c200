#include "remote_api/handlers/files/content/preview_metadata.hpp"

#include "commands/filesystem/content/text_files.hpp"
#include "platform/async/runtime.hpp"
#include "remote_api/handlers/files/dispatch_and_workspace.hpp"
#include "platform/fs/errno_text.hpp"
#include "platform/json/json.hpp"
#include "platform/fs/beneath.hpp"
#include "platform/process/child.hpp"
#include "platform/shell/app_handle.hpp"
#include "remote_api/handlers/files/content/preview_source.hpp"
#include "remote_api/handlers/files/path_access.hpp"
#include "utils/content/hashing.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <system_error>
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

// Hashes the open file `fd`, which `path` named; `same_file(fd)` then tells
// whether the path still names it.
template <class SameFile>
std::expected<PreviewFingerprint, RpcError> fingerprint_descriptor(int fd, const fs::path& path, SameFile&& same_file) {
    struct stat first {};
    if (::fstat(fd, &first) != 0) return std::unexpected(check_failed(errno));
    if (!S_ISREG(first.st_mode)) return std::unexpected(RpcError::invalid_params("Preview target must be a file"));

    utils::content::Sha256Stream sha;
    std::vector<char> buffer(kFingerprintBuffer, '\0');
    std::uint64_t hashed = 0;
    bool first_block = true;
    for (;;) {
        const ssize_t got = ::read(fd, buffer.data(), buffer.size());
        if (got < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(check_failed(errno));
        }
        if (got == 0) break;
        sha.update(std::string_view(buffer.data(), static_cast<std::size_t>(got)));
        hashed += static_cast<std::uint64_t>(got);
        if (first_block) {
            first_block = false;
            TOVALO_FINGERPRINT_HOOK(path, FirstBlockHashed);
        }
    }
    struct stat second {};
    if (::fstat(fd, &second) != 0) return std::unexpected(check_failed(errno));
    if (hashed != static_cast<std::uint64_t>(first.st_size) || first.st_size != second.st_size ||
        !same_modification_time(first, second))
        return std::unexpected(RpcError::conflict("File changed while checking the preview. Open it again."));
    auto same = same_file(fd);
    if (!same) return std::unexpected(std::move(same).error());
    return PreviewFingerprint{second, sha.finish_hex()};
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

std::expected<RemotePreviewFingerprint, RpcError> remote_fingerprint_blocking(const platform::shell::AppHandle& app,
                                                                              const fs::path& path,
                                                                              const fs::path& project_root,
                                                                              bool allow_shared_folders) {
    TOVALO_FINGERPRINT_HOOK(path, Opening);
    auto opened = open_remote_read_file(app, path, project_root, allow_shared_folders,
                                        {"Failed to open preview file", "Failed to check preview file"});
    if (!opened) return std::unexpected(std::move(opened).error());
    auto fingerprint = fingerprint_descriptor(opened->fd.get(), path,
                                              [&](int fd) { return verify_identity_beneath(fd, opened->admitted); });
    if (!fingerprint) return std::unexpected(std::move(fingerprint).error());
    return RemotePreviewFingerprint{std::move(*fingerprint), std::move(opened->admitted),
                                    std::make_shared<const platform::process::UniqueFd>(std::move(opened->fd))};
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
    if (::lseek(fd, 0, SEEK_SET) != 0) return std::unexpected(check_failed(errno));
    return fingerprint_descriptor(fd, path, [](int) { return std::expected<void, RpcError>{}; });
}

platform::async::Task<std::expected<PreviewFingerprint, RpcError>> fingerprint_preview_file(fs::path path) {
    co_return co_await platform::async::spawn_blocking([path = std::move(path)] { return fingerprint_blocking(path); });
}

platform::async::Task<std::expected<RemotePreviewFingerprint, RpcError>> fingerprint_remote_preview_file(
    std::shared_ptr<platform::shell::AppHandle> app, fs::path path, fs::path project_root, bool allow_shared_folders) {
    co_return co_await platform::async::spawn_blocking(
        [app = std::move(app), path = std::move(path), root = std::move(project_root), allow_shared_folders] {
            return remote_fingerprint_blocking(*app, path, root, allow_shared_folders);
        });
}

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
        auto remote = co_await fingerprint_remote_preview_file(app, source->path, source->project_root,
                                                               source->allow_shared_folders);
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
