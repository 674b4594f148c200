// The kernel's confinement of every git run of the Git views.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <utility>
#include <string_view>
#include <vector>

namespace tovalo::platform::process {
struct ChildConfinement;
}

namespace tovalo::utils::git {

// Where a view's git may not run at all: the kernel has no Landlock.
inline constexpr std::string_view kNoLandlock =
    "Git views need the kernel's Landlock confinement, which this system does not offer";

// Whether the kernel offers the confinement every view's git runs under.
// Where it does not, the views fail with kNoLandlock, and the file listings
// walk a repository's folder as they walk one that holds none.
bool view_confinement_offered();

// The files of the user's global Git settings, as Git finds them: the
// settings files $XDG_CONFIG_HOME/git/config (~/.config/git/config) and
// ~/.gitconfig, the files they include (include.path and
// includeIf.<condition>.path, whatever the condition, to Git's depth), and
// the ignore and attributes files they name (core.excludesFile,
// core.attributesFile) or Git's defaults beside the first. Absolute, as
// named (a link among them leads to the file read), present or not: a
// change of any of them, or of where one leads, is a change of the settings.
// Found again only when one of them changed.
std::vector<std::filesystem::path> global_settings_files();

// A git child confined by Landlock: it reads beneath `readable` (the
// repository's folders, as found before the run; with
// `readable_through_no_link`, each reached through no link now, or the child
// is refused), the system's libraries, loader cache and locales, Git's shared
// files, Git's exec-path and the folders its loader takes its libraries from
// (never one holding the home folder, a credential place of it or one of the
// program's own folders), the user's global settings files
// (global_settings_files, each where its links lead, when it is a regular
// file), and the null device, which it alone may write; it executes the git program,
// its loader and the programs of Git's exec-path, and nothing else (no
// shell, no filter, hook or helper of a setting); it reaches no socket, port
// or process outside its domain of the kinds the kernel can refuse
// (platform::process::LandlockRuleset says which). Where the system can
// make one (platform::process::mount_namespace_offered), it runs in a mount
// namespace holding only what it is granted, so that what lies outside is
// absent instead of refused where it exists. A refusal (kNoLandlock)
// where the kernel cannot confine it; null when no git is found, so that its
// start fails as before.
std::shared_ptr<const platform::process::ChildConfinement> view_confinement(
    const std::vector<std::filesystem::path>& readable, bool readable_through_no_link = false);

#ifdef TOVALO_TEST_SEAMS
// Test builds only: while alive, every view's git is also granted these
// accesses (platform::process::LandlockAccess) beneath these paths, for the
// scripted gits of the tests that start programs and write their ids.
class ScopedViewConfinementAllowanceForTests {
public:
    explicit ScopedViewConfinementAllowanceForTests(std::vector<std::pair<std::filesystem::path, std::uint32_t>> extra);
    ~ScopedViewConfinementAllowanceForTests();
    ScopedViewConfinementAllowanceForTests(const ScopedViewConfinementAllowanceForTests&) = delete;
    ScopedViewConfinementAllowanceForTests& operator=(const ScopedViewConfinementAllowanceForTests&) = delete;

private:
    std::vector<std::pair<std::filesystem::path, std::uint32_t>> previous_;
};
#endif

} // namespace tovalo::utils::git
