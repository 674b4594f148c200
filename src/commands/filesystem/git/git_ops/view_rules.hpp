// How every status and diff of the Git views finds renames and lists
// untracked files. A view joins the outputs of several runs by name (a
// status and two numstats), so those runs must find renames alike and list
// the same files; each run is given the rules the settings read just before
// it hold (git_command), as "-c" settings no option of the run overrides.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace tovalo::commands::filesystem::git::git_ops {

// The rules of `listing`, what utils::git::view_settings_query printed (empty
// when it found nothing): every untracked file listed one by one, as the
// views list them (status.showUntrackedFiles=all), and renames found as the
// user's `git status` finds them, in every status and diff alike:
// status.renames, else diff.renames, else renames without copies, with
// status.renameLimit, else diff.renameLimit, when one is set. A value Git
// would refuse is given no rule, so that the view fails as `git status` does.
std::vector<std::string> view_rules(std::string_view listing);

} // namespace tovalo::commands::filesystem::git::git_ops
