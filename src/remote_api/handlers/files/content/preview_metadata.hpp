// The fingerprint of a file a preview reads: the SHA-256 of its bytes, taken
// with proof that the file neither changed nor was replaced while it was
// hashed; and "files.getPreviewMetadata", which describes a file, or its
// prepared rendition, by it.
#pragma once

#include "platform/async/task_fwd.hpp"
#include "remote_api/handlers/files/media/media_formats.hpp"
#include "remote_api/handlers/files/path_access.hpp"
#include "remote_api/handlers/namespace_dispatchers.hpp"
#include "remote_api/params.hpp"

#include <sys/stat.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace tovalo::platform::shell {
class AppHandle;
}

namespace tovalo::remote_api::handlers::files::content {

struct PreviewFingerprint {
    struct stat metadata {};  // taken after the last byte was hashed
    std::string sha256;       // 64 lower-case hexadecimal digits
};

// Streams the file through one 256 KiB buffer. A size or modification time
// that moved while hashing is -32003 "File changed while checking the
// preview. Open it again."; a path that now names another file is -32003
// "File was replaced while checking the preview. Open it again.".
//
// Every fingerprint (of a path, of an open file, of a file a client named)
// is taken from the process's memory of the file, unread, when the file
// still has what identifies its content there (device, inode, size,
// modification and change times to the nanosecond), and is kept there when
// the file had that identity before and after its read. A file changed
// within kPreviewRecentChange of its hashing is never trusted to its times (a
// second write in the same tick of the file system's clock would keep them):
// it is read again next time. So a phone's repeated requests of one large
// file, and the check of a derived file's source at its publication, read
// nothing of a file that has not changed.
inline constexpr std::chrono::seconds kPreviewRecentChange{2};
platform::async::Task<std::expected<PreviewFingerprint, RpcError>> fingerprint_preview_file(std::filesystem::path path);

// Blocking: the open file and the file the path names now are one file.
std::expected<void, RpcError> verify_current_preview_identity(int fd, const std::filesystem::path& path);

struct RemotePreviewFingerprint {
    PreviewFingerprint fingerprint;
    AdmittedReadPath admitted;  // where the hashed file was admitted
    // The descriptor hashed: whatever is made from the file reads it through
    // this, never through the path again.
    std::shared_ptr<const platform::process::UniqueFd> file;
};

// Blocking: the fingerprint of a file already open (a
// RemotePreviewFingerprint's descriptor, which `path` named), hashed again
// from its start.
std::expected<PreviewFingerprint, RpcError> fingerprint_open_preview_file(int fd, const std::filesystem::path& path);

// The same fingerprint of a file a client named, where its one resolution
// reached: opened beneath the folder it was admitted under with no link on
// the way (platform::fs::open_beneath, without blocking, never resolved
// again), hashed from that descriptor, and opened so again for the identity
// check. A link on the way is -32602 kPathOutsideSharedFolders at the open
// and "File was replaced while checking the preview. Open it again." at the
// check; an open that fails otherwise is -32603 "Failed to open preview file: {}".
platform::async::Task<std::expected<RemotePreviewFingerprint, RpcError>> fingerprint_remote_preview_file(
    AdmittedReadPath admitted);

// The same in two steps, so that the file can be read (by ffmpeg) while it
// is hashed: its open, and the fingerprint of what was opened.
struct OpenedPreviewFile {
    std::shared_ptr<const platform::process::UniqueFd> file;
    struct stat metadata {};  // of the open file, taken at its open
    AdmittedReadPath admitted;
    std::filesystem::path path;
};
platform::async::Task<std::expected<OpenedPreviewFile, RpcError>> open_remote_preview_file(AdmittedReadPath admitted);
platform::async::Task<std::expected<RemotePreviewFingerprint, RpcError>> fingerprint_opened_preview_file(
    OpenedPreviewFile opened);

// Whether a fingerprint of a file with this metadata would come from memory.
bool preview_hash_is_remembered(const struct stat& metadata);
// Whether two metadata of a file tell the same content (device, inode, size,
// modification and change times): what a fingerprint is remembered by.
bool same_preview_content(const struct stat& a, const struct stat& b);

struct FilePreviewMetadataRpcParams {
    static constexpr std::string_view kRecordName = "FilePreviewMetadataRpcParams";
    static constexpr bool kDenyUnknownFields = true;
    static constexpr std::array<params::ParamField, 5> kFields{
        {{"projectDirectory", false, params::ParamRole::Project}, {"path", false, params::ParamRole::Path}, {"allowExternalMedia", true}, {"mimeType", true}, {"purpose", true}}};
    std::string project_directory;
    std::string path;
    std::optional<bool> allow_external_media;
    std::optional<std::string> mime_type;
    std::optional<media::FileMediaRenditionPurpose> purpose;
    Result<void> read_field(std::size_t index, const nlohmann::json& value);
};

// {"byteCount", "contentVersion", "mimeType", "modifiedAt", "sha256"} of the
// file, or with "purpose" of its rendition (made first when missing).
platform::async::Task<DispatchResult> handle_files_get_preview_metadata(
    std::shared_ptr<platform::shell::AppHandle> app, FilePreviewMetadataRpcParams params);

#ifdef TOVALO_TEST_SEAMS
// Test builds only: how many bytes the fingerprints of this process have
// read, so that a test tells a fingerprint from memory from one that read.
std::uint64_t preview_bytes_hashed_for_tests();

// Test builds only: while alive, a file counts as changed recently within
// `margin` of its hashing instead of kPreviewRecentChange.
class ScopedPreviewRecentChangeForTests {
public:
    explicit ScopedPreviewRecentChangeForTests(std::chrono::nanoseconds margin);
    ~ScopedPreviewRecentChangeForTests();
    ScopedPreviewRecentChangeForTests(const ScopedPreviewRecentChangeForTests&) = delete;
    ScopedPreviewRecentChangeForTests& operator=(const ScopedPreviewRecentChangeForTests&) = delete;

private:
    std::chrono::nanoseconds previous_;
};

// Test builds only: while alive, every fingerprint begins `ahead` later than
// the system's clock says, as if the file had been last changed that long
// before it, so that a test sees the margin without waiting it out.
class ScopedPreviewClockAheadForTests {
public:
    explicit ScopedPreviewClockAheadForTests(std::chrono::nanoseconds ahead);
    ~ScopedPreviewClockAheadForTests();
    ScopedPreviewClockAheadForTests(const ScopedPreviewClockAheadForTests&) = delete;
    ScopedPreviewClockAheadForTests& operator=(const ScopedPreviewClockAheadForTests&) = delete;

private:
    std::chrono::nanoseconds previous_;
};

// Test builds only: while alive, every fingerprint calls `hook` with its path
// before opening the file and again after hashing its first block, and the
// open of a file a client named calls it once that file is open, so that a
// test can change or replace the file at those moments.
enum class FingerprintStage { Opening, Opened, FirstBlockHashed };
class ScopedFingerprintHookForTests {
public:
    explicit ScopedFingerprintHookForTests(std::function<void(const std::filesystem::path&, FingerprintStage)> hook);
    ~ScopedFingerprintHookForTests();
    ScopedFingerprintHookForTests(const ScopedFingerprintHookForTests&) = delete;
    ScopedFingerprintHookForTests& operator=(const ScopedFingerprintHookForTests&) = delete;
};
#endif

} // namespace tovalo::remote_api::handlers::files::content
