// A client of no real app-server for registry tests: its commands go to a
// scripted actor that obeys a shutdown (stopping the "process") or ignores it.
#pragma once

#include "agents/codex/app_server/client.hpp"
#include "agents/codex/app_server/client/shared.hpp"
#include "agents/codex/app_server/registry/descendant_threads.hpp"
#include "agents/codex/app_server/registry/leases.hpp"
#include "platform/async/runtime.hpp"
#include "support/async_runtime.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>

namespace tovalo::agents::codex::app_server::registry::testing_support {

// Stands in for a running app-server, so registry tests can decide how a client reacts to a
// shutdown. A ScriptedClient takes over the command queue that a real actor would read and,
// depending on OnShutdown, serves it on the given runtime, drops it or leaves it unread.
// RegistryFixture builds and registers such clients, and runs registry coroutines to completion on
// a manual-clock runtime. The actor shares only the stopped flag and the counters with its client,
// which is how tests see what it did.
inline auth::owned_runtime::AppOwnedCodexRuntime runtime_of(std::string storage, std::string execution) {
    auth::owned_runtime::AppOwnedCodexRuntime runtime;
    runtime.storage_profile_id = std::move(storage);
    runtime.execution_profile_id = std::move(execution);
    return runtime;
}

class ScriptedClient final : public CodexAppServerClient {
public:
    // Exit: the actor obeys; Ignore: it takes the command and does nothing;
    // Stuck: no actor takes anything (the queue fills); Closed: the actor is gone.
    enum class OnShutdown { Exit, Ignore, Stuck, Closed };

    ScriptedClient(auth::owned_runtime::AppOwnedCodexRuntime runtime, platform::async::Runtime& rt,
                   OnShutdown on_shutdown = OnShutdown::Exit)
        : CodexAppServerClient(std::move(runtime)), stats_(std::make_shared<Stats>()) {
        // The receiver stays parked in the shared state: the channel remains open, but nothing
        // empties it.
        if (on_shutdown == OnShutdown::Stuck) return;
        auto commands = std::move(*shared().parked_commands);
        // The client must not keep a receiver of its own, or the channel would not follow the
        // actor's end.
        shared().parked_commands.reset();
        // The receiver is now the local `commands`, so returning destroys it, and senders find the
        // channel closed.
        if (on_shutdown == OnShutdown::Closed) return;
        platform::async::spawn(rt, serve(std::move(commands), shared().publishers.stopped, stats_, on_shutdown));
    }
    // The child ends on its own.
    void exit() { shared().publishers.stopped->set(); }
    int shutdowns_received() const { return stats_->shutdowns.load(); }
    int commands_received() const { return stats_->commands.load(); }
    // Fills a stuck client's queue.
    void fill_queue() {
        // Stops at the first refused send. With an actor that takes commands, room would keep
        // appearing and the queue might not stay full.
        while (shared().commands.try_send(client::ForgetTurnRoute{"t", "u"})) {
        }
    }

private:
    struct Stats {
        std::atomic<int> shutdowns{0};
        std::atomic<int> commands{0};
    };
    // A static coroutine that takes its state by value, so it never touches the client object and
    // may outlive it.
    static platform::async::Task<void> serve(platform::async::Receiver<client::CodexAppServerCommand> commands,
                                             std::shared_ptr<client::StoppedFlag> stopped,
                                             std::shared_ptr<Stats> stats, OnShutdown on_shutdown) {
        // The loop also ends when the channel closes and there is nothing more to receive.
        while (auto command = co_await commands.recv()) {
            ++stats->commands;
            auto* shutdown = std::get_if<client::Shutdown>(&*command);
            // Other commands are counted and dropped without any effect.
            if (!shutdown) continue;
            ++stats->shutdowns;
            // Counted just before, so a test can tell a shutdown that was ignored from one that
            // never arrived.
            if (on_shutdown == OnShutdown::Ignore) continue;
            // The reply goes out before the stopped flag is set, so a caller that has the reply
            // does not yet have proof of exit and must look at the flag for that.
            shutdown->reply.send(std::monostate{});
            stopped->set();
            // Ends the actor and drops the receiver, so a second shutdown is neither served nor
            // counted.
            co_return;
        }
    }
    std::shared_ptr<Stats> stats_;
};

class TestRegistry final : public CodexAppServerRegistry {
public:
    platform::async::Task<Result<LeasedCodexAppServer>> lease_global_codex_app_server() override {
        // A test that reaches the global lease by mistake gets an error, not a server.
        co_return Err(AppError::not_implemented("unused"));
    }
};

// Success is the empty string, so a table can write "" where no error is expected.
inline std::string text(const Result<void>& r) { return r ? std::string() : r.error().to_string(); }

// Gives a void task a value, so that `run` can tell a finished task from one that timed out.
inline platform::async::Task<bool> ended(platform::async::Task<void> task) {
    co_await std::move(task);
    co_return true;
}

// A registry whose detached tasks and child-thread settlements run on a
// runtime with a manual clock; every pair a test used is cleared afterwards.
class RegistryFixture : public ::testing::Test {
protected:
    using On = ScriptedClient::OnShutdown;

    void SetUp() override {
        reset_codex_shutdown_mark_for_tests();
        registry_->set_runtime_for_tests(*rt_);
        set_descendant_settlement_runtime_for_tests(rt_.get());
    }
    void TearDown() override {
        // Clears the activity of each pair made through `client` or added by a test, so the next
        // test does not find threads that are still resident.
        for (const auto& pair : touched_) clear_descendant_thread_activity(pair);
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
    void run(platform::async::Task<void> task) { (void)run(ended(std::move(task))); }

    std::shared_ptr<ScriptedClient> client(std::string storage, std::string execution, On on = On::Exit) {
        // Copies both names before the next line moves them away.
        touched_.push_back({storage, execution});
        return std::make_shared<ScriptedClient>(runtime_of(std::move(storage), std::move(execution)), *rt_, on);
    }
    std::shared_ptr<ScriptedClient> registered(std::string storage, std::string execution, On on = On::Exit) {
        auto c = client(std::move(storage), std::move(execution), on);
        // A refused registration fails the test but does not stop it; the client is returned
        // either way.
        EXPECT_TRUE(run(registry_->register_client_if_vacant(c)));
        return c;
    }
    std::optional<RegisteredCodexAppServer> entry(const CodexRuntimePair& pair) {
        // Reads the map without its lock, so use it only when no detached work can be changing the
        // entries.
        auto& entries = registry_->servers().entries;
        auto it = entries.find(pair);
        if (it == entries.end()) return std::nullopt;
        return it->second;
    }
    // As `entry`, but read under the map's lock while detached stops may change it.
    bool registered_now(CodexRuntimePair pair) { return run(holds_entry(registry_, std::move(pair))); }
    static platform::async::Task<bool> holds_entry(std::shared_ptr<TestRegistry> registry, CodexRuntimePair pair) {
        auto guard = co_await registry->servers().lock.lock();
        co_return registry->servers().entries.contains(pair);
    }
    // Moves the clock by `d` once `sleepers` tasks sleep on it.
    void advance(std::size_t sleepers, platform::async::Duration d) {
        tovalo::testing::advance_when_asleep(*rt_, *clock_, sleepers, d);
    }

    std::shared_ptr<platform::async::ManualClock> clock_ = std::make_shared<platform::async::ManualClock>();
    // Declared before registry_, so at destruction the fixture lets go of the registry first and
    // the runtime is still there.
    std::unique_ptr<platform::async::Runtime> rt_ = tovalo::testing::make_runtime(clock_);
    std::shared_ptr<TestRegistry> registry_ = std::make_shared<TestRegistry>();
    std::vector<CodexRuntimePair> touched_;
};

} // namespace tovalo::agents::codex::app_server::registry::testing_support
