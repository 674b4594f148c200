// How a path that a mobile client names becomes the file or folder a method
// works on, and which it may reach at all.
//
// One resolution for every such path (resolve_remote_path): the kernel
// resolves it beneath the descriptor of the place it lies in by its text
// (openat2 with RESOLVE_BENEATH), and refuses alike whatever would leave the
// place, never looking there. The work goes on from the descriptor it
// opened, or from the path beneath the place it reached, never from the
// client's text. A place is the project, or, with the client's opt-in flag,
// one of the application folders that chat rows link to (browsing: the home
// folder and the known projects); never a credential folder, an agent's home
// or the application's own private state in them. A relay client must not
// reach the desktop user's secrets, nor tell what lies outside the places,
// through a path.
#pragma once

#include "platform/process/child.hpp"
#include "remote_api/error.hpp"
#include "remote_api/handlers/files/project_validation.hpp"
#include "utils/paths/components.hpp"

#include <sys/stat.h>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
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

// The places no remote client reads, whatever the project: the credential
// locations of the home folder, the Claude main folder and accounts, a Codex
// home, the browser bridge's folder, and the application's own data,
// configuration, cache, runtime and temp folders outside the shared folders.
// Made (blocking: each folder resolved once) for one phone call, which judges
// every path and folder it meets by them (CallExclusions); nothing of them is
// kept from one call to the next, so that a folder made, removed or swapped
// for a link is judged as it is when the next call comes.
class RemoteExclusions {
public:
    explicit RemoteExclusions(const platform::shell::AppHandle& app);
    // Whether a canonical path lies in such a place; no file system access.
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
    // Whether a shared folder is `canonical` or lies below it. No file system
    // access.
    bool leads_to_shared(const std::filesystem::path& canonical) const;
    // The home folder they were made for, as named; none when unknown.
    const std::optional<std::filesystem::path>& home() const { return home_; }
    // The application's "pasted-images" folder (a shared folder) in the form
    // a canonical path below it has; none when the data folder is not absolute.
    const std::optional<std::filesystem::path>& pasted_images() const { return pasted_images_; }

private:
    std::optional<std::filesystem::path> home_;
    std::vector<std::filesystem::path> private_;
    std::vector<std::filesystem::path> shared_;
    std::optional<std::filesystem::path> pasted_images_;
    // The components of home_, private_ and shared_, split once: excludes()
    // splits only the path it is asked about.
    std::vector<utils::paths::PathComponent> home_components_;
    std::vector<std::vector<utils::paths::PathComponent>> private_components_;
    std::vector<std::vector<utils::paths::PathComponent>> shared_components_;
    // Every excluded place, in the normal forms a canonical folder holding it
    // has, as text: reaches_excluded compares leading parts by text alone.
    std::vector<std::string> held_;
};

#ifdef TOVALO_TEST_SEAMS
// Test builds only: how many RemoteExclusions this process has made, so that
// a test tells what a call's admission costs by what it builds.
std::uint64_t remote_exclusions_built_for_tests();
#endif

// The one owner of a phone call's exclusions and of the known projects they
// judge: made with the call (no file system access), it makes each the
// first time a step of the call asks (blocking: on the pool) and hands the
// same to every later step, whichever thread it runs on; a call that judges
// no path makes none. Every step of a call that judges a path or a folder
// (the project's admission, a read's places, a Git scope, a listing's rows,
// a chat load's deleted texts) takes them from here, never making its own,
// so that no two steps of one call see the desktop's folders differently.
class CallExclusions {
public:
    explicit CallExclusions(std::shared_ptr<const platform::shell::AppHandle> app) : app_(std::move(app)) {}
    CallExclusions(const CallExclusions&) = delete;
    CallExclusions& operator=(const CallExclusions&) = delete;
    // Blocking the first time.
    const std::shared_ptr<const RemoteExclusions>& get() const;
    // The known projects as these exclusions judge them (files::known_projects),
    // or the database's failure. Blocking the first time.
    const Result<KnownProjects>& known_projects() const;

private:
    std::shared_ptr<const platform::shell::AppHandle> app_;
    mutable std::once_flag made_;
    mutable std::shared_ptr<const RemoteExclusions> exclusions_;
    mutable std::once_flag known_made_;
    mutable Result<KnownProjects> known_;
};

// A call's owner, shared by the steps (and the closures) that outlive its first frame.
inline std::shared_ptr<const CallExclusions> call_exclusions(std::shared_ptr<const platform::shell::AppHandle> app) {
    return std::make_shared<const CallExclusions>(std::move(app));
}

// A path admitted for reading: where the resolution reached (absolute, no
// link, "." or ".." on it) and the folder (canonical) it lies in, the project
// or a shared folder.
struct AdmittedReadPath {
    std::filesystem::path canonical;
    std::filesystem::path root;
};

// Whether a phone's lookups look through the links they meet in a place.
enum class RemoteLinks { Followed, Refused };

// The folders a phone's paths may lead into, each entered by its canonical
// form and recognised in a path by that form or the one it is named by, and
// the places below them no phone reads (the call's RemoteExclusions). Links
// are looked through (RemoteLinks::Followed) only in a place that holds no
// excluded place, which the kernel's lookup would otherwise enter and tell
// of. Blocking to make: each folder is resolved.
class RemotePlaces {
public:
    RemotePlaces(std::shared_ptr<const RemoteExclusions> exclusions, const std::vector<std::filesystem::path>& folders,
                 RemoteLinks links);
    // A read's: the project and, with the client's opt-in flag, the shared
    // application folders, links followed.
    static RemotePlaces for_reads(const platform::shell::AppHandle& app,
                                  std::shared_ptr<const RemoteExclusions> exclusions,
                                  const std::filesystem::path& project_root, bool allow_shared_folders);
    // Browsing's: the home folder and the known projects. A listing never
    // looks through a link.
    static std::expected<RemotePlaces, RpcError> for_browsing(const CallExclusions& exclusions);

    struct Held {
        std::size_t index;
        // `position` below the place's form, as written ("." and empty names dropped).
        std::filesystem::path rest;
    };
    // The place whose form is the longest leading part of `position`.
    std::optional<Held> holding(const std::filesystem::path& position) const;
    const std::filesystem::path& canonical(std::size_t index) const { return places_[index].canonical; }
    bool follows_links(std::size_t index) const { return places_[index].links_followed; }
    bool excludes(const std::filesystem::path& resolved) const { return exclusions_->excludes(resolved); }
    // Whether `resolved` is a place's root or a shared folder, or a folder on
    // the way to one.
    bool leads_to_a_place(const std::filesystem::path& resolved) const;
    // Whether a name of `rest`, walked by its text from the place's root
    // (exact where no link is looked through), is an excluded place that
    // leads to no place. No file system access.
    bool names_an_excluded_place(std::size_t index, const std::filesystem::path& rest) const;

private:
    struct Place {
        std::filesystem::path canonical;
        std::vector<std::filesystem::path> forms;
        bool links_followed = false;
    };
    std::vector<Place> places_;
    std::shared_ptr<const RemoteExclusions> exclusions_;
};

struct OpenedRemoteFile {
    platform::process::UniqueFd fd;
    struct stat metadata {};
    // Where it was admitted: a later open of the same file goes beneath `root` again.
    AdmittedReadPath admitted;
};

// The beginnings of the -32603 texts of resolve_remote_path, each followed
// by ": {system text}": the open of what the path reached failed, or its
// metadata could not be read. The methods keep their own words for these.
struct RemoteOpenFailureTexts {
    std::string_view open = "Failed to open file";
    std::string_view inspect = "Failed to inspect file";
};

// Blocking. The one resolution of a path a phone names (absolute, "~"
// expanded and a relative text joined already): the place it lies in by its
// text, then the rest opened beneath the place's descriptor with open(2)
// `flags` (O_PATH for none; O_CLOEXEC added) by
// platform::fs::open_in_place, links looked through where the place follows
// them and refused as outside elsewhere. A path outside the places by its
// text, or whose text or link leaves its place, or that reaches an excluded
// place, is refused alike whatever is there, what it is and whether it may
// be read (-32602 kPathOutsideSharedFolders), and so is one through a link
// where links are not looked through, or through more links than the kernel
// follows in one lookup (a loop among them); where no link is looked
// through, every name is judged before the kernel looks it up. Inside a
// place a lookup that fails is refused in the desktop's words: "This file is
// not on the desktop now.", "The desktop has no permission to read this
// path.", "The desktop cannot read this path: {system text}". What it reaches is
// named by where the kernel reached (platform::fs::descriptor_path), which
// must be the same file beneath the place with no link on the way. A FIFO
// is not waited for when `flags` holds O_NONBLOCK.
std::expected<OpenedRemoteFile, RpcError> resolve_remote_path(const RemotePlaces& places,
                                                              const std::filesystem::path& path, int flags,
                                                              RemoteOpenFailureTexts texts = {});

// True for resolve_remote_path's refusal of a path that leads out of the places.
bool is_outside_refusal(const RpcError& error);

// Blocking. resolve_remote_path in a read's places (judged by the call's
// `exclusions`), opened with O_PATH: where the path leads. Refusals as there.
std::expected<AdmittedReadPath, RpcError> admitted_remote_read_path(const platform::shell::AppHandle& app,
                                                                    const std::shared_ptr<const RemoteExclusions>& exclusions,
                                                                    const std::filesystem::path& path,
                                                                    const std::filesystem::path& project_root,
                                                                    bool allow_shared_folders);

// Blocking. resolve_remote_path in a read's places, opened for reading
// without blocking (the caller refuses what is not a regular file by
// `metadata`, in its own words). A later open of an admitted file (a
// stream's range, a preview's identity check) goes by this too.
std::expected<OpenedRemoteFile, RpcError> open_remote_read_file(const platform::shell::AppHandle& app,
                                                                const std::shared_ptr<const RemoteExclusions>& exclusions,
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

// "~" forms expanded, a relative path joined onto `base`: the path the
// desktop rule resolves. No file system access.
std::filesystem::path desktop_rule_candidate(std::string_view text, const std::filesystem::path& base);

// A file a read chose, opened, and the form of its path the method goes on
// with (content versions and cache names are derived from its text).
struct ChosenRemoteFile {
    std::filesystem::path path;
    OpenedRemoteFile opened;
};

// Blocking. The file "files.readContent" reads: the desktop rule's path
// resolved in a read's places, the flag ("allowExternalFile") opening the
// shared folders. It goes on by the resolved path, but for a chat
// attachment (an absolute or "~" path reaching the application's
// "pasted-images" folder, with the flag), which goes on as written.
std::expected<ChosenRemoteFile, RpcError> resolve_content_read_path(const platform::shell::AppHandle& app,
                                                                    const std::shared_ptr<const RemoteExclusions>& exclusions,
                                                                    std::string_view text,
                                                                    const std::filesystem::path& project_root,
                                                                    bool allow_external_file,
                                                                    RemoteOpenFailureTexts texts = {});
// Blocking. The file a media read uses, the same way with
// "allowExternalMedia"; an attachment goes on as written only for an image,
// video, audio or office document type.
std::expected<ChosenRemoteFile, RpcError> resolve_media_stream_read_path(
    const platform::shell::AppHandle& app, const std::shared_ptr<const RemoteExclusions>& exclusions,
    std::string_view text, const std::filesystem::path& project_root,
    std::optional<std::string_view> mime_type, bool allow_external_media, RemoteOpenFailureTexts texts = {});

} // namespace tovalo::remote_api::handlers::files
