// The Codex thread a chat control acts on, and the controls that act on it.
// Tests may register a scripted CodexThreadResolver in shared state; without
// one the thread is resolved from the session's Codex link.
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

namespace tovalo::agents::codex::auth::owned_runtime {
struct AppOwnedCodexRuntime;
}

namespace tovalo::agents::codex::session::thread_controls {

inline constexpr std::string_view kClaudeSessionControl = "This Codex control is not available for a Claude session.";
inline constexpr std::string_view kNoCodexThreadAttached = "No Codex thread is attached to this chat yet.";

// Dropping it releases the app-server lease.
struct ResolvedCodexThread {
    std::string thread_id;
    app_server::registry::LeasedCodexAppServer server;
    // The link's rollout file lies outside the leased runtime's own Codex
    // folders (an external exact source), which app-server operations that
    // take only a thread id cannot reach.
    bool exact_jsonl_source = false;
};

class CodexThreadResolver {
public:
    virtual ~CodexThreadResolver();
    virtual platform::async::Task<Result<ResolvedCodexThread>> resolve_codex_thread_for_chat(
        std::shared_ptr<platform::shell::AppHandle> app, std::shared_ptr<db_utils::SettingsRepository> settings,
        std::string session_id, std::optional<std::string> thread_id) = 0;
};

// Through the registered resolver, else resolve_linked_codex_thread_for_chat.
platform::async::Task<Result<ResolvedCodexThread>> resolve_codex_thread_for_chat(
    std::shared_ptr<platform::shell::AppHandle> app, std::shared_ptr<db_utils::SettingsRepository> settings,
    std::string session_id, std::optional<std::string> thread_id);
// A Claude session is refused before anything is leased; the runtime is the
// link profile's, else the storage-neutral one, and its app-server is leased
// before a session without a thread is refused.
platform::async::Task<Result<ResolvedCodexThread>> resolve_linked_codex_thread_for_chat(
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

// The id of the turn the chat's rollback would revert (its thread's latest),
// nothing reverted; none when the app-server no longer knows the thread; else
// the display text of the failure.
platform::async::Task<LatestTurnRollback> latest_turn_to_roll_back(std::shared_ptr<platform::shell::AppHandle> app,
                                                                   std::shared_ptr<db_utils::SettingsRepository> settings,
                                                                   std::string session_id,
                                                                   std::optional<std::string> thread_id);

// True when the chat's thread was reverted to before `turn_id`. With
// `only_if_latest` nothing is reverted when another turn is the thread's
// latest now (the revert of that turn happened already, or the thread went
// on): false. None when the app-server no longer knows the thread; else the
// display text of the failure.
using TurnRollback = std::expected<std::optional<bool>, std::string>;
platform::async::Task<TurnRollback> roll_back_turn(std::shared_ptr<platform::shell::AppHandle> app,
                                                   std::shared_ptr<db_utils::SettingsRepository> settings,
                                                   std::string session_id, std::optional<std::string> thread_id,
                                                   std::string turn_id, bool only_if_latest);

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

inline constexpr std::string_view kThreadControlsLogTarget = "app::agents::codex::session::thread_controls";
inline constexpr std::string_view kInterruptAndAbandonFailed =
    "Failed to stop Codex app-server turn '{}:{}': interrupt failed: {}; fallback abandon failed: {}";

// After the turn reader could not be brought to interrupt the turn (its
// error `interrupt_error`): the turn is abandoned on the app-server of its
// runtime directly, one attempt on a lease of its own. A failure names both
// causes; either way a warning says what happened.
platform::async::Task<std::expected<void, std::string>> abandon_after_interrupt_failure(
    std::shared_ptr<app_server::registry::CodexAppServerRegistry> registry,
    auth::owned_runtime::AppOwnedCodexRuntime runtime, std::string session_id, std::string thread_id,
    std::string turn_id, std::string interrupt_error);

} // namespace tovalo::agents::codex::session::thread_controls
