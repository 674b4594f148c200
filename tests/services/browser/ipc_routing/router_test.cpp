#include "services/browser/ipc_routing/router.hpp"

#include "platform/async/clock.hpp"
#include "services/browser/bridge/secret.hpp"
#include "services/browser/bridge_env.hpp"
#include "services/browser/command_queue/bridge.hpp"
#include "services/browser/pending_task.hpp"
#include "support/async_runtime.hpp"

#include <gtest/gtest.h>

namespace tovalo::services::browser::ipc_routing {
namespace {

using namespace std::chrono_literals;
using command_queue::BrowserBridge;
using nlohmann::json;
using testing::PendingTask;

json merged(json base, const json& extra) {
    base.update(extra);
    return base;
}

class RouterTest : public testing::BridgeEnvTest {
protected:
    std::shared_ptr<platform::async::ManualClock> clock = std::make_shared<platform::async::ManualClock>();
    std::unique_ptr<platform::async::Runtime> rt = testing::make_runtime(clock);
    std::shared_ptr<BrowserBridge> bridge = BrowserBridge::create(clock);
    std::string secret = *bridge::browser_bridge_ipc_secret();

    json request(json fields) {
        fields["bridgeSecret"] = secret;
        return fields;
    }
    json route(json req) { return testing::run(*rt, route_ipc_request(bridge, std::move(req))); }
    PendingTask<json> route_later(json req) { return {*rt, route_ipc_request(bridge, std::move(req))}; }
    void settle(std::size_t n) { ASSERT_TRUE(testing::eventually([&] { return rt->manual_sleepers() >= n; })); }
    std::filesystem::path secret_file() const { return bridge_dir() / "ipc-secret"; }
};

TEST_F(RouterTest, RequestsWithoutTheSecretAreRefusedWhateverTheyAsk) {
    const json refused = {{"type", "tovalo.error"}, {"error", "Browser bridge IPC request is not authorized."}};
    struct Case {
        json req;
        json reply;
    };
    const Case cases[] = {
        {json{{"type", "made.up"}, {"requestId", "r-1"}}, merged(refused, {{"requestId", "r-1"}})},
        {json{{"type", "status"}, {"bridgeSecret", secret + "x"}}, refused},
        {json{{"type", "status"}, {"bridgeSecret", secret + "\n"}}, refused},
        {json{{"type", "status"}, {"bridgeSecret", 7}, {"requestId", 9}}, refused},
        {json::array({"status"}), refused},
        // A client without the secret gets no more than a short id echoed.
        {json{{"type", "status"}, {"requestId", std::string(kMaxUnauthorizedRequestIdBytes, 'i')}},
         merged(refused, {{"requestId", std::string(kMaxUnauthorizedRequestIdBytes, 'i')}})},
        {json{{"type", "status"}, {"requestId", std::string(kMaxUnauthorizedRequestIdBytes + 1, 'i')}}, refused},
        {json{{"type", "status"}, {"requestId", std::string(900 * 1024, 'i')}}, refused},
        {json("status"), refused},
    };
    for (const auto& c : cases) EXPECT_EQ(route(c.req), c.reply) << c.req.dump();
}

TEST_F(RouterTest, BadRequestsGetErrorRepliesWithTheirRequestId) {
    struct Case {
        json req;
        std::string error_prefix;
    };
    const Case cases[] = {
        {{{"type", "Next"}}, "Unknown browser bridge message type: Next"},
        {{{"type", "tovalo.next"}, {"client", 5}}, "Invalid browser bridge request: "},
        {{{"type", 5}}, "Invalid browser bridge request: "},
        {json::object(), "Invalid browser bridge request: "},
        {{{"type", "result"}}, "Browser bridge result is missing command id."},
        {{{"type", "tovalo.result"}, {"id", nullptr}}, "Browser bridge result is missing command id."},
        {{{"type", "tovalo.result"}, {"id", ""}, {"result", 1}}, "Browser bridge result is missing command id."},
    };
    for (const auto& c : cases) {
        const json reply = route(request(merged(c.req, {{"requestId", "abc"}})));
        EXPECT_EQ(reply["type"], "tovalo.error") << reply.dump();
        EXPECT_TRUE(reply["error"].get<std::string>().starts_with(c.error_prefix)) << reply.dump();
        EXPECT_EQ(reply["requestId"], "abc");
        EXPECT_EQ(reply.size(), 3u);
    }
}

TEST_F(RouterTest, PollResultAndStatusTypesAndTheirAliases) {
    for (const char* poll_type : {"tovalo.next", "next", "tovalo.ready"}) {
        for (const char* result_type : {"tovalo.result", "result"}) {
            auto call = PendingTask<Result<json>>(*rt, bridge->submit_command("open", json{{"url", "x"}}, 60s));
            settle(1);
            const json polled = route(request({{"type", poll_type}, {"client", "ext"}, {"requestId", "p"}}));
            ASSERT_EQ(polled["type"], "tovalo.command") << polled.dump();
            EXPECT_EQ(polled["requestId"], "p");
            const json& command = polled["command"];
            EXPECT_EQ(command["action"], "open");
            EXPECT_EQ(command["arguments"], (json{{"url", "x"}}));
            EXPECT_TRUE(command.contains("created_at"));
            const json accepted = route(request({{"type", result_type}, {"id", command["id"]}}));
            EXPECT_EQ(accepted, (json{{"type", "tovalo.resultAccepted"}, {"accepted", true}}));
            auto delivered = call.get();
            ASSERT_TRUE(delivered && *delivered);
            EXPECT_EQ(**delivered, json(nullptr)) << "a result request without a result delivers null";
            EXPECT_EQ(route(request({{"type", result_type}, {"id", command["id"]}, {"result", 1}})),
                      (json{{"type", "tovalo.resultAccepted"}, {"accepted", false}}));
        }
    }
    for (const char* status_type : {"tovalo.status", "status"}) {
        const json status = route(request({{"type", status_type}, {"requestId", "s"}}));
        EXPECT_FALSE(status.contains("type"));
        EXPECT_EQ(status["ok"], true);
        EXPECT_EQ(status["lastClientLabel"], "ext");
        EXPECT_EQ(status["requestId"], "s");
    }
}

TEST_F(RouterTest, AnIdlePollIsAnsweredWithANullCommand) {
    auto reply = route_later(request({{"type", "tovalo.next"}}));
    settle(1);
    clock->advance(25s);
    auto answered = reply.get();
    ASSERT_TRUE(answered);
    EXPECT_EQ(*answered, (json{{"type", "tovalo.command"}, {"command", nullptr}}));
}

TEST_F(RouterTest, TheSecretIsReadAnewForEveryRequest) {
    const json status_request = {{"type", "status"}};
    testing::BridgeEnvTest::write_text(secret_file(), "replaced-secret  \n");
    EXPECT_EQ(route(merged(status_request, {{"bridgeSecret", secret}}))["type"], "tovalo.error");
    EXPECT_EQ(route(merged(status_request, {{"bridgeSecret", "replaced-secret"}}))["ok"], true);

    // A blank file is replaced, and the request is judged by the new secret.
    testing::BridgeEnvTest::write_text(secret_file(), "  \n");
    EXPECT_EQ(route(merged(status_request, {{"bridgeSecret", ""}}))["type"], "tovalo.error");
    const std::string fresh = *bridge::browser_bridge_ipc_secret();
    EXPECT_EQ(fresh.size(), 36u);
    EXPECT_EQ(mode_of(secret_file()), 0600u);
    EXPECT_TRUE(ipc_request_authorized(json{{"bridgeSecret", fresh}}));
}

TEST_F(RouterTest, RequestIdsAreAttachedOnlyToObjects) {
    EXPECT_EQ(attach_request_id(json{{"a", 1}}, "x"), (json{{"a", 1}, {"requestId", "x"}}));
    EXPECT_EQ(attach_request_id(json{{"requestId", "old"}}, "new"), (json{{"requestId", "new"}}));
    EXPECT_EQ(attach_request_id(json{{"a", 1}}, std::nullopt), (json{{"a", 1}}));
    EXPECT_EQ(attach_request_id(json::array({1}), "x"), json::array({1}));
}

} // namespace
} // namespace tovalo::services::browser::ipc_routing
