#include "chat/presentation/timeline/patches/patch_blocks/deletion.hpp"

#include "chat/presentation/timeline/patches/patch_blocks/statistics.hpp"
#include "platform/async/runtime.hpp"
#include "platform/log/log.hpp"
#include "platform/process/child.hpp"
#include "platform/process/command.hpp"
#include "platform/text/utf8.hpp"
#include "utils/git/run_limit.hpp"
#include "utils/git/view_jobs.hpp"
#include "utils/git/view_run.hpp"
#include "utils/text/lines.hpp"
#include "utils/text/unicode.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <set>
#include <utility>

namespace tovalo::chat::presentation::timeline::patches::patch_blocks {

namespace process = platform::process;
using models::timeline_blocks::ChatTimelineActivityBlock;
using models::timeline_blocks::ChatTimelineBlock;

namespace {

constexpr std::string_view kTarget = "chat::presentation::timeline::patches";

bool is_plain_relative(std::string_view path) {
    const std::filesystem::path p{std::string(path)};
    if (path.empty() || !p.is_relative()) return false;
    for (const auto& component : p) {
        if (component == "..") return false;
    }
    // One line of git's batch input names one object, and git drops a
    // carriage return that ends its line: "c\r" would name "c".
    return path.find_first_of(std::string_view("\n\r\0", 3)) == std::string_view::npos;
}

// The patch action of a row that shows a deletion without any removed line.
const actions::ChatPresentationPatchAction* empty_deletion(const ChatTimelineBlock& row) {
    const auto* activity = std::get_if<ChatTimelineActivityBlock>(&row.value);
    if (!activity || !activity->activity.action) return nullptr;
    const auto* patch = std::get_if<actions::ChatPresentationPatchAction>(&activity->activity.action->value);
    if (!patch || patch->file_change.kind.type != contracts::ChatFileChangeKind::Type::Delete) return nullptr;
    if (count_change_stats(patch->file_change.diff) != ChangeStats{}) return nullptr;
    if (!is_plain_relative(patch->file_change.path)) return nullptr;
    return patch;
}

actions::ChatPresentationPatchAction* empty_deletion(ChatTimelineBlock& row) {
    return const_cast<actions::ChatPresentationPatchAction*>(empty_deletion(std::as_const(row)));
}

std::chrono::steady_clock::duration remaining(std::chrono::steady_clock::time_point deadline) {
    return std::max(deadline - std::chrono::steady_clock::now(), std::chrono::steady_clock::duration::zero());
}

// One git run of the place, with `input` on its standard input, awaited on
// the runtime; its output when it succeeded in time. The command is made on
// the pool: it looks at the folders and Git's installation.
platform::async::Task<std::optional<std::string>> run_git(DeletedTextPlace place, std::vector<std::string> args,
                                                          std::string input,
                                                          std::chrono::steady_clock::time_point deadline) {
    if (remaining(deadline) <= std::chrono::steady_clock::duration::zero()) co_return std::nullopt;
    auto command = co_await platform::async::spawn_blocking(
        [directory = std::move(place.directory), repository = std::move(place.repository), args = std::move(args)]() mutable {
            return utils::git::view_command({std::move(args), std::move(directory), std::move(repository), {}});
        });
    const auto left = remaining(deadline);
    if (left <= std::chrono::steady_clock::duration::zero()) co_return std::nullopt;
    // Bounded by the load's own deadline, not a run's limit: no stall of the lane.
    auto ran = co_await utils::git::run_view(std::nullopt, std::move(command), left, std::move(input));
    if (!ran) {
        LOG_DEBUG(kTarget, "git of deleted files: {}", ran.error().detail());
        co_return std::nullopt;
    }
    if (!ran->status.success()) co_return std::nullopt;
    co_return std::move(ran->stdout_bytes);
}

std::vector<std::string> batch_check_args() { return {"cat-file", "--batch-check"}; }
std::vector<std::string> batch_args() { return {"cat-file", "--batch"}; }

// "<oid> <type> <size>" of a batch line; none for "<name> missing" and the like.
struct ObjectHeader {
    std::string oid;
    std::string type;
    std::size_t size = 0;
};

std::optional<ObjectHeader> parse_header(std::string_view line) {
    const auto first = line.find(' ');
    if (first == std::string_view::npos) return std::nullopt;
    const auto second = line.find(' ', first + 1);
    if (second == std::string_view::npos) return std::nullopt;
    ObjectHeader header{std::string(line.substr(0, first)), std::string(line.substr(first + 1, second - first - 1)), 0};
    const auto size = line.substr(second + 1);
    const auto [end, ec] = std::from_chars(size.data(), size.data() + size.size(), header.size);
    if (ec != std::errc{} || end != size.data() + size.size()) return std::nullopt;
    return header;
}

} // namespace

namespace {

platform::async::Task<std::optional<DeletedTextPlace>> every_path(std::filesystem::path workspace,
                                                                  std::vector<std::string> paths) {
    co_return DeletedTextPlace{std::move(workspace), std::nullopt, std::move(paths)};
}

} // namespace

DeletedTextAdmission desktop_deleted_text_admission() { return {every_path}; }

std::vector<std::string> empty_deletion_paths(const std::vector<ChatTimelineBlock>& rows) {
    std::vector<std::string> paths;
    std::set<std::string_view> seen;
    for (const auto& row : rows) {
        const auto* patch = empty_deletion(row);
        if (!patch || !seen.insert(patch->file_change.path).second) continue;
        if (paths.size() == kMaxDeletedTexts) break;
        paths.push_back(patch->file_change.path);
    }
    return paths;
}

void apply_deleted_texts(std::vector<ChatTimelineBlock>& rows, const std::map<std::string, std::string>& texts) {
    for (auto& row : rows) {
        auto* patch = empty_deletion(row);
        if (!patch) continue;
        const auto found = texts.find(patch->file_change.path);
        if (found == texts.end()) continue;
        patch->file_change.diff =
            build_delete_diff(patch->file_change.path, platform::text::from_utf8_lossy(found->second));
        const ChangeStats stats = count_file_change_stats(patch->file_change);
        patch->additions = stats.added;
        patch->deletions = stats.removed;
    }
}

platform::async::Task<std::map<std::string, std::string>> read_committed_texts(
    DeletedTextPlace place, std::chrono::steady_clock::time_point deadline) {
    std::map<std::string, std::string> texts;
    std::vector<std::string> paths;
    for (const auto& path : place.paths)
        if (is_plain_relative(path)) paths.push_back(path);
    if (paths.empty()) co_return texts;

    // The sizes first: a content is asked for only once it is known to fit.
    std::string names;
    for (const auto& path : paths) names += fmt::format("HEAD:./{}\n", path);
    const auto checked = co_await run_git(place, batch_check_args(), std::move(names), deadline);
    if (!checked) co_return texts;
    std::vector<std::pair<std::string, std::string>> wanted;  // oid, path
    std::size_t total = 0;
    std::string_view listing = *checked;
    for (const auto& path : paths) {
        const auto end = listing.find('\n');
        if (end == std::string_view::npos) break;
        const auto header = parse_header(listing.substr(0, end));
        listing.remove_prefix(end + 1);
        if (!header || header->type != "blob" || header->size > kCommittedContentMaxBytes) continue;
        if (header->size > kDeletedTextsMaxBytes - total) continue;
        total += header->size;
        wanted.emplace_back(header->oid, path);
    }
    if (wanted.empty()) co_return texts;

    std::string oids;
    for (const auto& [oid, path] : wanted) oids += oid + "\n";
    const auto contents = co_await run_git(place, batch_args(), std::move(oids), deadline);
    if (!contents) co_return texts;
    std::string_view rest = *contents;
    for (const auto& [oid, path] : wanted) {
        const auto end = rest.find('\n');
        if (end == std::string_view::npos) break;
        const auto header = parse_header(rest.substr(0, end));
        rest.remove_prefix(end + 1);
        if (!header) continue;
        // A content is its size's bytes and a line feed.
        if (header->oid != oid || header->size > kCommittedContentMaxBytes || rest.size() < header->size + 1) break;
        texts.emplace(path, std::string(rest.substr(0, header->size)));
        rest.remove_prefix(header->size + 1);
    }
    co_return texts;
}

namespace {

// Whoever reads decides first, then the texts are read with runs awaited on
// the runtime.
platform::async::Task<std::map<std::string, std::string>> deleted_texts(std::filesystem::path workspace,
                                                                        std::vector<std::string> paths,
                                                                        DeletedTextAdmission admission,
                                                                        std::chrono::steady_clock::time_point deadline) {
    auto place = co_await admission.place(std::move(workspace), std::move(paths));
    if (!place) co_return std::map<std::string, std::string>{};
    co_return co_await read_committed_texts(std::move(*place), deadline);
}

// A job in the workspace's lane, as the Git views' jobs are: a workspace whose
// git stalls holds one git child however many loads ask. Who admits is no
// key, so a load joins none; it waits its turn.
platform::async::Task<utils::git::ViewJobOutcome<std::map<std::string, std::string>>> read_deleted_texts(
    std::filesystem::path workspace, std::vector<std::string> paths, DeletedTextAdmission admission,
    std::chrono::steady_clock::time_point deadline) {
    utils::git::ViewJobKey key{workspace.native()};
    auto held = admission.held;
    return utils::git::run_view_job(
        std::move(key), deleted_texts(std::move(workspace), std::move(paths), std::move(admission), deadline),
        std::move(held));
}

} // namespace

platform::async::Task<void> fill_deleted_texts(std::vector<ChatTimelineBlock>& rows,
                                               std::optional<std::string> workspace, DeletedTextAdmission admission) {
    if (!workspace) co_return;
    const std::string_view trimmed = utils::text::trim(*workspace);
    if (trimmed.empty()) co_return;
    auto paths = empty_deletion_paths(rows);
    if (paths.empty()) co_return;
    const auto limit = utils::git::view_run_limit(kDeletedTextsTimeLimit);
    const auto deadline = std::chrono::steady_clock::now() + limit;
    // The job's own runs end by the deadline; the bound here also ends an
    // admission that takes longer, or a turn waited that long, and stops the
    // job's git with it.
    auto held = admission.held;
    auto read = co_await platform::async::timeout_at(
        deadline, read_deleted_texts(std::filesystem::path(std::string(trimmed)), std::move(paths),
                                     std::move(admission), deadline));
    if (!read) {
        // Ended while it waited, with what it holds put down.
        if (held) co_await held->take_up();
        LOG_DEBUG(kTarget, "the texts of deleted files took longer than {}", process::describe_seconds(limit));
        co_return;
    }
    if (!*read) {
        LOG_DEBUG(kTarget, "the texts of deleted files: {}", read->error());
        co_return;
    }
    apply_deleted_texts(rows, **read);
}

std::string build_delete_diff(std::string_view path, std::string_view content) {
    std::string diff = fmt::format("diff --git a/{0} b/{0}\ndeleted file mode 100644\n--- a/{0}\n+++ /dev/null", path);
    if (content.empty()) return diff;
    const auto lines = utils::text::split_lines(content);
    diff += fmt::format("\n@@ -1,{} +0,0 @@", std::max<std::size_t>(lines.size(), 1));
    for (std::string_view line : lines) {
        diff += "\n-";
        diff += line;
    }
    return diff;
}

} // namespace tovalo::chat::presentation::timeline::patches::patch_blocks
