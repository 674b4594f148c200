// How a path that a mobile client names becomes the path a "files" method
// reads, and which paths it may read at all.
//
// Choosing the path: the opt-in rules (a file outside the project, a chat
// attachment of the application) are tried first and the desktop rule last;
// they decide the form the method goes on with, which matters because content
// versions and cache names are derived from the path text.
//
// Admitting it: whatever rule chose it, a path is read only when its canonical
// form lies in the project, or, with the client's opt-in flag, in one of the
// application folders that chat rows link to; and never when it lies in a
// credential folder, an agent's home or the application's own private state.
// A relay client must not reach the desktop user's secrets through a path.
#pragma once

#include "platform/process/child.hpp"
#include "remote_api/error.hpp"
#include "utils/paths/components.hpp"

#include <sys/stat.h>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

namespace tovalo::platform::shell {
class AppHandle;
}

namespace tovalo::remote_api::handlers::files {

// The refusal of a path that the checks below do not admit.
inline constexpr std::string_view kPathOutsideSharedFolders =
    "This path is outside the project and the folders Tovalo shares with mobile devices.";

// The folders of the application that chat rows link to and a client may
// read with the opt-in flag: "pasted-images" and "agent-documents" of the data
// folder, "agent-speech" of the cache folder and the browser tool's "tovalo"
// folder in the user's cache folder.
std::vector<std::filesystem::path> shared_application_folders(const platform::shell::AppHandle& app);

// Blocking. True when a canonical path lies in a place no remote client reads,
// whatever the project: a credential location of the home folder, the Claude
// main folder or accounts, a Codex home, the browser bridge's folder, or the
// application's own data, configuration, cache, runtime or temp folders
// outside the shared folders.
bool is_remotely_excluded_path(const platform::shell::AppHandle& app, const std::filesystem::path& canonical);

// The places is_remotely_excluded_path refuses, found once (blocking) for a
// listing that asks about each of its rows.
class RemoteExclusions {
public:
    explicit RemoteExclusions(const platform::shell::AppHandle& app);
    // is_remotely_excluded_path of a canonical path; no file system access.
    bool excludes(const std::filesystem::path& canonical) const;
    // Whether some of the canonical folder `canonical` is excluded: it is, or
    // a place excludes() refuses by its path lies below it (existing or not:
    // one made later is refused as well), or the home folder does. No file
    // system access.
    bool reaches_excluded(const std::filesystem::path& canonical) const;
    // Whether a listing a remote client reaches leaves out an entry it found,
    // at `listed` (absolute, below a canonical folder, not resolved): by the
    // entry's own place alone, as excludes() judges it. A link is never
    // looked through: whatever it leads to, and whether that exists, the
    // listing answers it alike (a read of it is admitted where it leads). No
    // file system access.
    bool leaves_out(const std::filesystem::path& listed) const;
    // The home folder they were made for, as named; none when unknown.
    const std::optional<std::filesystem::path>& home() const { return home_; }

private:
    std::optional<std::filesystem::path> home_;
    std::vector<std::filesystem::path> private_;
    std::vector<std::filesystem::path> shared_;
    // The components of home_, private_ and shared_, split once: excludes()
    // splits only the path it is asked about.
    std::vector<utils::paths::PathComponent> home_components_;
    std::vector<std::vector<utils::paths::PathComponent>> private_components_;
    std::vector<std::vector<utils::paths::PathComponent>> shared_components_;
    // Every excluded place, in the forms a canonical folder holding it has.
    std::vector<std::filesystem::path> held_;
};

#ifdef TOVALO_TEST_SEAMS
// Test builds only: how many RemoteExclusions this process has made, so that
// a test tells what a call's admission costs by what it builds.
std::uint64_t remote_exclusions_built_for_tests();
#endif

// Blocking. The one read-path check of the remote API: admitted when the
// canonical form of `path` lies under `project_root` or, when
// `allow_shared_folders`, under a shared application folder, and is not
// excluded. Refusal: -32602 kPathOutsideSharedFolders.
std::expected<void, RpcError> admit_remote_read_path(const platform::shell::AppHandle& app,
                                                     const std::filesystem::path& path,
                                                     const std::filesystem::path& project_root,
                                                     bool allow_shared_folders);

// A path admitted for reading: its canonical form and the folder (canonical)
// it was admitted under, the project or a shared folder.
struct AdmittedReadPath {
    std::filesystem::path canonical;
    std::filesystem::path root;
};

// Blocking. admit_remote_read_path, telling where the path was admitted.
std::expected<AdmittedReadPath, RpcError> admitted_remote_read_path(const platform::shell::AppHandle& app,
                                                                    const std::filesystem::path& path,
                                                                    const std::filesystem::path& project_root,
                                                                    bool allow_shared_folders);

// Blocking. Refuses, before anything about the path itself is told, a path
// whose text cannot lead to an admitted place: the existing part of it
// resolved, the rest as written. A path that passes may still not exist; the
// full check follows once it is resolved.
std::expected<void, RpcError> pre_admit_remote_read_path(const platform::shell::AppHandle& app,
                                                         const std::filesystem::path& path,
                                                         const std::filesystem::path& project_root,
                                                         bool allow_shared_folders);

struct OpenedRemoteFile {
    platform::process::UniqueFd fd;
    struct stat metadata {};
    // Where it was admitted: a later open of the same file goes beneath `root` again.
    AdmittedReadPath admitted;
};

// The beginnings of the -32603 texts of open_remote_read_file, each followed
// by ": {system text}": the open failed, or the open file's metadata could
// not be read. The methods keep their own words for these.
struct RemoteOpenFailureTexts {
    std::string_view open = "Failed to open file";
    std::string_view inspect = "Failed to inspect file";
};

// Blocking. Admits `path` as admit_remote_read_path does and opens the
// canonical form beneath the folder it was admitted under, following no link
// and without blocking (so a FIFO holds no thread; the caller refuses what is
// not a regular file by `metadata`, in its own words): a link put on the way
// since the check is refused like the path outside (-32602
// kPathOutsideSharedFolders), another failure is -32603 "{texts.open}:
// {system text}". The one way a remote read opens a file a client names.
std::expected<OpenedRemoteFile, RpcError> open_remote_read_file(const platform::shell::AppHandle& app,
                                                                const std::filesystem::path& path,
                                                                const std::filesystem::path& project_root,
                                                                bool allow_shared_folders,
                                                                RemoteOpenFailureTexts texts = {});

// True for the errors of platform::fs::open_beneath that mean a component of
// the path is a link (or no folder) now: the admitted place is no longer
// what the path names.
bool is_swapped_for_a_link(const std::error_code& error);

// "~", "~/..." or "~\..." (trimmed) under the home folder; none otherwise.
std::optional<std::filesystem::path> expand_home_directory_shortcut(std::string_view text);

// Both canonicalised; false when either cannot be. Whole components: the
// root lies under itself, /srv/apple does not lie under /srv/app.
bool canonical_path_is_under_root(const std::filesystem::path& root, const std::filesystem::path& path);

// "~" forms expanded, a relative path joined onto `base`: what the desktop
// rule resolves.
std::filesystem::path desktop_rule_candidate(std::string_view text, const std::filesystem::path& base);

// Blocking. "~" forms expanded, a relative path joined onto `base`, the result
// canonicalised. Refusals (-32602): "This file is not on the desktop now.",
// "The desktop has no permission to read this path.", "The desktop cannot
// read this path: {system text}".
std::expected<std::filesystem::path, RpcError> resolve_desktop_file_read_path(std::string_view text,
                                                                              const std::filesystem::path& base);

// Blocking. An existing regular file named by an absolute or "~" path, as its
// canonical path; none for a file inside the project named without "~".
std::optional<std::filesystem::path> allowed_external_file_location_path(std::string_view text,
                                                                          const std::filesystem::path& project_root);
// Blocking. With the flag, the external file rule minus every file inside the project.
std::optional<std::filesystem::path> allowed_external_media_read_path(std::string_view text,
                                                                       const std::filesystem::path& project_root,
                                                                       bool allow);
// Blocking. With the flag, an absolute path whose canonical form lies in the
// application's "pasted-images" folder, returned as written.
std::optional<std::filesystem::path> allowed_app_managed_chat_attachment_read_path(
    const platform::shell::AppHandle& app, std::string_view text, bool allow);
// Blocking. The same, for an image, video, audio or office document type only.
std::optional<std::filesystem::path> allowed_app_managed_chat_attachment_media_read_path(
    const platform::shell::AppHandle& app, std::string_view text, std::optional<std::string_view> mime_type,
    bool allow);

// Blocking. The path "files.readContent" reads: the external file rule (with
// "allowExternalFile"), the attachment rule, then the desktop rule; the chosen
// path must then pass admit_remote_read_path, with the flag opening the
// shared folders. The desktop rule's own refusals come only after
// pre_admit_remote_read_path: they never tell of a place a client may not read.
std::expected<std::filesystem::path, RpcError> resolve_content_read_path(const platform::shell::AppHandle& app,
                                                                         std::string_view text,
                                                                         const std::filesystem::path& project_root,
                                                                         bool allow_external_file);
// Blocking. The path a media read uses: the external media rule, the
// attachment media rule, then the desktop rule, admitted the same way with
// "allowExternalMedia".
std::expected<std::filesystem::path, RpcError> resolve_media_stream_read_path(
    const platform::shell::AppHandle& app, std::string_view text, const std::filesystem::path& project_root,
    std::optional<std::string_view> mime_type, bool allow_external_media);

} // namespace tovalo::remote_api::handlers::files
