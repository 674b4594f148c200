/*
 * Holds at most one pending start per session in a process-wide map and gives the claimer a guard
 * that frees the slot. A claim checks the run registry and the session's active turn, draws an id
 * and inserts, all inside the registration fence, so other holders of the fence cannot slip in
 * between check and insertion. The fence is taken before the map's mutex, while the guard's
 * destructor takes the mutex alone.
 */
#include "agents/codex/turns/lifecycle/turn_start.hpp"

#include "agents/codex/turns/lifecycle/active_turns.hpp"
#include "agents/codex/turns/lifecycle/run_markers.hpp"
#include "chat/runs/registry/active_runs.hpp"

#include <atomic>
#include <fmt/format.h>
#include <mutex>
#include <string>
#include <unordered_map>

namespace tovalo::agents::codex::turns::lifecycle::turn_start {

namespace {

struct StartingTurns {
    std::mutex mutex;
    std::unordered_map<std::string, StartingCodexAppServerTurn> by_session;
};

StartingTurns& starting_turns() {
    static StartingTurns turns;
    return turns;
}

std::atomic<std::uint64_t>& next_start_claim_id() {
    // Starts at 1, so the first claims differ from the default id 0 of an unfilled record.
    static std::atomic<std::uint64_t> next{1};
    return next;
}

} // namespace

CodexAppServerTurnStartGuard::CodexAppServerTurnStartGuard(CodexAppServerTurnStartGuard&& other) noexcept
    : session_id_(std::move(other.session_id_)), claim_id_(other.claim_id_), moved_from_(other.moved_from_) {
    // Needed even inside the claim: its temporary guard is destroyed while the map's mutex is
    // held, and without this mark the destructor would lock that mutex again.
    other.moved_from_ = true;
}

CodexAppServerTurnStartGuard::~CodexAppServerTurnStartGuard() {
    if (moved_from_) return;
    auto& turns = starting_turns();
    std::lock_guard lock(turns.mutex);
    const auto it = turns.by_session.find(session_id_);
    // Session and run could not tell two successive claims of one run apart; the id does.
    if (it != turns.by_session.end() && it->second.claim_id == claim_id_) turns.by_session.erase(it);
}

std::expected<CodexAppServerTurnStartGuard, std::string> claim_codex_app_server_turn_start(
    std::string_view session_id, std::string_view run_id, std::string_view thread_id) {
    std::lock_guard fence(active_codex_app_server_turn_registration_fence());
    const auto current = chat::runs::registry::active_chat_run_id(session_id);
    if (!current || *current != run_id) {
        return std::unexpected(
            fmt::format("Refused to start a Codex app-server turn because run '{}' is not current", run_id));
    }
    if (chat::runs::registry::chat_run_is_finalizing(session_id, run_id)) {
        return std::unexpected(
            fmt::format("Refused to start a Codex app-server turn because run '{}' is finalizing", run_id));
    }
    // An active turn of the same run on the same thread does not stand in the way of a further
    // start.
    if (const auto active = active_turns::active_codex_app_server_turn(session_id);
        active && (active->run_id != run_id || active->thread_id != thread_id)) {
        return std::unexpected(fmt::format(
            "Refused to start Codex app-server turn for run '{}' because another run or thread owns the session",
            run_id));
    }
    // A refused claim has still used up its id.
    const auto claim_id = next_start_claim_id().fetch_add(1);
    auto& turns = starting_turns();
    std::lock_guard lock(turns.mutex);
    // An existing entry is left untouched, so the refusal can name the run that holds the slot. A
    // second claim by the same run and thread is refused too.
    const auto [it, inserted] = turns.by_session.try_emplace(
        std::string(session_id), StartingCodexAppServerTurn{std::string(run_id), std::string(thread_id), claim_id});
    if (!inserted) {
        return std::unexpected(fmt::format("A Codex app-server turn is already starting for run '{}' in session '{}'",
                                           it->second.run_id, session_id));
    }
    return CodexAppServerTurnStartGuard(std::string(session_id), claim_id);
}

bool starting_codex_app_server_turn_allows_registration(std::string_view session_id, std::string_view run_id,
                                                        std::string_view thread_id) {
    const auto starting = starting_codex_app_server_turn(session_id);
    // Works on a copy, so the map's mutex is already free again when the run and thread are
    // compared.
    return !starting || (starting->run_id == run_id && starting->thread_id == thread_id);
}

std::optional<StartingCodexAppServerTurn> starting_codex_app_server_turn(std::string_view session_id) {
    auto& turns = starting_turns();
    std::lock_guard lock(turns.mutex);
    const auto it = turns.by_session.find(std::string(session_id));
    if (it == turns.by_session.end()) return std::nullopt;
    return it->second;
}

} // namespace tovalo::agents::codex::turns::lifecycle::turn_start
