// Stands in until the Codex session links resolve a chat's thread.
#pragma once

#include "agents/codex/session/thread_controls.hpp"

namespace tovalo::agents::codex::session::thread_controls {

class PlaceholderCodexThreadResolver final : public CodexThreadResolver {
public:
    platform::async::Task<Result<ResolvedCodexThread>> resolve_codex_thread_for_chat(
        std::shared_ptr<platform::shell::AppHandle> app, std::shared_ptr<db_utils::SettingsRepository> settings,
        std::string session_id, std::optional<std::string> thread_id) override;
};

} // namespace tovalo::agents::codex::session::thread_controls
