// Finding the app-server's sidecar programs beside our executable and making
// ripgrep reachable on its PATH.
#pragma once

#include "error/app_error.hpp"

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tovalo::agents::codex::app_server::sidecar_tools {

inline constexpr std::string_view kTargetTriple = "x86_64-unknown-linux-gnu";

// Where sidecars are looked for, in order: the folder of the running
// executable, then the development folders under the working directory.
std::vector<std::filesystem::path> default_sidecar_candidate_dirs();
#ifdef TOVALO_TEST_SEAMS
// Tests point the lookup at their own folders; an empty list restores the default.
void set_sidecar_candidate_dirs_for_tests(std::vector<std::filesystem::path> dirs);
#endif
std::vector<std::filesystem::path> sidecar_candidate_dirs();

#ifdef TOVALO_TEST_SEAMS
// The support folder for staged tools; tests may replace the cache root.
void set_support_root_for_tests(std::optional<std::filesystem::path> root);
#endif

bool same_path(const std::filesystem::path& a, const std::filesystem::path& b);

std::optional<std::filesystem::path> resolve_sidecar_binary_path(std::string_view base_name);
std::optional<std::filesystem::path> bundled_codex_path_dir(const std::filesystem::path& app_server);
Result<std::optional<std::filesystem::path>> binary_from_env(const char* variable);
void push_unique_path(std::vector<std::filesystem::path>& list, const std::filesystem::path& path);
Result<std::vector<std::filesystem::path>> prepare_first_available_path_tool_dir(
    std::string_view tool, const std::vector<std::filesystem::path>& candidates);
Result<std::string> path_with_prepended_dirs(const std::vector<std::filesystem::path>& dirs);

} // namespace tovalo::agents::codex::app_server::sidecar_tools
