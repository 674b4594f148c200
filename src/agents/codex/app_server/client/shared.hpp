// What a client handle and its actor share: the command queue's sending end
// (the client's alone), the fan-outs the actor publishes on, the settings maps,
// the lifecycle flags and the kill of the child.
#pragma once

#include "agents/codex/app_server/actor/approvals/router.hpp"
#include "agents/codex/app_server/actor/settings.hpp"
#include "agents/codex/app_server/client/commands.hpp"
#include "agents/codex/app_server/client/session/descendant_sources.hpp"
#include "agents/codex/app_server/notification_routing/routing.hpp"
#include "agents/codex/app_server/notifications/settings.hpp"
#include "agents/codex/auth/owned_runtime.hpp"
#include "platform/async/channel.hpp"

#include <sys/types.h>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <variant>
#include <vector>

namespace tovalo::agents::codex::app_server::client {

inline constexpr std::size_t kLoginCompletionCapacity = 8;

// Set once, by the actor, after its child was shut down; any number may wait.
class StoppedFlag {
public:
    void set();
    bool get() const;
    platform::async::Task<void> wait();

private:
    mutable std::mutex mutex_;
    bool stopped_ = false;
    std::vector<platform::async::OneshotSender<std::monostate>> waiters_;
};

// Open at creation; a turn start holds the lock while it checks and queues.
struct TurnStartGate {
    std::mutex mutex;
    bool open = true;
};

// The actor's side: it publishes on these and sets the flag.
struct ActorPublishers {
    platform::async::BroadcastSender<notifications::settings::CodexAppServerLoginCompletion> logins{
        kLoginCompletionCapacity};
    notification_routing::ClientBroadcasts broadcasts;
    platform::async::BroadcastSender<chat::approvals::models::ChatApprovalEvent> approval_events{
        actor::approvals::kApprovalEventCapacity};
    std::shared_ptr<actor::settings::EffectiveThreadSettings> thread_settings =
        std::make_shared<actor::settings::EffectiveThreadSettings>();
    std::shared_ptr<actor::settings::EffectiveTurnSettings> turn_settings =
        std::make_shared<actor::settings::EffectiveTurnSettings>();
    std::shared_ptr<session::descendant_sources::DescendantSourceTracker> descendant_tracker =
        std::make_shared<session::descendant_sources::DescendantSourceTracker>();
    std::shared_ptr<StoppedFlag> stopped = std::make_shared<StoppedFlag>();
};

struct ClientShared {
    ClientShared(platform::async::Sender<CodexAppServerCommand> commands, platform::async::Runtime& rt)
        : commands(std::move(commands)), rt(&rt) {}

    platform::async::Sender<CodexAppServerCommand> commands;
    ActorPublishers publishers;
    auth::owned_runtime::AppOwnedCodexRuntime runtime;
    // Until the descendant source observer takes it.
    std::mutex descendant_sources_mutex;
    std::optional<platform::async::Receiver<types::notifications::ThreadStarted>> descendant_sources;
    std::atomic<bool> descendant_observer_started{false};
    std::shared_ptr<TurnStartGate> turn_start_gate = std::make_shared<TurnStartGate>();
    std::optional<pid_t> process_id;
    std::function<void()> kill;
    platform::async::Runtime* rt;
    // The queue's receiving end while no actor owns it (scripted clients).
    std::optional<platform::async::Receiver<CodexAppServerCommand>> parked_commands;
};

} // namespace tovalo::agents::codex::app_server::client
