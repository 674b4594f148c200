// A session with a chat run of its own, a manual clock for the run registry
// and the thread owners, and an app-server client whose commands wait in a
// queue that the test reads.
#pragma once

#include "agents/codex/app_server/client.hpp"
#include "agents/codex/app_server/client/shared.hpp"
#include "agents/codex/app_server/types/turn_requests.hpp"
#include "agents/codex/turns/lifecycle/turn_registration.hpp"
#include "chat/runs/registry/active_runs.hpp"
#include "platform/async/clock.hpp"
#include "platform/async/runtime.hpp"
#include "utils/ids/uuid.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace tovalo::agents::codex::turns::lifecycle::testing_support {

// Its commands wait in `queue()`; no actor takes them.
class QueuedCommandsClient final : public app_server::CodexAppServerClient {
public:
    explicit QueuedCommandsClient(std::string storage_profile = "storage", std::string execution_profile = "exec")
        : CodexAppServerClient(runtime_of(std::move(storage_profile), std::move(execution_profile))) {}
    platform::async::Receiver<app_server::client::CodexAppServerCommand>& queue() {
        return *shared().parked_commands;
    }
    // The abandon requests queued so far, as "thread:turn", taken out.
    std::vector<std::string> take_abandons() {
        std::vector<std::string> out;
        while (auto command = queue().try_recv()) {
            if (auto* abandon = std::get_if<app_server::client::AbandonTurn>(&*command)) {
                out.push_back(abandon->thread_id + ":" + abandon->turn_id);
            }
        }
        return out;
    }

private:
    static auth::owned_runtime::AppOwnedCodexRuntime runtime_of(std::string storage, std::string execution) {
        auth::owned_runtime::AppOwnedCodexRuntime runtime;
        runtime.storage_profile_id = std::move(storage);
        runtime.execution_profile_id = std::move(execution);
        return runtime;
    }
};

class LifecycleTest : public ::testing::Test {
protected:
    void SetUp() override { platform::async::Runtime::set_global_clock_for_tests(clock); }
    void TearDown() override {
        for (auto& turn : turns) turn.guard.clear();
        turns.clear();
        run_guards.clear();
        platform::async::Runtime::set_global_clock_for_tests(nullptr);
    }

    static std::string fresh(std::string_view prefix) { return std::string(prefix) + utils::ids::new_v4_uuid(); }

    // A new session with a current chat run; its run id.
    std::string begin_run(const std::string& session) {
        auto guard = chat::runs::registry::begin_chat_run_guard(session);
        EXPECT_TRUE(guard.has_value());
        if (!guard) return {};
        std::string run = guard->run_id();
        run_guards.push_back(std::move(*guard));
        return run;
    }

    std::expected<active_turns::RegisteredCodexAppServerTurn, std::string> register_turn(
        const std::string& session, const std::string& run, const std::string& thread, const std::string& turn,
        const app_server::types::turn_requests::CodexAppServerTurnRequest& request = {}) {
        return active_turns::register_codex_app_server_turn(client, session, run, thread, turn, request, nullptr);
    }
    // Registered, kept until the test ends (or cleared there).
    void keep_turn(const std::string& session, const std::string& run, const std::string& thread,
                   const std::string& turn) {
        auto registered = register_turn(session, run, thread, turn);
        ASSERT_TRUE(registered.has_value()) << registered.error();
        turns.push_back(std::move(*registered));
    }

    std::shared_ptr<platform::async::ManualClock> clock = std::make_shared<platform::async::ManualClock>();
    std::shared_ptr<QueuedCommandsClient> client = std::make_shared<QueuedCommandsClient>();
    std::vector<chat::runs::registry::ChatRunGuard> run_guards;
    std::vector<active_turns::RegisteredCodexAppServerTurn> turns;
    const std::string session = fresh("s-");
};

} // namespace tovalo::agents::codex::turns::lifecycle::testing_support
