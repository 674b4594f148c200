// The per-session choices a thread or turn request carries, turned into the
// members of the app-server's request params. Blank texts are left out,
// present ones sent trimmed.
#pragma once

#include "db_utils/settings_repository.hpp"
#include "runtime/chat_agent.hpp"

#include <nlohmann/json_fwd.hpp>

#include <optional>
#include <string>
#include <vector>

namespace tovalo::agents::codex::app_server::options {

struct CodexAppServerRequestOptions {
    std::optional<std::string> cwd;
    std::optional<std::string> model;
    std::optional<std::string> effort;
    // Not given; given as none (sent as null); given as a tier name.
    std::optional<std::optional<std::string>> service_tier;
    bool ephemeral = false;
    runtime::ChatAccessMode access_mode = runtime::ChatAccessMode::FullAuto;
    std::optional<std::string> developer_instructions;
    std::vector<nlohmann::json> dynamic_tools;
    std::optional<std::string> path; // the exact saved history to resume
    std::vector<db_utils::CodexHistorySource> history_sources;
};

struct CodexAppServerThreadSettingsUpdate {
    std::optional<std::string> model;
    std::optional<std::string> effort;
    std::optional<runtime::ChatAccessMode> access_mode;
};

void apply_cwd_and_model_options(nlohmann::json& params, const CodexAppServerRequestOptions& options);
void apply_access_mode_options(nlohmann::json& params, runtime::ChatAccessMode mode);
void apply_developer_instructions(nlohmann::json& params, const CodexAppServerRequestOptions& options);
// "thread/start".
void apply_thread_start_options(nlohmann::json& params, const CodexAppServerRequestOptions& options);
// "thread/resume": no model, effort, access or tools.
void apply_thread_resume_options(nlohmann::json& params, const CodexAppServerRequestOptions& options);
// "turn/start".
void apply_turn_options(nlohmann::json& params, const CodexAppServerRequestOptions& options);
// The whole params of "thread/settings/update".
nlohmann::json thread_settings_update_params(const std::string& thread_id,
                                             const CodexAppServerThreadSettingsUpdate& update);

// {"rolloutId", "path"} of each source, in order.
nlohmann::json history_sources_json(const std::vector<db_utils::CodexHistorySource>& sources);

} // namespace tovalo::agents::codex::app_server::options
