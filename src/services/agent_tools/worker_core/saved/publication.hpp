// Publishing a result folder's draft as its current revision, safe against a
// crash at any point: "commit.json" records the expected outcome before
// anything visible changes, and every later opening of the folder settles an
// interrupted publication (completing or dropping it) and clears leftovers.
// Every write goes through a ".tmp" sibling, a flush, a rename and a flush of
// the folder. Blocking calls; the folder mark keeps one caller per folder.
#pragma once

#include "error/app_error.hpp"

#include <nlohmann/json_fwd.hpp>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace tovalo::services::agent_tools::worker_core::saved::publication {

inline constexpr std::string_view kCommitFile = "commit.json";
inline constexpr std::string_view kMetadataFile = "metadata.json";

// Publishes folder/draft as folder/published, described by `metadata`.
Result<void> publish(const std::filesystem::path& folder, const std::string& draft, const std::string& published,
                     const nlohmann::json& metadata);
// Completes or drops an interrupted publication, then deletes the draft and
// the temporary files.
Result<void> settle(const std::filesystem::path& folder, const std::string& draft, const std::string& published);
// Writes "metadata.json", then deletes "commit.json": the publication is over.
Result<void> finish(const std::filesystem::path& folder, const nlohmann::json& metadata);
// The "fileName" of the folder's "commit.json"; none without one.
Result<std::optional<std::string>> recorded_file(const std::filesystem::path& folder);
// Replaces the file's content atomically; a failure leaves it unchanged.
Result<void> replace_file(const std::filesystem::path& path, std::string_view bytes);

std::filesystem::path temporary_path(const std::filesystem::path& path);
// Writes and flushes the temporary file; its path.
Result<std::filesystem::path> write_temporary(const std::filesystem::path& path, std::string_view bytes);
// Renames the temporary file onto the target and flushes the target's folder.
Result<void> place(const std::filesystem::path& temporary, const std::filesystem::path& target);
// A file that is not there counts as removed.
Result<void> remove_if_present(const std::filesystem::path& path);
Result<void> sync_folder(const std::filesystem::path& folder);
// 64 lower-case hexadecimal digits, read in 64 KiB blocks.
Result<std::string> file_sha256(const std::filesystem::path& path);

#ifdef TOVALO_TEST_SEAMS
// Called after each step of `publish` and `settle` with the step's name; when
// it answers false the operation stops there, as a crash would leave it.
using StepHookForTests = std::function<bool(std::string_view step)>;
void set_step_hook_for_tests(StepHookForTests hook);
#endif

} // namespace tovalo::services::agent_tools::worker_core::saved::publication
