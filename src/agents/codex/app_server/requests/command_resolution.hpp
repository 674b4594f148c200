// The app-server's command line: program, fixed arguments, per-runtime
// arguments, log environment and the tool folders for its PATH.
#pragma once

#include "agents/codex/auth/owned_runtime.hpp"
#include "error/app_error.hpp"
#include "platform/process/command.hpp"

#include <filesystem>
#include <string>
#include <vector>

namespace tovalo::agents::codex::app_server::requests::command_resolution {

struct ResolvedCodexAppServerCommand {
    std::filesystem::path program;
    std::vector<std::string> arguments;
    std::vector<std::filesystem::path> tool_dirs;
};

std::vector<std::string> fixed_app_server_arguments();

Result<ResolvedCodexAppServerCommand> resolve_codex_app_server_command();
void apply_owned_codex_runtime_arguments(platform::process::Command& command,
                                         const auth::owned_runtime::AppOwnedCodexRuntime& runtime);
void apply_codex_app_server_log_environment(platform::process::Command& command);

} // namespace tovalo::agents::codex::app_server::requests::command_resolution
