// A deleted file reported with an empty diff gets its last committed content
// back from Git, so that its row still shows what was removed. The rows are
// built without it (building runs no program); a load reads the texts of all
// its rows' deletions afterwards, in one pass in the workspace's lane, through
// the Git views' own command and under the admission of whoever asked.
#pragma once

#include "chat/contracts/timeline.hpp"
#include "chat/presentation/models/timeline_blocks/blocks.hpp"
#include "platform/async/held_for_work.hpp"
#include "platform/async/task_fwd.hpp"
#include "utils/git/view_command.hpp"

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tovalo::chat::presentation::timeline::patches::patch_blocks {

// What a load may spend on its deletions, all of them together: a repository
// that stalls git (a FIFO its settings include) costs the load this once, and
// its rows show the deletions without their lines. In test builds a view run
// limit in force (utils/git/run_limit.hpp) replaces it.
inline constexpr std::chrono::seconds kDeletedTextsTimeLimit{10};
// One file's text past this is left out; so is every text once the load's
// texts together would pass kDeletedTextsMaxBytes.
inline constexpr std::size_t kCommittedContentMaxBytes = 1024 * 1024;
inline constexpr std::size_t kDeletedTextsMaxBytes = 8 * 1024 * 1024;
// Deletions past this many in one load keep their rows as they came.
inline constexpr std::size_t kMaxDeletedTexts = 256;

// Where the committed texts of a load's deletions are read, and which of them.
struct DeletedTextPlace {
    // Git's "-C" folder: the deletions' paths are relative to it.
    std::filesystem::path directory;
    // The repository every run goes to, for a reader whose views are pinned.
    std::optional<utils::git::PinnedRepository> repository;
    // The paths whose text the reader may see (a subset of those asked).
    std::vector<std::string> paths;
};

// Who reads a load decides where and which, and what it holds only for work
// that runs.
struct DeletedTextAdmission {
    // Given the session's workspace and the deletions' paths, the place, or
    // none when nothing may be read there. Awaited in the workspace's lane
    // within the load's bound: an admission that runs git awaits it on the
    // runtime (a phone's), so that no thread waits on a git that stalls, and
    // it ends with the load.
    std::function<platform::async::Task<std::optional<DeletedTextPlace>>(std::filesystem::path workspace,
                                                                          std::vector<std::string> paths)>
        place;
    // Put down while the load waits for the workspace's lane and the pass's
    // git (a phone call's relay permit), and taken up again before the load
    // goes on, however the pass ended.
    std::shared_ptr<platform::async::HeldForWork> held = nullptr;
};

// The desktop's own: every path, in the workspace's folder, git finding the
// repository from there.
DeletedTextAdmission desktop_deleted_text_admission();

// The workspace-relative paths (without "..", distinct, in row order, at most
// kMaxDeletedTexts) of the rows' deletions whose diff counts no lines. A path
// holding a line feed or a carriage return is none of them: git's batch
// input names one object a line, as its own line reading splits them.
std::vector<std::string> empty_deletion_paths(const std::vector<models::timeline_blocks::ChatTimelineBlock>& rows);

// Each such deletion whose path `texts` holds gets `build_delete_diff` of
// that text as its diff, and its row the line count; the others stay.
void apply_deleted_texts(std::vector<models::timeline_blocks::ChatTimelineBlock>& rows,
                         const std::map<std::string, std::string>& texts);

// The texts "HEAD:./{path}" names at `place` for each of its paths that is a
// blob within the bounds: one git run asks for the sizes, one for the
// contents, both awaited on the runtime, ending by `deadline` and with their
// caller. Any failure (git not started, not a repository, no such path, past
// a bound, a pinned store no longer its own) leaves the paths it touches out.
platform::async::Task<std::map<std::string, std::string>> read_committed_texts(
    DeletedTextPlace place, std::chrono::steady_clock::time_point deadline);

// The whole pass of one load, in the workspace's lane within
// kDeletedTextsTimeLimit: the rows' deletions admitted by `admission` get
// their text. Without a workspace or a deletion, nothing runs.
platform::async::Task<void> fill_deleted_texts(std::vector<models::timeline_blocks::ChatTimelineBlock>& rows,
                                               std::optional<std::string> workspace, DeletedTextAdmission admission);

// The four header lines of a deleted file, then, for content that is not
// empty, one hunk removing every line. No final line feed.
std::string build_delete_diff(std::string_view path, std::string_view content);

} // namespace tovalo::chat::presentation::timeline::patches::patch_blocks
