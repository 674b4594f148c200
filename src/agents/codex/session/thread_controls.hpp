// The Codex thread a chat control acts on, and the controls that act on it.
// Resolving the thread belongs to the Codex session links, which register
// their resolver in the application handle's shared state; until then a
// placeholder answers that thread controls are not available yet.
#pragma once

#include "agents/codex/app_server/registry/leases.hpp"
#include "error/app_error.hpp"
#include "platform/async/task_fwd.hpp"

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace tovalo::platform::shell {
class AppHandle;
}
namespace tovalo::db_utils {
class SettingsRepository;
}

namespace tovalo::agents::codex::session::thread_controls {

inline constexpr std::string_view kThreadControlsUnavailable = "Codex thread controls are not available yet.";

// Dropping it releases the app-server lease.
struct ResolvedCodexThread {
    std::string thread_id;
    app_server::registry::LeasedCodexAppServer server;
    // The thread's history is read from an exact external JSONL source, which
    // app-server operations that take only a thread id cannot reach.
    bool exact_jsonl_source = false;
};

class CodexThreadResolver {
public:
    virtual ~CodexThreadResolver();
    virtual platform::async::Task<Result<ResolvedCodexThread>> resolve_codex_thread_for_chat(
        std::shared_ptr<platform::shell::AppHandle> app, std::shared_ptr<db_utils::SettingsRepository> settings,
        std::string session_id, std::optional<std::string> thread_id) = 0;
};

// Through the registered resolver, else the placeholder.
platform::async::Task<Result<ResolvedCodexThread>> resolve_codex_thread_for_chat(
    std::shared_ptr<platform::shell::AppHandle> app, std::shared_ptr<db_utils::SettingsRepository> settings,
    std::string session_id, std::optional<std::string> thread_id);

// The reverted turn's id; none when the app-server no longer knows the thread;
// else the display text of the failure.
using LatestTurnRollback = std::expected<std::optional<std::string>, std::string>;

// Resolves the chat's thread and reverts its latest turn. A thread read from an
// exact external JSONL source is refused before any request.
platform::async::Task<LatestTurnRollback> rollback_latest_turn(std::shared_ptr<platform::shell::AppHandle> app,
                                                               std::shared_ptr<db_utils::SettingsRepository> settings,
                                                               std::string session_id,
                                                               std::optional<std::string> thread_id);

// Absent stays absent; otherwise trimmed of surrounding white space, and
// absent when nothing remains.
std::optional<std::string> normalized_thread_setting(std::optional<std::string> value);

inline constexpr std::string_view kModelAndEffortTogether = "Model and reasoning effort must be updated together.";
inline constexpr std::string_view kNothingToUpdate = "Provide a model/reasoning pair, an access mode, or both.";

// Sends the model/effort pair, the access mode, or both to the thread of the
// session's running Codex turn ("thread/settings/update"). The request is
// checked before any lookup; false when the session has no running Codex
// turn (nothing sent); true once the app-server accepted it. Nothing stored.
platform::async::Task<Result<bool>> update_thread_settings(std::shared_ptr<platform::shell::AppHandle> app,
                                                           std::string app_session_id,
                                                           std::optional<std::string> model,
                                                           std::optional<std::string> reasoning_effort,
                                                           std::optional<std::string> access_mode);

} // namespace tovalo::agents::codex::session::thread_controls
