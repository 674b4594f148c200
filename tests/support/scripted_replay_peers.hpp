// Scripted neighbours of taking a steering message back from a running turn:
// the Codex app-server's answer to "turn/detachPendingInputForReplay" behind
// a registry that leases per runtime, the session's registered Codex turn, and
// a live Claude run reading its steering channel.
#pragma once

#include "agents/claude/run/runs.hpp"
#include "agents/claude/run/steer.hpp"
#include "agents/codex/app_server/registry/leases.hpp"
#include "agents/codex/turns/lifecycle/active_turns.hpp"
#include "platform/async/channel.hpp"
#include "platform/async/runtime.hpp"
#include "platform/async/sync.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace tovalo::testing {

// How the app-server side treats the request.
struct ReplayAnswer {
    enum class Kind { Answer, Error, Silent };
    Kind kind = Kind::Answer;
    nlohmann::json result = nlohmann::json::object();  // Answer
    std::string error;                                  // Error: the client's text
};

struct ReplayServerState {
    std::mutex mutex;
    std::vector<std::pair<std::string, nlohmann::json>> requests;
    ReplayAnswer answer;
    std::optional<AppError> lease_error;
    std::vector<std::string> leased_runtimes;  // storage profile ids, in lease order
    std::atomic<int> leases_held{0};
};

// The client's request as the app-server's answer makes it: the result, the
// client's error, or, for silence, the client's own reply bound (30 s + 1 s).
class ReplayClient final : public agents::codex::app_server::CodexAppServerClient {
public:
    explicit ReplayClient(std::shared_ptr<ReplayServerState> state) : state_(std::move(state)) {}
    platform::async::Task<Result<nlohmann::json>> request(std::string method, nlohmann::json params) override {
        ReplayAnswer answer;
        {
            std::lock_guard lock(state_->mutex);
            state_->requests.emplace_back(method, std::move(params));
            answer = state_->answer;
        }
        if (answer.kind == ReplayAnswer::Kind::Error) co_return Err(AppError::external_service_error(answer.error));
        if (answer.kind == ReplayAnswer::Kind::Silent) {
            platform::async::Semaphore never(0);
            auto waited = co_await platform::async::timeout(std::chrono::seconds(31), never.acquire());
            (void)waited;
            co_return Err(AppError::external_service_error(
                fmt::format("codex app-server {} timed out after 31 seconds", method)));
        }
        co_return answer.result;
    }

private:
    std::shared_ptr<ReplayServerState> state_;
};

class ReplayLease final : public agents::codex::app_server::registry::CodexAppServerLease {
public:
    explicit ReplayLease(std::shared_ptr<ReplayServerState> state) : state_(std::move(state)) { ++state_->leases_held; }
    ~ReplayLease() override { --state_->leases_held; }

private:
    std::shared_ptr<ReplayServerState> state_;
};

class ReplayRegistry final : public agents::codex::app_server::registry::CodexAppServerRegistry {
public:
    explicit ReplayRegistry(std::shared_ptr<ReplayServerState> state) : state_(std::move(state)) {}
    platform::async::Task<Result<agents::codex::app_server::registry::LeasedCodexAppServer>>
    lease_global_codex_app_server() override {
        co_return Err(AppError::internal_error("the global app-server is not part of this script"));
    }
    platform::async::Task<Result<agents::codex::app_server::registry::LeasedCodexAppServer>>
    lease_codex_app_server_for_runtime(agents::codex::auth::owned_runtime::AppOwnedCodexRuntime runtime) override {
        {
            std::lock_guard lock(state_->mutex);
            state_->leased_runtimes.push_back(runtime.storage_profile_id);
            if (state_->lease_error) co_return Err(*state_->lease_error);
        }
        agents::codex::app_server::registry::LeasedCodexAppServer leased;
        leased.client = std::make_shared<ReplayClient>(state_);
        leased.lease = std::make_unique<ReplayLease>(state_);
        co_return leased;
    }

private:
    std::shared_ptr<ReplayServerState> state_;
};

class ScriptedCodexTurns final : public agents::codex::turns::lifecycle::active_turns::ActiveCodexTurnRegistry {
public:
    using Turn = agents::codex::turns::lifecycle::active_turns::ActiveCodexAppServerTurn;
    std::optional<Turn> active_codex_app_server_turn(std::string_view session_id) override {
        std::lock_guard lock(mutex_);
        auto found = turns_.find(std::string(session_id));
        if (found == turns_.end()) return std::nullopt;
        return found->second;
    }
    void set(const std::string& session_id, std::optional<Turn> turn) {
        std::lock_guard lock(mutex_);
        if (turn) turns_[session_id] = std::move(*turn);
        else turns_.erase(session_id);
    }

private:
    std::mutex mutex_;
    std::map<std::string, Turn> turns_;
};

// A live Claude run in RUNS whose steering channel is read by a task that
// answers each take-back as scripted, or drops it unanswered.
struct ClaudeRunScript {
    enum class Reply { Withdrawn, NotPending, Error, EndWithoutReply };
    Reply reply = Reply::Withdrawn;
    std::mutex mutex;
    std::vector<std::string> taken_back;  // operation ids received
};

// false: the run ends without answering.
inline bool answer_take_back(agents::claude::run::Withdraw take_back, ClaudeRunScript& script) {
    ClaudeRunScript::Reply reply;
    {
        std::lock_guard lock(script.mutex);
        script.taken_back.push_back(take_back.operation_id);
        reply = script.reply;
    }
    switch (reply) {
    case ClaudeRunScript::Reply::Withdrawn: take_back.reply.send(true); return true;
    case ClaudeRunScript::Reply::NotPending: take_back.reply.send(false); return true;
    case ClaudeRunScript::Reply::Error: take_back.reply.send(std::unexpected(std::string("host refused"))); return true;
    case ClaudeRunScript::Reply::EndWithoutReply: return false;  // the reply channel closes with the message
    }
    return false;
}

inline platform::async::Task<void> play_claude_run(platform::async::Receiver<agents::claude::run::Steer> steering,
                                                   std::shared_ptr<ClaudeRunScript> script) {
    for (;;) {
        auto message = co_await steering.recv();
        if (!message) break;
        const bool goes_on = answer_take_back(std::get<agents::claude::run::Withdraw>(std::move(*message)), *script);
        if (!goes_on) break;
    }
}

// Puts a run for `session_id` on `turn_id` into RUNS; with `reader` false its
// steering channel has no reader (closed).
inline void insert_claude_run(platform::async::Runtime& rt, const std::string& session_id, const std::string& thread_id,
                              const std::string& turn_id, std::shared_ptr<ClaudeRunScript> script, bool reader = true) {
    auto parts = agents::claude::run::make_active_run({"run-of-" + turn_id, thread_id, "default", "m", "default", nullptr});
    if (!turn_id.empty()) parts.run->message_id.set(turn_id);  // empty: between turns
    agents::claude::run::RUNS().insert(session_id, parts.run);
    if (reader) platform::async::spawn(rt, play_claude_run(std::move(parts.steers), std::move(script)));
}

} // namespace tovalo::testing
