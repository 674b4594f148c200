// The Codex runtime an app-server works for: whose storage it uses and whose
// sign-in it runs under. Resolving it from the stored profiles is the sign-in
// service's work; here are only the records.
#pragma once

#include <cstddef>
#include <filesystem>
#include <functional>
#include <string>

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
    std::filesystem::path storage_profile_dir;
    std::filesystem::path storage_home;
    std::filesystem::path execution_home;
    std::filesystem::path app_server_cwd;

    CodexRuntimePair pair() const { return {storage_profile_id, execution_profile_id}; }
};

} // namespace tovalo::agents::codex::auth::owned_runtime

template <>
struct std::hash<tovalo::agents::codex::auth::owned_runtime::CodexRuntimePair> {
    std::size_t operator()(const tovalo::agents::codex::auth::owned_runtime::CodexRuntimePair& p) const noexcept {
        std::size_t a = std::hash<std::string>{}(p.storage_profile_id);
        std::size_t b = std::hash<std::string>{}(p.execution_profile_id);
        return a ^ (b + 0x9e3779b97f4a7c15ULL + (a << 6) + (a >> 2));
    }
};
