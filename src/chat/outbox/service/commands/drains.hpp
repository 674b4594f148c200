// The background tasks through which queued messages leave a session's
// outbox. Whatever may make an entry sendable only asks for a task here and
// returns at once; the task reports to nobody, and its failures end in the
// log under kLogTarget, naming the session.
//
// A session has one normal and one steer drain lane: a start request for a
// running lane becomes a follow-up request that the running drain serves with
// one more pass, or with a fresh task when it came after the last check.
#pragma once

#include "agents/dispatch/selection/permit.hpp"
#include "chat/outbox/model/records/entry.hpp"
#include "chat/outbox/model/records/requests.hpp"
#include "chat/runs/registry/start_cancel.hpp"
#include "error/app_error.hpp"
#include "platform/async/task_fwd.hpp"

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace tovalo::platform::shell {
class AppHandle;
}

namespace tovalo::chat::outbox::service::commands {

inline constexpr std::string_view kLogTarget = "app::chat::outbox::service::commands";

using AppPtr = std::shared_ptr<platform::shell::AppHandle>;

// The interrupt step, then the normal lane; a failed drain is followed by a
// read of the session's custody.
void spawn_outbox_drain(AppPtr app, std::string session_id);
// The steer lane, which hands the session to the normal drain when no run
// owns the scope or the head is not a steering message.
void spawn_outbox_steer_drain(AppPtr app, std::string session_id);
// One already preflighted entry, sent with the scope's guard and the permit
// (the scope stays locked until that send ends); then the normal drain.
void spawn_prevalidated_outbox_send(AppPtr app, std::string session_id, model::records::WorkspaceChatOutboxEntry entry,
                                    runs::registry::OutboxStartCancelGuard guard,
                                    agents::dispatch::selection::ChatSelectionPermit permit);
// Once per program start: the normal and then the steer drain of every
// session with a stored outbox, in ascending session id.
void spawn_workspace_chat_outbox_startup_sweep(AppPtr app);
// The steer drain of every session of the session's outbox scope, in order.
platform::async::Task<void> wake_outbox_scope_steer_drains(AppPtr app, std::string session_id);

// The lanes themselves: "blocked" with the custody read when the lane runs.
platform::async::Task<Result<model::records::WorkspaceChatOutboxCommandResult>> drain_outbox(AppPtr app,
                                                                                             std::string session_id);
platform::async::Task<Result<model::records::WorkspaceChatOutboxCommandResult>> drain_outbox_steer_lane(
    AppPtr app, std::string session_id);

// For tests only (the observer exists only in the test build): the spawns
// of this module in the order they happen, which the concurrent tasks
// themselves cannot show.
enum class DrainSpawnKind : std::uint8_t { Normal, Steer, Prevalidated };
struct DrainSpawn {
    std::string session_id;
    DrainSpawnKind kind = DrainSpawnKind::Normal;

    bool operator==(const DrainSpawn&) const = default;
};
#ifdef TOVALO_TEST_SEAMS
class ScopedDrainSpawnObserver {
public:
    explicit ScopedDrainSpawnObserver(std::function<void(const DrainSpawn&)> observer);
    ~ScopedDrainSpawnObserver();
    ScopedDrainSpawnObserver(const ScopedDrainSpawnObserver&) = delete;
    ScopedDrainSpawnObserver& operator=(const ScopedDrainSpawnObserver&) = delete;
};
#endif

} // namespace tovalo::chat::outbox::service::commands
