/*
 * Builds the text brief from which an explainer page about a project's uncommitted changes is
 * written, together with its title. The brief is assembled in order: reader, question and
 * instructions, then the list of changed files, then as many patches as fit, then the names of
 * files whose patch was left out. Patches are read one at a time because the room for each depends
 * on what is already written. Part of the size limit is held back for the closing list, and a
 * final cut enforces the limit on the whole text.
 */
#include "services/explainers/brief.hpp"

#include "commands/filesystem/git_commands/git_commands.hpp"
#include "commands/filesystem/git/git_ops/patch.hpp"
#include "commands/filesystem/git/git_ops/pool.hpp"
#include "platform/async/runtime.hpp"
#include "platform/text/utf8.hpp"
#include "utils/text/characters.hpp"
#include "utils/text/unicode.hpp"

#include <filesystem>

namespace tovalo::services::explainers {

namespace {

using commands::filesystem::git::git_types::GitDiffDetailResponse;
using commands::filesystem::git::git_types::GitDiffFileSummaryResponse;

constexpr std::string_view kQuestion = "What do the uncommitted changes of this project do, and why?";
constexpr std::string_view kContext =
    "The patches below show the uncommitted changes against the last commit. The project files show the same state.";
constexpr std::string_view kUpdateParagraph =
    "The saved document explains older facts of the same subject. Update it so that it explains the facts below. "
    "Remove each part that is not true now. Keep each part that is still true.";
constexpr std::string_view kInstructions =
    "Make an explainer page. Answer the question first. Use the facts below. When a fact needs more context, read "
    "the project files that you need. Do not guess a reason that the facts and the files do not show. When the "
    "reason is not known, say so.\n"
    "\n"
    "Draw these visuals:\n"
    "- The flow of the change: the steps from the request to the result.\n"
    "- A map of the changed parts: the changed files, grouped by folder or by function.\n"
    "- Before and after: for each important change, what the code did before and what it does now.\n"
    "Use the sheet layout of the authoring guide, with one lettered panel for each main part: for example the "
    "request, the flow of the change, the changed parts, before and after, the checks, and the open points. When "
    "the work has fewer than four parts, use the normal page.";
constexpr std::string_view kOmittedHeading =
    "\nThe brief has no room for the patches of these files. Read the files in the project:\n";
constexpr std::string_view kSizeNote =
    "\n\n(The brief reached its size limit. Read the project files for the remaining facts.)";
// Both count characters, not bytes, and leave out the "Explanation: " prefix. 57 kept characters
// plus the three dots make 60 again, so a cut title is never longer than an uncut one.
constexpr std::size_t kTitleChars = 60;
constexpr std::size_t kTitleCutChars = 57;

// Covers U+0000 to U+001F, DEL, and U+0080 to U+009F, so line breaks and tabs are included.
bool is_control(char32_t c) { return c <= 0x1F || (c >= 0x7F && c <= 0x9F); }

// The largest character boundary at or below `limit`.
std::size_t char_boundary_at_or_below(std::string_view text, std::size_t limit) {
    if (limit >= text.size()) return text.size();
    // UTF-8 continuation bytes have the form 10xxxxxx; stepping back over them lands on the first
    // byte of a character. In "ab€" the euro sign fills bytes 2 to 4, so a limit of 3 gives 2 and
    // the whole sign is left out.
    std::size_t at = limit;
    while (at > 0 && (static_cast<unsigned char>(text[at]) & 0xC0) == 0x80) --at;
    return at;
}

// The patch's admission runs git on the project's repository, in its lane.
platform::async::Task<
    commands::filesystem::git::git_ops::PoolOutcome<std::optional<commands::filesystem::git::git_ops::patch::PatchConfinement>>>
patch_admission(const decltype(RemoteGitView::patch_confinement)& confine, std::string project, std::string path) {
    // The job is keyed by the project alone, not by the path. This is a plain function and not a
    // coroutine, so `confine` is called before it returns.
    auto key = commands::filesystem::git::git_ops::lone_key(std::move(project));
    return commands::filesystem::git::git_ops::run_job(std::move(key), confine(std::move(path)));
}

} // namespace

// Returns the staged patch followed by the unstaged one. No value means that the read failed or
// was not admitted; an empty string means that both patches were blank. `remote` is held by
// reference across the waits, so the caller must keep it alive until the task ends.
platform::async::Task<std::optional<std::string>> patch_text(std::string project_directory, std::string path,
                                                             std::uint64_t limit,
                                                             const std::optional<RemoteGitView>& remote) {
    namespace patch_ops = commands::filesystem::git::git_ops::patch;
    std::optional<commands::filesystem::git::git_types::GitFileDiffPatchResponse> patch;
    if (remote) {
        // Project and path are copied here because the read below still needs them.
        auto admitted = co_await patch_admission(remote->patch_confinement, project_directory, path);
        // Two separate refusals: the job itself failed, or it ran and gave no confinement. Either
        // way no patch is read, and there is no fallback to the local command.
        if (!admitted || !*admitted) co_return std::nullopt;
        auto confinement = std::move(*admitted);
        auto read = co_await patch_ops::get_git_file_diff_patch(std::move(project_directory), std::move(path), limit,
                                                                std::move(*confinement));
        if (!read) co_return std::nullopt;
        patch = std::move(*read);
    } else {
        auto read = co_await commands::filesystem::git_commands::get_git_file_diff_patch_command(
            std::move(project_directory), std::move(path), limit);
        if (!read) co_return std::nullopt;
        patch = std::move(*read);
    }
    std::string out;
    for (const std::string* part : {&patch->staged_patch, &patch->unstaged_patch}) {
        // A blank part adds neither text nor a separator, so a file with only unstaged changes
        // starts directly with that patch.
        if (utils::text::is_blank(*part)) continue;
        if (!out.empty()) out.push_back('\n');
        out += *part;
    }
    co_return out;
}

namespace brief {

// The update paragraph, when wanted, comes before everything else; the context comes last so that
// the caller can append the facts right after it.
std::string head(std::string_view question, std::string_view context, bool update) {
    std::string out;
    if (update) {
        out += kUpdateParagraph;
        out += "\n\n";
    }
    // The question and context are passed as arguments, so braces inside them are not read as
    // format fields.
    out += fmt::format(
        "Reader: a person who works on this project with an AI coding agent. The reader knows the project but did "
        "not watch each step of the work.\nQuestion: {}\n\n{}\n\n{}",
        question, kInstructions, context);
    return out;
}

// Gives one line per file, for example "a.cpp -> b.cpp (renamed, staged, not staged, +3 -1
// lines)". The states are not exclusive: a file can be staged and have further unstaged changes.
std::string file_change_words(const GitDiffFileSummaryResponse& file) {
    const std::string path = file.old_path ? fmt::format("{} -> {}", *file.old_path, file.path) : file.path;
    std::string state;
    auto add_state = [&state](std::string_view word) {
        if (!state.empty()) state += ", ";
        state += word;
    };
    if (file.staged) add_state("staged");
    if (file.unstaged) add_state("not staged");
    if (file.untracked) add_state("not tracked");
    const std::string size =
        file.binary ? std::string("binary file") : fmt::format("+{} -{} lines", file.additions, file.deletions);
    return fmt::format("{} ({}, {}, {})", path, file.status, state, size);
}

void write_omitted(std::string& brief, const std::vector<std::string>& omitted) {
    if (omitted.empty()) return;
    std::string section(kOmittedHeading);
    for (const auto& path : omitted) {
        // The 3 counts "- " and the line break around the path. The first path that does not fit
        // ends the list, even if a later, shorter one would.
        if (section.size() + path.size() + 3 <= kOmittedListBytes) {
            section += fmt::format("- {}\n", path);
        } else {
            section += "- and more files\n";
            break;
        }
    }
    brief += section;
}

std::string title(std::string_view text) {
    std::string kept;
    kept.reserve(text.size());
    for (const auto& ch : utils::text::decode_lossy(text)) {
        // Control characters are removed, not replaced by a space: "a", line break, "b" becomes
        // "ab". This keeps the title on one line.
        if (is_control(ch.cp)) continue;
        kept.append(text.substr(ch.offset, ch.length));
    }
    const std::string_view trimmed = utils::text::trim(kept);
    if (utils::text::char_count(trimmed) <= kTitleChars) return fmt::format("Explanation: {}", trimmed);
    // Trimming again after the cut avoids a space before the dots when character 57 is a blank.
    return fmt::format("Explanation: {}...", utils::text::trim_end(utils::text::first_chars(trimmed, kTitleCutChars)));
}

std::string project_title(std::string_view project_directory) {
    // The last component as a path reads it: trailing separators do not count,
    // and ".." names no folder.
    std::string_view trimmed = project_directory;
    while (trimmed.size() > 1 && trimmed.back() == '/') trimmed.remove_suffix(1);
    std::string name = std::filesystem::path(trimmed).filename().string();
    // For "/" the name is empty, so the full directory is used instead. The fixed words before the
    // name take 23 characters, which leaves 37 for a folder name before the title is cut.
    if (name.empty() || name == ".." || !platform::text::is_valid_utf8(name)) name = std::string(project_directory);
    return title(fmt::format("uncommitted changes in {}", name));
}

void limit_size(std::string& brief) {
    if (brief.size() <= kBriefLimitBytes) return;
    // The note's size is taken off first, so text and note together stay within the limit. The
    // limit must be larger than the note, as the subtraction is unsigned.
    brief.resize(char_boundary_at_or_below(brief, kBriefLimitBytes - kSizeNote.size()));
    brief += kSizeNote;
}

// `detail` is only referenced and is read after each wait, so it must outlive the task. `remote`
// is taken by value, which keeps it alive for the patch reads.
platform::async::Task<ChangesBrief> changes_brief(std::string project_directory, const GitDiffDetailResponse& detail,
                                                  bool updates_saved_document,
                                                  std::optional<RemoteGitView> remote) {
    std::string out = head(kQuestion, kContext, updates_saved_document);
    out += fmt::format("\n\nFacts of the uncommitted changes\nProject: {}\nBranch: {}\nChanged files: {}{}\n",
                       project_directory, detail.branch.value_or("no branch"), detail.total_files,
                       detail.truncated ? " (the list below is not complete)" : "");
    const std::size_t listed = std::min(detail.files.size(), kListedFileLines);
    for (std::size_t i = 0; i < listed; ++i) out += fmt::format("- {}\n", file_change_words(detail.files[i]));
    if (detail.files.size() > kListedFileLines) {
        // Counts the entries of `detail.files` beyond the listed ones. It is not derived from
        // total_files, which is printed separately above.
        out += fmt::format("- and {} more files\n", detail.files.size() - kListedFileLines);
    }
    out += "\nPatches:\n";

    std::vector<std::string> omitted;
    for (const auto& file : detail.files) {
        // A binary file gets no patch and no entry among the omitted ones.
        if (file.binary) continue;
        const std::size_t reserved = kBriefLimitBytes - kOmittedListBytes;
        // Clamped to 0 because an unsigned subtraction would wrap to a huge budget once the text
        // has passed the reserved mark.
        const std::size_t budget = out.size() >= reserved ? 0 : reserved - out.size();
        // With too little room left the patch is not even read, which saves a git run for each
        // remaining file.
        if (budget <= kPatchMinimumBudget) {
            omitted.push_back(file.path);
            continue;
        }
        auto patch = co_await patch_text(project_directory, file.path, budget, remote);
        if (!patch) {
            omitted.push_back(file.path);
            continue;
        }
        const std::string_view trimmed = utils::text::trim_end(*patch);
        if (trimmed.empty()) {
            omitted.push_back(file.path);
            continue;
        }
        std::string section = fmt::format("\n{}:\n```diff\n{}\n```\n", file.path, trimmed);
        // The read was limited to the budget without its wrapping. With a budget of 1000 and the
        // path "a.cpp", heading and fences add 21 bytes, so a patch of 990 bytes makes 1011 and is
        // left out whole instead of being cut. The loop goes on, since a later, smaller patch may
        // still fit.
        if (section.size() > budget) {
            omitted.push_back(file.path);
            continue;
        }
        out += section;
    }
    write_omitted(out, omitted);
    // Must come last: it cuts from the end, so the omitted list is lost before any patch or
    // instruction.
    limit_size(out);
    co_return ChangesBrief{std::move(out), project_title(project_directory)};
}

} // namespace brief

} // namespace tovalo::services::explainers
