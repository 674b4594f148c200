// The window a client opens on a Codex timeline target: the newest visible
// page of the thread's canonical history, the history source token and the
// cursor for older rows, the reconciled live overlay and, on the session's
// main timeline, the status of its active run.
//
// Building a window is when the desktop sees the saved history while a run
// may still be registered as active, so two repairs ride on it: the
// transcript fence settles a run whose turn ended in the history after its
// handler went away, and the restart overlay repair may start in the
// background for the observed source.
#pragma once

#include "agents/codex/auth/owned_runtime.hpp"
#include "agents/codex/history/timeline/protocol/page.hpp"
#include "agents/codex/history/timeline/protocol/restart_reconciliation.hpp"
#include "chat/contracts/runs.hpp"
#include "chat/presentation/models/timeline_blocks/page/page.hpp"
#include "error/app_error.hpp"
#include "platform/async/task_fwd.hpp"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace tovalo::platform::shell {
class AppHandle;
}
namespace tovalo::agents::codex::app_server {
class CodexAppServerClient;
}
namespace tovalo::db_utils {
class SettingsRepository;
}

namespace tovalo::agents::codex::history::timeline::protocol {

using chat::presentation::models::timeline_blocks::page::ChatLoadResult;
using restart_reconciliation::RestartHistorySourceGuard;

// What every window of one thread is read with: the leased app-server and its
// runtime, the thread, and the session and timeline target it belongs to.
struct ProtocolWindowSource {
    std::shared_ptr<platform::shell::AppHandle> app;
    auth::owned_runtime::AppOwnedCodexRuntime runtime;
    std::shared_ptr<app_server::CodexAppServerClient> client;
    std::string thread_id;
    std::string app_session_id;
    std::shared_ptr<db_utils::SettingsRepository> settings;
    // The app session id for the session's main timeline, else a child thread id.
    std::string timeline_target_id;
    // The runtime's profile; the token of a thread read by id is built from it.
    std::string profile_id;
    std::optional<std::string> project_directory;
    // None for threads read by id.
    std::optional<std::string> exact_rollout_path;
    std::uint64_t page_size = kMaxProtocolPageSize;

    bool is_main_timeline() const { return timeline_target_id == app_session_id; }
};

// The guard on the session's restart history source boundary is taken over:
// it is released once the source has been observed, before the history is read.
platform::async::Task<Result<ChatLoadResult>> build_protocol_chat_window_result(RestartHistorySourceGuard guard,
                                                                                ProtocolWindowSource source);

// Rows of a main timeline with the active run's status sorted in, and the run
// a load reports: only while the registry still holds that run.
struct MainTimelineRows {
    std::vector<chat::presentation::models::timeline_blocks::ChatTimelineBlock> rows;
    std::optional<chat::contracts::ChatActiveRun> active_run;
};
MainTimelineRows with_active_run_status(std::vector<chat::presentation::models::timeline_blocks::ChatTimelineBlock> rows,
                                        const std::optional<chat::contracts::ChatActiveRun>& active_run);

} // namespace tovalo::agents::codex::history::timeline::protocol
