// The brief of an explainer job: what the document worker is asked to explain
// about a project's uncommitted changes, built from the change summary taken
// at start and from each changed file's patch, within 65,536 bytes. Files whose
// patch does not fit are named in a list of their own; binary files are listed
// but never patched.
#pragma once

#include "commands/filesystem/git/git_types.hpp"
#include "services/explainers/git_view.hpp"
#include "platform/async/task_fwd.hpp"

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tovalo::services::explainers {

inline constexpr std::size_t kBriefLimitBytes = 65536;

// The staged and unstaged patches of one file that are not blank, joined by a
// line feed; nothing when the patch cannot be read or may not be shown. A
// phone's explainer reads it through `remote`.
platform::async::Task<std::optional<std::string>> patch_text(std::string project_directory, std::string path,
                                                             std::uint64_t limit,
                                                             const std::optional<RemoteGitView>& remote = std::nullopt);

namespace brief {

inline constexpr std::size_t kListedFileLines = 150;
inline constexpr std::size_t kOmittedListBytes = 3072;
inline constexpr std::size_t kPatchMinimumBudget = 512;

struct ChangesBrief {
    std::string brief;
    std::string title;
};

// The brief and the explainer's title. Reads the patches one after another,
// each limited to the room left; never fails.
platform::async::Task<ChangesBrief> changes_brief(
    std::string project_directory, const commands::filesystem::git::git_types::GitDiffDetailResponse& detail,
    bool updates_saved_document, std::optional<RemoteGitView> remote = std::nullopt);

std::string head(std::string_view question, std::string_view context, bool update);
std::string file_change_words(const commands::filesystem::git::git_types::GitDiffFileSummaryResponse& file);
void write_omitted(std::string& brief, const std::vector<std::string>& omitted);
std::string title(std::string_view text);
// The title of a project's explainer: its folder name, else the whole text.
std::string project_title(std::string_view project_directory);
// Cuts an over-long brief at a character boundary and says so at its end.
void limit_size(std::string& brief);

} // namespace brief

} // namespace tovalo::services::explainers
