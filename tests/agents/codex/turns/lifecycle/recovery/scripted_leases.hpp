// A Codex app-server registry whose leases follow a script: each lease takes
// the next scripted answer, an error or (none) the test's client; once the
// script is used up, `then`. Every attempt is counted. Beside it, the goal
// the fake app-server answers "thread/goal/set" with, and its rules for a
// cancellation.
#pragma once

#include "agents/codex/app_server/registry/leases.hpp"
#include "platform/async/runtime.hpp"

#include <nlohmann/json.hpp>

#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace tovalo::agents::codex::turns::lifecycle::recovery::testing_support {

class ScriptedLeases final : public app_server::registry::CodexAppServerRegistry {
public:
    platform::async::Task<Result<app_server::registry::LeasedCodexAppServer>> lease_global_codex_app_server() override {
        co_return Err(AppError::internal_error("not part of this script"));
    }
    platform::async::Task<Result<app_server::registry::LeasedCodexAppServer>> lease_codex_app_server_for_runtime(
        auth::owned_runtime::AppOwnedCodexRuntime) override {
        std::optional<AppError> answer;
        {
            std::lock_guard lock(mutex);
            ++attempts;
            if (!script.empty()) {
                answer = std::move(script.front());
                script.pop_front();
            } else {
                answer = then;
            }
        }
        if (answer) co_return Err(*answer);
        app_server::registry::LeasedCodexAppServer leased;
        leased.client = client;
        leased.lease = std::make_unique<app_server::registry::CodexAppServerLease>();
        co_return leased;
    }
    int attempt_count() {
        std::lock_guard lock(mutex);
        return attempts;
    }

    std::mutex mutex;
    std::deque<std::optional<AppError>> script;
    std::optional<AppError> then;
    int attempts = 0;
    std::shared_ptr<app_server::CodexAppServerClient> client;
};

inline nlohmann::json goal_reply(const std::string& thread) {
    return {{"goal",
             {{"threadId", thread}, {"objective", "ship it"}, {"status", "paused"}, {"tokenBudget", nullptr},
              {"tokensUsed", 0}, {"timeUsedSeconds", 0}, {"createdAt", 1}, {"updatedAt", 2}}}};
}

// The fake's answers for a cancellation: the goal of "t-none" does not exist,
// that of "t1" is paused, and every "turn/interrupt" (an abandon) succeeds.
inline nlohmann::json goal_pause_rules() {
    return nlohmann::json::array({
        {{"method", "thread/goal/set"}, {"params", {{"threadId", "t-none"}}},
         {"actions", {{{"error", {{"code", -32600}, {"message", "No Goal Exists for thread t-none"}}}}}}},
        {{"method", "thread/goal/set"}, {"params", {{"threadId", "t1"}}}, {"actions", {{{"reply", goal_reply("t1")}}}}},
        {{"method", "turn/interrupt"}, {"actions", {{{"reply", nlohmann::json::object()}}}}},
    });
}

} // namespace tovalo::agents::codex::turns::lifecycle::recovery::testing_support
