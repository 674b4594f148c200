// A remote API over a real database file with scripted namespace dispatchers
// and manual clocks; restart() builds a fresh application over the same file.
#pragma once

#include "support/db_test.hpp"
#include "platform/async/clock.hpp"
#include "platform/async/runtime.hpp"
#include "remote_api/desktop_command_handler/desktop_command_handler.hpp"
#include "remote_api/handlers/namespace_dispatchers.hpp"
#include "remote_api/idempotency_store/store.hpp"
#include "remote_api/router/idempotency/registry.hpp"
#include "support/recording_app_handle.hpp"

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace tovalo::remote_api::testing {

using namespace std::chrono_literals;
using handlers::DispatchResult;
using platform::async::Task;

// What a scripted dispatcher does for one call; may throw.
using Behaviour = std::function<DispatchResult(const RpcRequest&, const std::optional<std::string>& ownership)>;

// Counts calls and can hold them at a gate until the test opens it.
struct Script {
    // Unless a test replaces it, a call succeeds and echoes its method name.
    Behaviour behaviour = [](const RpcRequest& r, const auto&) -> DispatchResult { return nlohmann::json{{"method", r.method}}; };
    // Goes up after the gate, so it counts the calls that went on to the behaviour.
    std::atomic<int> calls{0};
    // Goes up before the gate. While the gate is shut, entered can be 1 with calls still 0, which
    // is how a test knows that a mutation is in progress.
    std::atomic<int> entered{0};
    std::atomic<bool> gate_open{true};
    // Guards ownerships, since calls may run at the same time on the runtime's threads.
    std::mutex mutex;
    // One element per call, in the order the calls passed the gate; empty for calls that were
    // given no scope key.
    std::vector<std::optional<std::string>> ownerships;
};

// Takes its arguments by value because the coroutine can outlive the dispatcher call that started
// it, and its frame must own them.
inline Task<DispatchResult> scripted_call(std::shared_ptr<Script> script, RpcRequest request,
                                          std::optional<std::string> ownership) {
    script->entered.fetch_add(1);
    // Bounded: a gate never opened fails the call after 10 s.
    for (int i = 0; i < 10000 && !script->gate_open.load(); ++i) co_await platform::async::sleep(1ms);
    script->calls.fetch_add(1);
    {
        // The lock is held just for the push and is released before the behaviour runs, so a slow
        // or throwing behaviour does not keep it.
        std::lock_guard lock(script->mutex);
        script->ownerships.push_back(ownership);
    }
    // An exception thrown by the behaviour leaves through the task to whoever awaits it, which is
    // how tests play a mutation that throws.
    co_return script->behaviour(request, ownership);
}

class RemoteApiTest : public tovalo::testing::DbTest {
protected:
    void SetUp() override {
        DbTest::SetUp();
        if (HasFatalFailure()) return;
        build_app();
    }

    // Replaces the app, the registry, the ledger and the dispatchers but keeps pool_, clock_ and
    // script_. Call counts and a changed behaviour therefore carry over a restart().
    void build_app() {
        app_ = std::make_shared<tovalo::testing::RecordingAppHandle>(dir_.path() / "app");
        registry_ = router::idempotency::registry::IdempotencyRegistry::create(clock_);
        app_->manage(pool_);
        app_->manage(registry_);
        app_->manage(std::make_shared<idempotency_store::DurableLedger>(clock_));
        auto dispatchers = std::make_shared<handlers::NamespaceDispatchers>();
        // The lambdas capture this local copy and not the fixture, so the dispatchers keep the
        // script alive by themselves.
        auto script = script_;
        // Session, run and system share this one slot, whose signature has no scope key, so their
        // calls are recorded with an empty ownership.
        auto request_slot = [script](RpcRequest request, std::shared_ptr<platform::shell::AppHandle>) {
            return scripted_call(script, std::move(request), std::nullopt);
        };
        dispatchers->session = request_slot;
        dispatchers->run = request_slot;
        dispatchers->system = request_slot;
        // The files slot alone is passed an ownership key, which goes to the script unchanged.
        dispatchers->files = [script](RpcRequest request, std::shared_ptr<platform::shell::AppHandle>,
                                      std::optional<std::string> ownership) {
            return scripted_call(script, std::move(request), std::move(ownership));
        };
        app_->manage(dispatchers);
    }

    // A new process over the same database file: empty in-memory registry.
    void restart() {
        auto pool = platform::sql::Pool::connect(path_, platform::sql::app_pool_options());
        // A failed assertion here returns from restart() only; pool_ and app_ then stay as they
        // were.
        ASSERT_TRUE(pool);
        pool_ = *pool;
        build_app();
    }

    // Has no idempotency key unless one is given, which suits reads; mutations pass their own.
    static RpcRequest request(std::string method, nlohmann::json params = nlohmann::json::object(),
                              std::optional<std::string> key = std::nullopt, std::string correlation = "c1") {
        return RpcRequest{std::move(method), std::move(correlation), std::move(key), std::move(params)};
    }

    RpcResponse call(RpcRequest req) { return call_as(std::move(req), user_); }
    RpcResponse call_as(RpcRequest req, const UserContext& user) {
        // Blocks the test thread for at most 20 s, which leaves room for the script's gate wait of
        // about 10 s.
        auto r = platform::async::block_on(platform::async::Runtime::global(),
                                           desktop_command_handler::dispatch_remote_command(std::move(req), app_, user),
                                           20s);
        // A function that returns a value cannot use the ASSERT macros, so a timeout is reported
        // by throwing.
        if (!r) throw std::runtime_error("remote call did not finish");
        return std::move(*r);
    }

    // Starts a call on the runtime; its response arrives in the future.
    std::future<RpcResponse> start(RpcRequest req) {
        // Shared with the coroutine, since this function returns long before the response is
        // there.
        auto promise = std::make_shared<std::promise<RpcResponse>>();
        auto future = promise->get_future();
        // The coroutine gets the address of user_, so a test must wait for the future before the
        // fixture goes away; dropping such a future does not wait by itself.
        platform::async::spawn(platform::async::Runtime::global(), deliver(app_, std::move(req), &user_, promise));
        return future;
    }

    static Task<void> deliver(std::shared_ptr<platform::shell::AppHandle> app, RpcRequest req, const UserContext* user,
                              std::shared_ptr<std::promise<RpcResponse>> promise) {
        promise->set_value(co_await desktop_command_handler::dispatch_remote_command(std::move(req), app, *user));
    }

    static bool eventually(const std::function<bool()>& pred, std::chrono::milliseconds limit = 5000ms) {
        // Measured on the real steady clock, because clock_ stands still unless a test moves it.
        // The condition is tried before the deadline is looked at, so it is checked at least once.
        const auto end = std::chrono::steady_clock::now() + limit;
        while (!pred()) {
            if (std::chrono::steady_clock::now() > end) return false;
            std::this_thread::sleep_for(1ms);
        }
        return true;
    }

    std::optional<std::string> row_state(std::string_view scope) {
        auto row = pool_->query_optional("SELECT state FROM remote_rpc_idempotency WHERE scope_key = ?", {scope});
        // A failed query and a missing row both give an empty result.
        if (!row || !*row) return std::nullopt;
        return MUST((*row)->text("state"));
    }

    // Made once per test and kept over restart(), so time does not jump back for rows already in
    // the table.
    std::shared_ptr<platform::async::ManualClock> clock_ = std::make_shared<platform::async::ManualClock>();
    std::shared_ptr<Script> script_ = std::make_shared<Script>();
    std::shared_ptr<tovalo::testing::RecordingAppHandle> app_;
    std::shared_ptr<router::idempotency::registry::IdempotencyRegistry> registry_;
    // These ids are the first two parts of the scope keys that tests expect, such as "6:user-1"
    // and "8:device-1".
    UserContext user_{"user-1", "device-1", {"rpc"}};
};

} // namespace tovalo::remote_api::testing
