// A client started on the scripted fake app-server. The actor runs on `rt_`,
// whose manual clock the test moves; callers that must outwait a blocked
// actor run on `caller_`, whose clock moves on its own.
#pragma once

#include "agents/codex/app_server/client.hpp"
#include "agents/codex/app_server/client/shared.hpp"
#include "agents/codex/app_server/registry/descendant_threads.hpp"
#include "agents/codex/app_server/transport/process.hpp"
#include "agents/codex/app_server/transport/test_runtime.hpp"
#include "platform/async/runtime.hpp"
#include "platform/async/spawned_tasks.hpp"
#include "platform/log/log.hpp"
#include "support/async_runtime.hpp"
#include "support/child_processes.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace tovalo::agents::codex::app_server::testing_support {

namespace fs = std::filesystem;
using json = nlohmann::json;
using namespace std::chrono_literals;

inline constexpr auto kBound = tovalo::testing::kHangGuard;

// Small steps, often: the actor's waits are short.
class ClockPusher : public transport::ClockPusher {
public:
    ClockPusher(std::shared_ptr<platform::async::ManualClock> clock, std::chrono::milliseconds step)
        : transport::ClockPusher(std::move(clock), step, std::chrono::milliseconds(5)) {}
};

inline json rule(std::string method, json actions) {
    return {{"method", std::move(method)}, {"actions", std::move(actions)}};
}

class FakeClientTest : public ::testing::Test {
protected:
    void SetUp() override {
        fs::copy_file(TOVALO_FAKE_CODEX_APP_SERVER, layout_.bin / "codex-app-server");
        fs::copy_file("/bin/true", layout_.bin / "codex-code-mode-host");
        // The child threads an app-server announced are kept for the process,
        // keyed by the runtime every test here shares: a child an earlier
        // test left running would keep this test's app-server busy.
        registry::clear_descendant_thread_activity(layout_.runtime.pair());
    }

    void TearDown() override {
        stop_children_and_tasks();
        for (const json& r : records()) {
            if (r["kind"] == "start") {
                EXPECT_TRUE(testing::process_gone(r["pid"].get<pid_t>(), 5000ms));
            }
        }
        registry::clear_descendant_thread_activity(layout_.runtime.pair());
    }

    // Nothing outlives the test: every child started is killed and its actor
    // seen to stop. Then a task that a case started on the caller's runtime
    // and gave up on (a run it found still going) goes on, its clock moving,
    // until it ends: freed under it, the runtime would be used again when the
    // task next wakes, and the rest of the suite would end there. A task that
    // still does not end keeps both runtimes, so that the case fails alone.
    // Again at once: a fixture over this one may call it before its own
    // teardown, and a case between its parts.
    void stop_children_and_tasks() {
        if (!caller_) return;
        for (auto& client : started_) {
            client->kill_process();
            ClockPusher pusher(clock_, 500ms);
            EXPECT_TRUE(platform::async::block_on(*caller_, client->wait_until_process_stopped(), kBound));
        }
        started_.clear();
        const bool ended = testing::eventually([&] {
            if (platform::async::spawned_tasks_running_for_tests(*caller_) == 0) return true;
            caller_clock_->advance(1s);
            return false;
        });
        EXPECT_TRUE(ended) << "a task of the caller's runtime did not end";
        if (!ended) {
            (void)caller_.release();
            (void)rt_.release();
        }
    }

    // `rules` after the answer to "initialize"; `init_actions` run before it.
    void scenario(json rules, json init_actions = json::array()) {
        json extensions = json::array();
        for (auto name : transport::process::required_protocol_extensions()) extensions.push_back(std::string(name));
        init_actions.push_back({{"reply", {{"protocolExtensions", extensions}}}});
        json all = json::array({rule("initialize", init_actions)});
        for (auto& r : rules) all.push_back(r);
        std::ofstream(layout_.runtime.storage_home / "fake-scenario.json") << json{{"rules", all}}.dump();
    }

    std::shared_ptr<CodexAppServerClient> start_client() {
        auto done = platform::async::block_on(*rt_, CodexAppServerClient::spawn(layout_.runtime, rt_.get()), kBound);
        EXPECT_TRUE(done && *done) << (done && !*done ? done->error().to_string() : "the start did not end");
        if (!done || !*done) return nullptr;
        started_.push_back(**done);
        return **done;
    }

    std::vector<json> records() {
        std::vector<json> out;
        std::ifstream in(layout_.runtime.storage_home / "fake-record.jsonl");
        for (std::string line; std::getline(in, line);) {
            // The fake may be writing its last line still: only whole lines count.
            if (in.eof()) break;
            out.push_back(json::parse(line));
        }
        return out;
    }

    // The params of every `method` message the fake read, in order.
    std::vector<json> received_params(const std::string& method) {
        std::vector<json> out;
        for (const json& r : records()) {
            if (r["kind"] == "received" && r["message"].is_object() && r["message"].value("method", "") == method) {
                out.push_back(r["message"]["params"]);
            }
        }
        return out;
    }

    // The messages the fake read, in order, once `pred` holds for one of them.
    std::vector<json> received_until(const std::function<bool(const json&)>& pred) {
        std::vector<json> out;
        testing::eventually(
            [&] {
                out.clear();
                bool found = false;
                for (const json& r : records()) {
                    if (r["kind"] != "received") continue;
                    out.push_back(r["message"]);
                    if (pred(r["message"])) found = true;
                }
                return found;
            },
            10000ms);
        return out;
    }
    bool fake_read_method(const std::string& method) {
        auto seen = received_until([&](const json& m) { return m.value("method", "") == method; });
        for (const json& m : seen) {
            if (m.value("method", "") == method) return true;
        }
        return false;
    }
    std::optional<json> fake_read_reply_to(const json& id) {
        auto seen = received_until([&](const json& m) { return !m.contains("method") && m.value("id", json()) == id; });
        for (const json& m : seen) {
            if (!m.contains("method") && m.value("id", json()) == id) return m;
        }
        return std::nullopt;
    }

    pid_t fake_pid() {
        for (const json& r : records()) {
            if (r["kind"] == "start") return r["pid"].get<pid_t>();
        }
        return -1;
    }

    void on_caller(platform::async::Task<void> task) {
        EXPECT_TRUE(platform::async::block_on(*caller_, std::move(task), kBound).has_value()) << "the task did not end";
    }
    // A task that did not end fails the test (GoogleTest reports the
    // exception) rather than reading a value that is not there.
    template <class T>
    T on_caller(platform::async::Task<T> task) {
        auto done = platform::async::block_on(*caller_, std::move(task), kBound);
        if (!done) throw std::runtime_error("the task did not end");
        return std::move(*done);
    }
    template <class T>
    T on_actor_runtime(platform::async::Task<T> task) {
        auto done = platform::async::block_on(*rt_, std::move(task), kBound);
        if (!done) throw std::runtime_error("the task did not end");
        return std::move(*done);
    }

    // The actor's next write blocks: the fake stops reading, then a line far
    // larger than the pipe is handed to the actor.
    void block_the_actor(CodexAppServerClient& client) {
        ASSERT_TRUE(on_actor_runtime(client.request("block/stop_reading", json::object())));
        // The answered request's bounds go once their cancellation has run:
        // counted below, they would stand for the write's.
        ASSERT_TRUE(testing::eventually([&] { return rt_->manual_sleepers() == 0; }));
        started_blocker_ = testing::start(*rt_, client.request("block/huge", json{{"fill", std::string(1 << 20, 'x')}}));
        // The write is under way once the actor sleeps on its 5-second bound.
        ASSERT_TRUE(testing::eventually([&] { return rt_->manual_sleepers() >= 2; }));
    }
    json blocking_rules() { return json::array({rule("block/stop_reading", {{{"reply", json::object()}}, {{"stop_reading", true}}})}); }

    testing::TempDir dir_;
    transport::TestRuntime layout_{dir_.path()};
    std::shared_ptr<platform::async::ManualClock> clock_ = std::make_shared<platform::async::ManualClock>();
    std::unique_ptr<platform::async::Runtime> rt_ = testing::make_runtime(clock_);
    std::shared_ptr<platform::async::ManualClock> caller_clock_ = std::make_shared<platform::async::ManualClock>();
    std::unique_ptr<platform::async::Runtime> caller_ = testing::make_runtime(caller_clock_);
    std::vector<std::shared_ptr<CodexAppServerClient>> started_;
    testing::Started<Result<json>> started_blocker_;
};

} // namespace tovalo::agents::codex::app_server::testing_support
