// The Codex app-server turns running now, one per session, as those who must
// reach a running turn ask for them. Registration happens here, under the
// registration fence (run_markers.hpp), right after the app-server accepted a
// turn start; the registered turn lives until its guard is cleared or dropped.
// Readers go through the one registry installed for the process, which is this
// module's own unless a test installs a scripted one.
#pragma once

#include "agents/codex/auth/owned_runtime.hpp"
#include "utils/threads/poisonable_mutex.hpp"

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tovalo::platform::async {
template <class T>
class Sender;
template <class T>
class Receiver;
} // namespace tovalo::platform::async
namespace tovalo::agents::codex::app_server {
class CodexAppServerClient;
}
namespace tovalo::agents::codex::app_server::types::turn_requests {
struct CodexAppServerTurnRequest;
struct CodexAppServerTurnControl;
} // namespace tovalo::agents::codex::app_server::types::turn_requests

namespace tovalo::agents::codex::turns::lifecycle::active_turns {

// The operation ids the running turn accepted as steering input, shared by
// the turn's handler and the steers that reach it.
struct AcceptedSteerIds {
    std::vector<std::string> ids;
    // Set once the run's ending took the ids to settle them: an id added
    // after it would never be settled.
    bool settled = false;
};
using AcceptedSteerOperations = utils::threads::PoisonableMutex<AcceptedSteerIds>;

// The ids for the run's ending to settle; none is added from now on. Empty
// when the list's mutex is poisoned.
std::vector<std::string> settle_accepted_steer_operations(AcceptedSteerOperations& accepted);
// Whether the run's ending has taken the ids (false when poisoned).
bool accepted_steer_operations_settled(AcceptedSteerOperations& accepted);
using TurnControl = app_server::types::turn_requests::CodexAppServerTurnControl;
using TurnControlSender = platform::async::Sender<TurnControl>;
using TurnControlReceiver = platform::async::Receiver<TurnControl>;

// How many controls wait for the reader before a sender waits (or is refused).
inline constexpr std::size_t kTurnControlCapacity = 16;

struct ActiveCodexAppServerTurn {
    std::string run_id;
    std::string thread_id;
    std::string turn_id;
    // The runtime whose app-server runs the turn.
    auth::owned_runtime::AppOwnedCodexRuntime runtime;
    // Shared with the registry's record, not copied with it.
    std::shared_ptr<AcceptedSteerOperations> accepted_steer_operations =
        std::make_shared<AcceptedSteerOperations>();
    // The turn reader's control channel, shared with the record: the channel
    // closes once the reader is gone or every copy of the record is.
    std::shared_ptr<TurnControlSender> control = nullptr;
};

class ActiveCodexTurnRegistry {
public:
    virtual ~ActiveCodexTurnRegistry();
    // A copy of the session's registered turn. No wait.
    virtual std::optional<ActiveCodexAppServerTurn> active_codex_app_server_turn(std::string_view session_id) = 0;
};

// The registered turns of this module.
class RegisteredCodexTurns final : public ActiveCodexTurnRegistry {
public:
    std::optional<ActiveCodexAppServerTurn> active_codex_app_server_turn(std::string_view session_id) override;
};

std::optional<ActiveCodexAppServerTurn> active_codex_app_server_turn(std::string_view session_id);

// Makes `registry` the process's registry (null: this module's own again) and
// returns the one it replaces.
std::shared_ptr<ActiveCodexTurnRegistry> install_active_codex_turn_registry(
    std::shared_ptr<ActiveCodexTurnRegistry> registry);

// Ties a registered turn to the code that runs it: clear() once the turn has
// settled; dropped uncleared, the entry goes and the turn is abandoned on the
// app-server in the background.
class ActiveCodexAppServerTurnGuard {
public:
    ActiveCodexAppServerTurnGuard(std::shared_ptr<app_server::CodexAppServerClient> client, std::string_view session_id,
                                  std::string_view run_id, std::string_view thread_id, std::string_view turn_id);
    ActiveCodexAppServerTurnGuard(ActiveCodexAppServerTurnGuard&& other) noexcept;
    ActiveCodexAppServerTurnGuard& operator=(ActiveCodexAppServerTurnGuard&&) = delete;
    ActiveCodexAppServerTurnGuard(const ActiveCodexAppServerTurnGuard&) = delete;
    ActiveCodexAppServerTurnGuard& operator=(const ActiveCodexAppServerTurnGuard&) = delete;
    ~ActiveCodexAppServerTurnGuard();

    // Removes the entry when it is still this turn's; the turn on the
    // app-server is left alone. Once only.
    void clear();
    // Leaves the registry alone: another guard now answers for the entry.
    void mark_cleared() { cleared_ = true; }
    bool cleared() const { return cleared_; }

    const std::string& session_id() const { return session_id_; }
    const std::string& run_id() const { return run_id_; }
    const std::string& thread_id() const { return thread_id_; }
    const std::string& turn_id() const { return turn_id_; }

private:
    std::shared_ptr<app_server::CodexAppServerClient> client_;
    std::string session_id_, run_id_, thread_id_, turn_id_;
    bool cleared_ = false;
};

// Removes and returns the session's entry only when all three ids match.
std::optional<ActiveCodexAppServerTurn> clear_codex_app_server_turn(std::string_view session_id,
                                                                    std::string_view run_id,
                                                                    std::string_view thread_id,
                                                                    std::string_view turn_id);

// Any registered turn runs on the profile, as storage or execution profile.
bool has_active_codex_app_server_turns_for_profile(std::string_view profile_id);

// Marks the run finalizing for the outcome found in its transcript, unless
// the turn is no longer the registered one or a further turn of the run is starting.
bool claim_transcript_run_outcome_turn(std::string_view session_id, std::string_view run_id,
                                       std::string_view thread_id, std::string_view turn_id);

// Clears the turn and releases its thread owner; true when the turn was registered.
bool settle_finalizing_codex_app_server_turn(std::string_view session_id, std::string_view run_id,
                                             std::string_view thread_id, std::string_view turn_id);

} // namespace tovalo::agents::codex::turns::lifecycle::active_turns
