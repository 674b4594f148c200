// A turn start in two steps: prepared (its place in the actor's queue held),
// then dispatched (handed to the actor and answered); and the turn a re-join
// finds on a thread.
#pragma once

#include "agents/codex/app_server/client/commands.hpp"
#include "agents/codex/app_server/client/shared.hpp"
#include "platform/async/channel.hpp"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>

namespace tovalo::agents::codex::app_server::client::conversation::turns {

using types::notifications::CodexAppServerNotification;

inline constexpr std::chrono::seconds kTurnRequestLimit{30};
// The caller waits a second longer than the actor, so that the actor's own
// answer at its deadline wins.
inline constexpr std::chrono::seconds kTurnReplyWait{31};

using NotificationReceiver = platform::async::Receiver<CodexAppServerNotification>;

// A step of the caller that must succeed before the start is handed over; it
// fails with a text. Never run when the start fails before it.
using CodexAppServerTurnStartBoundary = platform::async::Task<std::expected<void, std::string>>;

struct CodexAppServerStartedTurn {
    CodexAppServerTurnStart start;
    NotificationReceiver notifications;
};

// Before hand-over nothing reached the actor or the app-server; after it the
// app-server may or may not have received "turn/start".
enum class TurnDispatchStage { BeforeHandOver, AfterHandOver };

struct CodexAppServerTurnDispatchFailure {
    TurnDispatchStage stage;
    AppError error;
};

using CodexAppServerTurnDispatch = std::expected<CodexAppServerStartedTurn, CodexAppServerTurnDispatchFailure>;

// Dropped undispatched, it gives its slot back and closes its route and reply
// slot: nothing reaches the app-server.
class CodexAppServerPreparedTurnStart {
public:
    using Permit = platform::async::Sender<CodexAppServerCommand>::Permit;

    CodexAppServerPreparedTurnStart(StartTurn command, Permit slot, std::shared_ptr<TurnStartGate> gate,
                                    platform::async::Sender<CodexAppServerCommand> commands,
                                    NotificationReceiver notifications,
                                    platform::async::OneshotReceiver<Result<CodexAppServerTurnStart>> reply,
                                    std::optional<CodexAppServerTurnStartBoundary> boundary);
    CodexAppServerPreparedTurnStart(CodexAppServerPreparedTurnStart&&) noexcept = default;

    // Consumes the start: it is dispatched at most once.
    static platform::async::Task<CodexAppServerTurnDispatch> dispatch(CodexAppServerPreparedTurnStart prepared);

    const std::string& thread_id() const { return command_.thread_id; }
    std::uint64_t request_id() const { return command_.request_id; }
    const nlohmann::json& params() const { return command_.params; }

private:
    StartTurn command_;
    Permit slot_;
    std::shared_ptr<TurnStartGate> gate_;
    platform::async::Sender<CodexAppServerCommand> commands_;
    NotificationReceiver notifications_;
    platform::async::OneshotReceiver<Result<CodexAppServerTurnStart>> reply_;
    std::optional<CodexAppServerTurnStartBoundary> boundary_;
};

// A turn found by a re-join: its id, the turn as the app-server reported it,
// and the route its notifications come on (fed only while it runs).
struct CodexAppServerRejoinedTurn {
    std::string turn_id;
    nlohmann::json turn;
    NotificationReceiver notifications;
};

} // namespace tovalo::agents::codex::app_server::client::conversation::turns
