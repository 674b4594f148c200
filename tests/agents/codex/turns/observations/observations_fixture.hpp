// The observers under test against the real client and the scripted fake
// app-server: thread reads answer the ancestry below, requests named
// "emit/..." make the fake send what the test scripted before answering, the
// shared runtime's clock is moved by hand, the observers' live rows are kept,
// and the item projection is scripted. A parked client (no app-server, its
// commands answered by the test) reaches the failures the fake cannot cause.
#pragma once

#include "agents/codex/app_server/client/fake_client_fixture.hpp"
#include "agents/codex/app_server/client/shared.hpp"
#include "agents/codex/history/timeline/items/live/live_item.hpp"
#include "agents/codex/turns/observations/live_rows.hpp"
#include "platform/async/runtime.hpp"
#include "platform/log/log.hpp"
#include "support/async_runtime.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace tovalo::agents::codex::turns::observations::testing_support {

using nlohmann::json;
using namespace std::chrono_literals;

// Each call answers one projected item with one entry that names it.
class NamingLiveItemProjection final : public history::timeline::items::live::LiveItemProjection {
public:
    struct Call {
        std::string turn_id;
        std::int64_t time_ms = 0;
        json item;
        bool completed = false;
    };
    std::vector<chat::contracts::ChatTimelineEntry> entries(std::string_view turn_id, std::int64_t time_ms,
                                                            const json& item, bool completed) override {
        std::lock_guard lock(mutex_);
        calls_.push_back({std::string(turn_id), time_ms, item, completed});
        chat::contracts::ChatTimelineEntry entry;
        entry.timestamp = time_ms;
        return {entry};
    }
    std::vector<Call> calls() {
        std::lock_guard lock(mutex_);
        return calls_;
    }

private:
    std::mutex mutex_;
    std::vector<Call> calls_;
};

// "thread/read" of `id`, answered with its parent; no parent for a root.
inline json thread_read_rule(const std::string& id, std::optional<std::string> parent) {
    json thread = {{"id", id}};
    if (parent) thread["parentThreadId"] = *parent;
    return {{"method", "thread/read"}, {"params", {{"threadId", id}}}, {"actions", {{{"reply", {{"thread", thread}}}}}}};
}

// root <- child <- grandchild; "other" is a root of its own; "cyc-a" and
// "cyc-b" are each other's parent; "silent" is never answered.
inline json ancestry_rules() {
    return json::array({thread_read_rule("root", std::nullopt), thread_read_rule("child", "root"),
                        thread_read_rule("grandchild", "child"), thread_read_rule("other", std::nullopt),
                        thread_read_rule("cyc-a", "cyc-b"), thread_read_rule("cyc-b", "cyc-a"),
                        json{{"method", "thread/read"}, {"params", {{"threadId", "silent"}}}, {"actions", json::array()}}});
}

// The fake sends `actions`, then answers the request "emit/<name>".
inline json emit_rule(const std::string& name, json actions) {
    // A braced list of one action arrives as that action itself.
    if (actions.is_object()) actions = json::array({std::move(actions)});
    actions.push_back({{"reply", json::object()}});
    return app_server::testing_support::rule("emit/" + name, std::move(actions));
}

inline json approval_request(json id, const std::string& thread, json decisions = nullptr, const std::string& item = "i1") {
    // A fixed start time: a request sent again must be the same request.
    json params = {{"threadId", thread}, {"turnId", "u1"}, {"itemId", item}, {"command", "ls"}, {"startedAtMs", 1000}};
    if (!decisions.is_null()) params["availableDecisions"] = std::move(decisions);
    return {{"request", "item/commandExecution/requestApproval"}, {"id", std::move(id)}, {"params", std::move(params)}};
}

inline json communication(const std::string& thread, const std::string& item_id, std::optional<std::int64_t> at) {
    json params = {{"threadId", thread},
                   {"turnId", "u9"},
                   {"item", {{"type", "interAgentCommunication"}, {"id", item_id}, {"text", "hello"}}}};
    if (at) params["completedAtMs"] = *at;
    return {{"notify", "item/completed"}, {"params", std::move(params)}};
}

class ObservationTest : public app_server::testing_support::FakeClientTest {
protected:
    void SetUp() override {
        FakeClientTest::SetUp();
        platform::async::Runtime::set_global_clock_for_tests(observer_clock_);
        history::timeline::items::live::install_live_item_projection(projection_);
        platform::log::capture_start();
    }
    void TearDown() override {
        platform::log::capture_take();
        history::timeline::items::live::install_live_item_projection(nullptr);
        FakeClientTest::TearDown();
        platform::async::Runtime::set_global_clock_for_tests(nullptr);
    }

    // The fake's ancestry rules, then `rules`.
    void observation_scenario(json rules) {
        json all = ancestry_rules();
        for (auto& r : rules) all.push_back(std::move(r));
        scenario(std::move(all));
    }
    void emit(app_server::CodexAppServerClient& client, const std::string& name) {
        auto answered = on_actor_runtime(client.request("emit/" + name, json::object()));
        ASSERT_TRUE(answered) << answered.error().to_string();
    }

    static std::string take_log() { return platform::log::capture_drain(); }
    // Whether anything logged so far holds `text`.
    bool log_has(std::string_view text) {
        log_ += take_log();
        return log_.find(text) != std::string::npos;
    }
    std::size_t log_count(std::string_view text) {
        log_ += take_log();
        std::size_t n = 0;
        for (auto at = log_.find(text); at != std::string::npos; at = log_.find(text, at + 1)) ++n;
        return n;
    }
    // How many times the fake was asked to read the thread.
    int thread_reads(const std::string& thread) {
        int n = 0;
        for (const json& r : records()) {
            if (r["kind"] != "received" || !r["message"].is_object()) continue;
            const json& m = r["message"];
            if (m.value("method", "") == "thread/read" && m["params"].value("threadId", "") == thread) ++n;
        }
        return n;
    }
    std::optional<json> decision_sent_for(const json& id) {
        auto reply = fake_read_reply_to(id);
        if (!reply) return std::nullopt;
        return (*reply)["result"].value("decision", json());
    }

    std::shared_ptr<platform::async::ManualClock> observer_clock_ = std::make_shared<platform::async::ManualClock>();
    std::shared_ptr<NamingLiveItemProjection> projection_ = std::make_shared<NamingLiveItemProjection>();
    live_rows::ScopedObservationRowsForTests rows_;
    std::string log_;
};

// A client on no app-server: the test takes its commands and answers them.
class ParkedClient final : public app_server::CodexAppServerClient {
public:
    ParkedClient() : CodexAppServerClient(auth::owned_runtime::AppOwnedCodexRuntime{}) {}

    // The next command, once one comes (bounded).
    std::optional<app_server::client::CodexAppServerCommand> next_command(std::chrono::milliseconds limit = 5000ms) {
        std::optional<app_server::client::CodexAppServerCommand> taken;
        tovalo::testing::eventually(
            [&] {
                taken = shared().parked_commands->try_recv();
                return taken.has_value();
            },
            limit);
        return taken;
    }
    std::optional<app_server::client::CodexAppServerCommand> command_now() { return shared().parked_commands->try_recv(); }
};

} // namespace tovalo::agents::codex::turns::observations::testing_support
