/*
 * Builds the key that tells one git run from another and words the two failures of a wait that
 * reached its limit. The key pairs the folder, which picks the lane, with a list of everything
 * that shapes the run, so two jobs share a key only when folder, repository and arguments all
 * agree.
 */
#include "commands/filesystem/git/git_ops/pool.hpp"

#include "platform/process/child.hpp"

#include <fmt/format.h>

namespace tovalo::commands::filesystem::git::git_ops {

ViewJobKey git_run_key(const GitPlace& place, std::vector<std::string> args) {
    std::vector<std::string> identity;
    identity.reserve(args.size() + 5);
    identity.push_back(place.dir);
    if (place.repository) {
        identity.emplace_back("pinned repository");
        identity.push_back(place.repository->git_dir.native());
        identity.push_back(place.repository->common_dir.native());
        identity.push_back(place.repository->work_tree.native());
    } else {
        // The label keeps the two cases apart: `status` without a pin gives folder, "found
        // repository", "arguments", "status", which no pinned run can equal.
        identity.emplace_back("found repository");
    }
    identity.emplace_back("arguments");
    identity.insert(identity.end(), std::make_move_iterator(args.begin()), std::make_move_iterator(args.end()));
    return ViewJobKey{place.dir, std::move(identity)};
}

std::string git_timed_out(platform::process::Duration limit) {
    return fmt::format("git timed out after {}", platform::process::describe_seconds(limit));
}

std::string file_system_unanswered(platform::process::Duration limit) {
    return fmt::format("the file system gave no answer within {}", platform::process::describe_seconds(limit));
}

} // namespace tovalo::commands::filesystem::git::git_ops
