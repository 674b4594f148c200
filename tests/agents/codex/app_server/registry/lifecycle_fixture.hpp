// The program's registry with a scripted start: each start of an app-server
// may wait at a gate, fail, give a scripted client, or start the scripted
// fake app-server for real. Its detached tasks run on a runtime with a
// manual clock, as the leasing callers do.
#pragma once

#include "agents/codex/app_server/client/fake_client_fixture.hpp"
#include "agents/codex/app_server/registry/client_lifecycle.hpp"
#include "agents/codex/app_server/registry/scripted_client.hpp"
#include "agents/codex/app_server/registry/shutdown.hpp"
#include "platform/async/sync.hpp"
#include "platform/shell/app_handle.hpp"
#include "support/hang_guard.hpp"

#include <atomic>
#include <functional>
#include <mutex>
#include <vector>

namespace tovalo::agents::codex::app_server::registry::lifecycle_testing {

using testing_support::ScriptedClient;
using testing_support::runtime_of;

// Puts a test in charge of how each app-server start ends, and gives it a gtest fixture to drive
// the registry with. The fixture runs registry coroutines to completion on its own runtime. When
// the registry starts an app-server, spawn_app_server counts the start, may park at the gate, and
// then fails, builds a ScriptedClient or defers to the base class. Tests set the public switches
// before the step they should affect. TearDown stops what is registered and waits until no
// detached work holds the registry, because that work needs the runtime.
class LifecycleRegistry final : public client_lifecycle::AppCodexAppServerRegistry {
public:
    enum class Start { Scripted, Fake, Fail };

    explicit LifecycleRegistry(platform::async::Runtime& rt) : rt_(rt) { set_runtime_for_tests(rt); }

    platform::async::Task<Result<std::shared_ptr<CodexAppServerClient>>> spawn_app_server(
        auth::owned_runtime::AppOwnedCodexRuntime runtime, bool for_login) override {
        // Counted before the gate, so a test can see that a start has arrived while it is still
        // parked there.
        ++spawns;
        if (for_login) ++login_spawns;
        // The gate begins with no permits, so a gated start stays here until the test adds one.
        // `start` is read only after the wait, so the outcome can still be chosen meanwhile.
        if (gated) (void)co_await gate.acquire();
        if (start == Start::Fail) co_return Err(AppError::external_service_error("the scripted start failed"));
        // A real client is not added to `scripted`, so indexes into that list count scripted
        // starts only.
        if (start == Start::Fake) co_return co_await CodexAppServerRegistry::spawn_app_server(std::move(runtime), for_login);
        auto client = std::make_shared<ScriptedClient>(std::move(runtime), rt_, on_shutdown);
        // Taken after the last co_await, so the mutex is never held across a suspension.
        std::lock_guard lock(mutex);
        scripted.push_back(client);
        co_return client;
    }

    std::shared_ptr<platform::async::AsyncMutex> start_lock_for_runtime(const CodexRuntimePair& runtime) override {
        std::function<void(const CodexRuntimePair&)> hook;
        {
            std::lock_guard lock(mutex);
            // The exchange makes the hook run once, even if it asks for a start lock itself. It is
            // called after the mutex is released, so it may set another hook or call
            // scripted_client without deadlocking.
            hook = std::exchange(on_next_start_lock, nullptr);
        }
        if (hook) hook(runtime);
        return CodexAppServerRegistry::start_lock_for_runtime(runtime);
    }

    // Clients are indexed in the order their starts finished; nullptr means that start has not got
    // so far.
    std::shared_ptr<ScriptedClient> scripted_client(std::size_t i) {
        std::lock_guard lock(mutex);
        return i < scripted.size() ? scripted[i] : nullptr;
    }

    std::atomic<int> spawns{0};
    std::atomic<int> login_spawns{0};
    std::atomic<bool> gated{false};
    platform::async::Semaphore gate{0};
    Start start = Start::Scripted;
    ScriptedClient::OnShutdown on_shutdown = ScriptedClient::OnShutdown::Exit;
    // Guards `scripted` and `on_next_start_lock`.
    std::mutex mutex;
    std::vector<std::shared_ptr<ScriptedClient>> scripted;
    // Runs once, at the next request for a start lock.
    std::function<void(const CodexRuntimePair&)> on_next_start_lock;

private:
    platform::async::Runtime& rt_;
};

class CodexAppServerLeasing : public ::testing::Test {
protected:
    void SetUp() override {
        reset_codex_shutdown_mark_for_tests();
        set_descendant_settlement_runtime_for_tests(rt_.get());
    }
    void TearDown() override {
        // Every app-server still registered is stopped with proof of exit.
        run(shutdown::shutdown_registered_clients(registry_, shutdown::Selection{}));
        // Detached registry work (starts, stops, retirements) ends before its
        // runtime does: a task parked in the registry's locks would keep it.
        EXPECT_TRUE(tovalo::testing::eventually([&] { return registry_.use_count() == 1; }));
        // Comes after the wait above, and before rt_ is destroyed, so no pointer to a dead runtime
        // is left behind for the next test.
        set_descendant_settlement_runtime_for_tests(nullptr);
        set_active_turns_probe({});
        reset_codex_shutdown_mark_for_tests();
    }

    template <class T>
    T run(platform::async::Task<T> task) {
        auto done = platform::async::block_on(*rt_, std::move(task), tovalo::testing::kHangGuard);
        EXPECT_TRUE(done.has_value()) << "the task did not end";
        return std::move(*done);
    }
    // `ended` turns the void task into one with a bool result, which the template above can
    // return.
    void run(platform::async::Task<void> task) { (void)run(testing_support::ended(std::move(task))); }

    Result<LeasedCodexAppServer> lease(auth::owned_runtime::AppOwnedCodexRuntime runtime) {
        return run(registry_->lease_codex_app_server_for_runtime(std::move(runtime)));
    }
    std::optional<RegisteredCodexAppServer> entry(CodexRuntimePair pair) { return run(entry_of(registry_, std::move(pair))); }
    // The coroutine holds its own shared_ptr and returns a copy of the entry, so the result stays
    // usable after the map lock is released.
    static platform::async::Task<std::optional<RegisteredCodexAppServer>> entry_of(std::shared_ptr<LifecycleRegistry> registry,
                                                                                    CodexRuntimePair pair) {
        auto guard = co_await registry->servers().lock.lock();
        auto it = registry->servers().entries.find(pair);
        if (it == registry->servers().entries.end()) co_return std::nullopt;
        co_return it->second;
    }
    std::size_t registered_count() { return run(count_of(registry_)); }
    static platform::async::Task<std::size_t> count_of(std::shared_ptr<LifecycleRegistry> registry) {
        auto guard = co_await registry->servers().lock.lock();
        co_return registry->servers().entries.size();
    }
    template <class T>
    static std::string error_text(const Result<T>& r) {
        // A success gets its own text, so it cannot pass for an expected error message.
        return r ? std::string("(success)") : r.error().to_string();
    }

    tovalo::testing::TempDir dir_;
    std::shared_ptr<platform::async::ManualClock> clock_ = std::make_shared<platform::async::ManualClock>();
    // Must stay declared before registry_, whose initialiser dereferences it; members are
    // destroyed in reverse, so the registry's last reference here goes before the runtime.
    std::unique_ptr<platform::async::Runtime> rt_ = tovalo::testing::make_runtime(clock_);
    std::shared_ptr<LifecycleRegistry> registry_ = std::make_shared<LifecycleRegistry>(*rt_);
};

} // namespace tovalo::agents::codex::app_server::registry::lifecycle_testing
