/*
 * Keeps the running Codex turns in a map with one entry per session and hands out copies of them.
 * Registration holds the registration fence while it checks the pending turn start, builds a
 * record with a new control channel, inserts it and returns a guard with the channel's receiver.
 * Guard, explicit clear and settlement all remove through clear_codex_app_server_turn, which
 * compares the run, thread and turn ids, so a late cleanup leaves a successor's entry in place.
 * Lookups through the free function ask the installed registry, while registration, clearing,
 * claiming and the profile check work on the map here.
 */
#include "agents/codex/turns/lifecycle/active_turns.hpp"

#include "agents/codex/app_server/client.hpp"
#include "agents/codex/runs/app_server_runs.hpp"
#include "agents/codex/turns/lifecycle/run_markers.hpp"
#include "agents/codex/turns/lifecycle/thread_owners.hpp"
#include "agents/codex/turns/lifecycle/turn_registration.hpp"
#include "agents/codex/turns/lifecycle/turn_start.hpp"
#include "chat/runs/registry/active_runs.hpp"
#include "platform/async/runtime.hpp"
#include "platform/log/log.hpp"
#include "runtime/chat_agent.hpp"
#include "utils/seams/process_slot.hpp"

#include <fmt/format.h>
#include <mutex>
#include <shared_mutex>
#include <unordered_map>

namespace tovalo::agents::codex::turns::lifecycle::active_turns {

// Sets the flag and copies the ids under one lock, so an id added under that lock beforehand is in
// the returned list. The ids stay in place, and a second call returns them again.
std::vector<std::string> settle_accepted_steer_operations(AcceptedSteerOperations& accepted) {
    auto held = accepted.lock();
    if (!held) return {};
    (*held)->settled = true;
    return (*held)->ids;
}

// The lock is released on return, so a false answer can be out of date by the time the caller acts
// on it.
bool accepted_steer_operations_settled(AcceptedSteerOperations& accepted) {
    auto held = accepted.lock();
    return held && (*held)->settled;
}

namespace {

constexpr std::string_view kActiveTurnsLogTarget = "app::agents::codex::turns::lifecycle::active_turns";

// Built on first use and shared by lookup and installation; RegisteredCodexTurns is the registry
// it falls back to.
auto& slot() {
    static utils::seams::ProcessSlot<ActiveCodexTurnRegistry, RegisteredCodexTurns> installed;
    return installed;
}

// ACTIVE_CODEX_APP_SERVER_TURNS.
struct RegisteredTurns {
    // Guards by_session: shared for lookups and the profile scan, exclusive for insertion and
    // removal.
    std::shared_mutex mutex;
    std::unordered_map<std::string, ActiveCodexAppServerTurn> by_session;
};

RegisteredTurns& registered_turns() {
    static RegisteredTurns turns;
    return turns;
}

// Copies the record while the shared lock is held, so the caller can use it after the entry has
// been replaced or erased. The copy still shares the steer list and control sender, and holding it
// keeps the channel's sender alive.
std::optional<ActiveCodexAppServerTurn> registered_turn(std::string_view session_id) {
    auto& turns = registered_turns();
    std::shared_lock lock(turns.mutex);
    const auto it = turns.by_session.find(std::string(session_id));
    if (it == turns.by_session.end()) return std::nullopt;
    return it->second;
}

// The insertion of a registration, under the fence.
std::expected<void, std::string> mark_codex_app_server_turn(std::string_view session_id,
                                                            ActiveCodexAppServerTurn record) {
    // The caller holds the fence, and claim_transcript_run_outcome_turn marks a run finalizing
    // under the same fence. That claim therefore cannot fall between this check and the insertion
    // below.
    if (chat::runs::registry::chat_run_is_finalizing(session_id, record.run_id)) {
        return std::unexpected(
            fmt::format("Refused to register Codex app-server turn '{}:{}' because its run is finalizing",
                        record.run_id, record.turn_id));
    }
    auto& turns = registered_turns();
    std::unique_lock lock(turns.mutex);
    const auto it = turns.by_session.find(std::string(session_id));
    if (it == turns.by_session.end()) {
        turns.by_session.emplace(std::string(session_id), std::move(record));
        return {};
    }
    auto& existing = it->second;
    // The turn id may differ, since one run can have several turns on its thread. With r1:t1:a
    // registered, r1:t1:b replaces it, while r2:t1:b is refused. After the replacement, clearing
    // turn a matches nothing and leaves b registered.
    if (existing.run_id == record.run_id && existing.thread_id == record.thread_id) {
        existing = std::move(record);
        return {};
    }
    return std::unexpected(fmt::format(
        "Refused to replace active Codex app-server turn '{}:{}:{}' with stale turn '{}:{}:{}' for session '{}'",
        existing.run_id, existing.thread_id, existing.turn_id, record.run_id, record.thread_id, record.turn_id,
        session_id));
}

// Takes the client and ids by value because the task runs on after the guard that spawned it is
// destroyed. Failure is only logged, as no caller is left to receive it.
platform::async::Task<void> abandon_dropped_turn(std::shared_ptr<app_server::CodexAppServerClient> client,
                                                 std::string thread_id, std::string turn_id) {
    auto abandoned = co_await client->abandon_turn(thread_id, turn_id);
    if (!abandoned) {
        LOG_WARN(kActiveTurnsLogTarget, "Failed to abandon Codex app-server turn '{}:{}': {}", thread_id, turn_id,
                 abandoned.error().to_string());
    }
}

} // namespace

ActiveCodexTurnRegistry::~ActiveCodexTurnRegistry() = default;

std::optional<ActiveCodexAppServerTurn> RegisteredCodexTurns::active_codex_app_server_turn(
    std::string_view session_id) {
    return registered_turn(session_id);
}

std::optional<ActiveCodexAppServerTurn> active_codex_app_server_turn(std::string_view session_id) {
    return slot().current()->active_codex_app_server_turn(session_id);
}

std::shared_ptr<ActiveCodexTurnRegistry> install_active_codex_turn_registry(
    std::shared_ptr<ActiveCodexTurnRegistry> registry) {
    return slot().install(std::move(registry));
}

ActiveCodexAppServerTurnGuard::ActiveCodexAppServerTurnGuard(std::shared_ptr<app_server::CodexAppServerClient> client,
                                                             std::string_view session_id, std::string_view run_id,
                                                             std::string_view thread_id, std::string_view turn_id)
    : client_(std::move(client)), session_id_(session_id), run_id_(run_id), thread_id_(thread_id),
      turn_id_(turn_id) {}

ActiveCodexAppServerTurnGuard::ActiveCodexAppServerTurnGuard(ActiveCodexAppServerTurnGuard&& other) noexcept
    : client_(std::move(other.client_)), session_id_(std::move(other.session_id_)),
      run_id_(std::move(other.run_id_)), thread_id_(std::move(other.thread_id_)),
      turn_id_(std::move(other.turn_id_)), cleared_(other.cleared_) {
    // The moved-from guard must count as cleared; otherwise its destructor would go on to clear
    // and abandon with moved-out ids.
    other.cleared_ = true;
}

ActiveCodexAppServerTurnGuard::~ActiveCodexAppServerTurnGuard() {
    if (cleared_) return;
    cleared_ = true;
    // The entry goes before the abandonment is spawned, so readers of the map stop finding the
    // turn without waiting for the app-server. The result is ignored: the turn is abandoned even
    // if its entry was already gone.
    clear_codex_app_server_turn(session_id_, run_id_, thread_id_, turn_id_);
    // Nobody waits for the abandonment: the guard's owner may be gone already.
    if (client_) platform::async::spawn(abandon_dropped_turn(std::move(client_), thread_id_, turn_id_));
}

void ActiveCodexAppServerTurnGuard::clear() {
    if (cleared_) return;
    // With the flag set, the destructor returns early and does not abandon a turn that has
    // settled.
    cleared_ = true;
    clear_codex_app_server_turn(session_id_, run_id_, thread_id_, turn_id_);
}

std::expected<RegisteredCodexAppServerTurn, std::string> register_codex_app_server_turn(
    std::shared_ptr<app_server::CodexAppServerClient> client, std::string_view session_id, std::string_view run_id,
    std::string_view thread_id, std::string_view turn_id,
    const app_server::types::turn_requests::CodexAppServerTurnRequest& request,
    std::shared_ptr<AcceptedSteerOperations> accepted_steer_operations) {
    // Held to the end of the function, so the ownership check, the finalizing check and the
    // insertion form one step for others that take the fence. The client must not be null, as its
    // runtime is read below.
    std::lock_guard fence(active_codex_app_server_turn_registration_fence());
    if (!turn_start::starting_codex_app_server_turn_allows_registration(session_id, run_id, thread_id)) {
        return std::unexpected(fmt::format(
            "Refused to register Codex app-server turn '{}:{}:{}' because another turn start owns the session",
            run_id, thread_id, turn_id));
    }
    auto [sender, receiver] = platform::async::channel<TurnControl>(kTurnControlCapacity);
    ActiveCodexAppServerTurn record;
    record.run_id = std::string(run_id);
    record.thread_id = std::string(thread_id);
    record.turn_id = std::string(turn_id);
    record.runtime = client->runtime();
    // A null argument leaves the record with the new list from its default initializer. A passed
    // list stays shared, which lets successive turns of one run use the same accepted ids.
    if (accepted_steer_operations) record.accepted_steer_operations = std::move(accepted_steer_operations);
    record.control = std::make_shared<TurnControlSender>(std::move(sender));
    // A refusal drops the receiver with the record's sender: the channel closes.
    if (auto marked = mark_codex_app_server_turn(session_id, std::move(record)); !marked) {
        return std::unexpected(std::move(marked.error()));
    }
    std::optional<std::string_view> operation_id;
    if (request.client_user_message_id) operation_id = *request.client_user_message_id;
    // Run state is touched after the insertion succeeded, so a refused registration leaves it
    // unchanged.
    runs::app_server_runs::restore_codex_app_server_run(session_id, run_id, operation_id);
    if (request.options.cwd) {
        chat::runs::registry::record_chat_run_access(
            session_id, run_id,
            chat::runs::registry::ChatRunAccess{*request.options.cwd,
                                                std::string(::tovalo::runtime::wire_name(request.options.access_mode))});
    }
    // The guard is built last. A refusal above therefore neither clears the existing entry nor
    // abandons the new turn; the caller gets just the error text.
    return RegisteredCodexAppServerTurn{
        ActiveCodexAppServerTurnGuard(std::move(client), session_id, run_id, thread_id, turn_id),
        std::move(receiver)};
}

std::optional<ActiveCodexAppServerTurn> clear_codex_app_server_turn(std::string_view session_id,
                                                                    std::string_view run_id,
                                                                    std::string_view thread_id,
                                                                    std::string_view turn_id) {
    auto& turns = registered_turns();
    std::unique_lock lock(turns.mutex);
    const auto it = turns.by_session.find(std::string(session_id));
    // All three ids must match: with r1:t1:b registered, a late clear for r1:t1:a returns nothing
    // and leaves b alone.
    if (it == turns.by_session.end() || it->second.run_id != run_id || it->second.thread_id != thread_id ||
        it->second.turn_id != turn_id) {
        return std::nullopt;
    }
    // Moved out before the erase destroys the element. The returned record still owns a share of
    // the control sender, so the channel may stay open until the caller drops it.
    auto removed = std::move(it->second);
    turns.by_session.erase(it);
    return removed;
}

bool has_active_codex_app_server_turns_for_profile(std::string_view profile_id) {
    auto& turns = registered_turns();
    std::shared_lock lock(turns.mutex);
    for (const auto& [session, turn] : turns.by_session) {
        // Either role is enough: a turn stored under profile A and executed on profile B counts
        // for both.
        if (turn.runtime.storage_profile_id == profile_id || turn.runtime.execution_profile_id == profile_id) {
            return true;
        }
    }
    return false;
}

bool claim_transcript_run_outcome_turn(std::string_view session_id, std::string_view run_id,
                                       std::string_view thread_id, std::string_view turn_id) {
    // The fence keeps a registration from slipping in between these checks and the finalizing
    // mark. Once the mark is set, mark_codex_app_server_turn refuses further turns of the run. The
    // entry itself stays registered until it is cleared.
    std::lock_guard fence(active_codex_app_server_turn_registration_fence());
    const auto turn = registered_turn(session_id);
    if (!turn || turn->run_id != run_id || turn->thread_id != thread_id || turn->turn_id != turn_id) return false;
    // A further turn of the same run is starting: the run is not settled.
    if (const auto starting = turn_start::starting_codex_app_server_turn(session_id);
        starting && starting->run_id == run_id) {
        return false;
    }
    return chat::runs::registry::mark_chat_run_finalizing(session_id, run_id);
}

bool settle_finalizing_codex_app_server_turn(std::string_view session_id, std::string_view run_id,
                                             std::string_view thread_id, std::string_view turn_id) {
    // The owner is released only by the call that removed the entry. A repeated or outdated call
    // returns false here and leaves the thread's current owner alone.
    if (!clear_codex_app_server_turn(session_id, run_id, thread_id, turn_id)) return false;
    thread_owners::release_codex_thread_owner(thread_id, session_id, run_id);
    return true;
}

} // namespace tovalo::agents::codex::turns::lifecycle::active_turns
