// The Codex runtime an app-server works for: whose storage it uses and whose
// sign-in it runs under, resolved to app-owned folders inside the
// application's local data folder ("codex/profiles/<id>/home" and
// "codex/sidecar-cwd"). The folders are created component by component from
// "/", never through a symbolic link, so a planted link cannot redirect a
// profile's home outside the data folder.
#pragma once

#include "error/app_error.hpp"

#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace tovalo::platform::shell {
class AppHandle;
}

namespace tovalo::agents::codex::auth::owned_runtime {

// The key of a runtime: storage profile id, then execution profile id.
struct CodexRuntimePair {
    std::string storage_profile_id;
    std::string execution_profile_id;

    bool operator==(const CodexRuntimePair&) const = default;
};

struct AppOwnedCodexRuntime {
    std::string storage_profile_id;
    std::string execution_profile_id;
    std::filesystem::path storage_profile_root;
    std::filesystem::path storage_home;
    std::filesystem::path execution_home;
    std::filesystem::path sidecar_cwd;

    CodexRuntimePair pair() const { return {storage_profile_id, execution_profile_id}; }

    // Both ids are taken unchanged: callers pass ids ProfileId::parse accepted.
    static Result<AppOwnedCodexRuntime> for_profile(const platform::shell::AppHandle& app,
                                                    std::string_view profile_id);
    static Result<AppOwnedCodexRuntime> for_storage_and_execution_profiles(const platform::shell::AppHandle& app,
                                                                           std::string_view storage_profile_id,
                                                                           std::string_view execution_profile_id);
    static Result<AppOwnedCodexRuntime> from_app_local_data_dir_for_profiles(
        const std::filesystem::path& app_local_data_dir, std::string_view storage_profile_id,
        std::string_view execution_profile_id);
};

// Every folder on `path` exists and none is a symbolic link; the canonical path.
Result<std::filesystem::path> ensure_directory_without_symlink(const std::filesystem::path& path);
// `name` exists as a real folder directly inside `parent`; its canonical path.
Result<std::filesystem::path> ensure_child_directory(const std::filesystem::path& parent, std::string_view name);

} // namespace tovalo::agents::codex::auth::owned_runtime

template <>
struct std::hash<tovalo::agents::codex::auth::owned_runtime::CodexRuntimePair> {
    std::size_t operator()(const tovalo::agents::codex::auth::owned_runtime::CodexRuntimePair& p) const noexcept {
        std::size_t a = std::hash<std::string>{}(p.storage_profile_id);
        std::size_t b = std::hash<std::string>{}(p.execution_profile_id);
        return a ^ (b + 0x9e3779b97f4a7c15ULL + (a << 6) + (a >> 2));
    }
};
