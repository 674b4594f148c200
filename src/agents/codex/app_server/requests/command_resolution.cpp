/*
 * Builds the pieces of the command that starts the app-server. The resolver finds the server and
 * its code-mode host, insists that they share one folder, then picks tool folders: ones shipped
 * beside the server if present, otherwise a folder into which rg is staged. Failures come back as
 * errors before anything is launched. The two apply functions are separate steps that add to a
 * command the caller owns.
 */
#include "agents/codex/app_server/requests/command_resolution.hpp"

#include "agents/codex/app_server/sidecar_tools.hpp"

#include <cstdlib>
#include <string_view>

namespace tovalo::agents::codex::app_server::requests::command_resolution {

namespace fs = std::filesystem;
using namespace sidecar_tools;

namespace {

constexpr std::string_view kSyncHint =
    " Run the desktop workspace's sidecar synchronisation script before starting Tovalo.";

// Text of whitespace alone gives an empty string, which the log filter below treats like an unset
// variable.
std::string trim(std::string_view text) {
    auto b = text.find_first_not_of(" \t\r\n\f\v");
    if (b == std::string_view::npos) return {};
    auto e = text.find_last_not_of(" \t\r\n\f\v");
    return std::string(text.substr(b, e - b + 1));
}

bool regular_file_at(const fs::path& path) {
    std::error_code ec;
    auto status = fs::status(path, ec);
    return !ec && fs::is_regular_file(status);
}

} // namespace

// Order matters: each "-c" must stay directly before its own key=value. The quotes around tovalo
// are part of the argument itself.
std::vector<std::string> fixed_app_server_arguments() {
    return {"-c",
            "features.local_thread_store_compression=false",
            "-c",
            "features.background_paginated_rollout_migration=false",
            "-c",
            "features.multi_agent_v2.tool_namespace=\"tovalo\"",
            "--listen",
            "stdio://",
            "--session-source",
            "app-server"};
}

Result<ResolvedCodexAppServerCommand> resolve_codex_app_server_command() {
    auto app_server = resolve_sidecar_binary_path("codex-app-server");
    if (!app_server) {
        return std::unexpected(AppError::external_service_error(
            std::string("Bundled Codex app-server sidecar not found.") + std::string(kSyncHint)));
    }
    auto host = resolve_sidecar_binary_path("codex-code-mode-host");
    if (!host) {
        return std::unexpected(AppError::external_service_error(
            std::string("Bundled Codex code-mode host sidecar not found.") + std::string(kSyncHint)));
    }
    const fs::path server_dir = app_server->parent_path();
    const fs::path host_dir = host->parent_path();
    // Two bare file names count as colocated. If just one has a folder, or the folders differ, the
    // pair is refused.
    if (!(server_dir.empty() && host_dir.empty())) {
        if (server_dir.empty() || host_dir.empty() || !same_path(server_dir, host_dir)) {
            return std::unexpected(
                AppError::external_service_error("Bundled Codex app-server and code-mode host must be colocated"));
        }
    }

    ResolvedCodexAppServerCommand resolved{*app_server, fixed_app_server_arguments(), {}};
    if (auto tools = bundled_codex_path_dir(resolved.program)) resolved.tool_dirs.push_back(*tools);
    // Tests for the plain name because a PATH lookup for rg would not match a file with the target
    // suffix. Such a file is found further down and staged under the plain name.
    if (!server_dir.empty() && regular_file_at(server_dir / "rg")) resolved.tool_dirs.push_back(server_dir);
    if (!resolved.tool_dirs.empty()) return resolved;

    std::vector<fs::path> candidates;
    // A variable that is set but names no regular file ends the resolution with an error, even if
    // a bundled rg exists. Unset or blank adds no candidate.
    auto from_env = TRY(binary_from_env("TOVALO_RG_BIN"));
    if (from_env) candidates.push_back(*from_env);
    if (auto rg = resolve_sidecar_binary_path("rg")) push_unique_path(candidates, *rg);
    // With no candidates this is an empty list and still a success, so a missing rg does not stop
    // the app-server.
    resolved.tool_dirs = TRY(prepare_first_available_path_tool_dir("rg", candidates));
    return resolved;
}

void apply_owned_codex_runtime_arguments(platform::process::Command& command,
                                         const auth::owned_runtime::AppOwnedCodexRuntime& runtime) {
    command.arg("-c")
        .arg("sqlite_home=" + runtime.storage_home.string())
        .arg("--allowed-storage-root")
        .arg(runtime.storage_home.string())
        .arg("--auth-home")
        .arg(runtime.execution_home.string());
}

void apply_codex_app_server_log_environment(platform::process::Command& command) {
    command.env("NO_COLOR", "1");
    std::string filter;
    if (const char* raw = std::getenv("TOVALO_CODEX_APP_SERVER_RUST_LOG")) filter = trim(raw);
    // For example, " debug " becomes "debug", while a blank or unset variable gives "warn".
    command.env("RUST_LOG", filter.empty() ? std::string("warn") : filter);
}

} // namespace tovalo::agents::codex::app_server::requests::command_resolution
