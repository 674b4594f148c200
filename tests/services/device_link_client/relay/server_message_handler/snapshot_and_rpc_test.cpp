#include "services/device_link_client/relay/server_message_handler/snapshot_and_rpc.hpp"

#include "services/device_link_client/relay/relay_rpc_fixture.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <set>

namespace tovalo::services::device_link_client::relay::server_message_handler::snapshot_and_rpc {
namespace {

using namespace std::chrono_literals;
using namespace tovalo::testing::relay;
using nlohmann::json;
using Behaviour = ScriptedRemoteApi::Behaviour;

constexpr const char* kBusy = "Desktop is busy; retry the request shortly.";
constexpr const char* kUserRequired = "Desktop authenticated user is required for relay RPC";

TEST(RelayRpcClasses, TheTwentyHeavyMethodsShareTwoPermitsAndEveryOtherNameEight) {
    auto& heavy = relay_rpc_semaphore_for_method("run.chatLoad");
    auto& light = relay_rpc_semaphore_for_method("system.ping");
    EXPECT_NE(&heavy, &light);
    EXPECT_EQ(heavy.available(), 2u);
    EXPECT_EQ(light.available(), 8u);
    for (const auto method : kHeavyRelayRpcMethods) EXPECT_EQ(&relay_rpc_semaphore_for_method(method), &heavy) << method;
    for (const auto* method : {"run.ChatLoad", "run.chatload", " run.chatLoad", "run.chatLoad ", "run.chatLoadPage",
                               "files.readText", "system.getReplyStyle", "session.list", "", "nonsense"}) {
        EXPECT_EQ(&relay_rpc_semaphore_for_method(method), &light) << '"' << method << '"';
    }
    // The same two for the life of the process.
    EXPECT_EQ(&relay_rpc_semaphore_for_method("files.readBinary"), &heavy);
}

TEST(RelayRpcClasses, OnlyTheTwoChatLoadsGetTheLongerLimit) {
    const lifecycle::RelayRpcTimings timings;
    EXPECT_EQ(relay_rpc_dispatch_limit("run.chatLoad", timings), 95s);
    EXPECT_EQ(relay_rpc_dispatch_limit("run.chatLoadThread", timings), 95s);
    for (const auto* method : {"run.chatLoadPageBefore", "run.chatLoadThreadPageBefore", "run.ChatLoad", "system.ping"})
        EXPECT_EQ(relay_rpc_dispatch_limit(method, timings), 45s) << method;
}

TEST(ServerErrors, CodesAreTrimmedThenComparedExactly) {
    const struct {
        const char* code;
        ServerErrorKind kind;
    } cases[] = {
        {"eventPayloadTooLarge", ServerErrorKind::EventRejected},
        {"invalidResume", ServerErrorKind::ResumeInvalid},
        {"  invalidResume\t", ServerErrorKind::ResumeInvalid},
        {"InvalidResume", ServerErrorKind::Other},
        {"protocolUpdateRequired", ServerErrorKind::Incompatible},
        {" invalidRelayProtocolVersion ", ServerErrorKind::Incompatible},
        {"invalid_resume", ServerErrorKind::Other},
        {"", ServerErrorKind::Other},
        {"   ", ServerErrorKind::Other},
        {"rateLimited", ServerErrorKind::Other},
    };
    for (const auto& c : cases) EXPECT_EQ(classify_server_error(c.code), c.kind) << '"' << c.code << '"';
}

class RelayRpcTest : public RelayRpcFixture {
protected:
    // Handled on the receiver: started (or dropped), no registration acknowledged.
    void accept(core::types::RpcRequestPayload payload) {
        auto handled = handle(std::move(payload));
        ASSERT_TRUE(handled.has_value()) << handled.error().to_string();
        EXPECT_FALSE(*handled);
    }
};

TEST_F(RelayRpcTest, ARequestIsAnnouncedRunAsTheDesktopUserAndAnsweredOnce) {
    remote_api_.script("session.list", Behaviour::returning(json{{"sessions", json::array({{{"id", "s1"}}})}})
                                         .answered_as("answered-as")
                                         .not_final());
    auto payload = request("r-1", "session.list");
    payload.client_id = "  phone-1 ";
    payload.user_id = " user-7\t";
    payload.idempotency_key = " key ";
    payload.params = json{{"projectDirectory", " /p "}};
    accept(payload);

    EXPECT_EQ(next_response(), (json{{"clientId", "  phone-1 "},
                                     {"id", "answered-as"},
                                     {"result", {{"sessions", json::array({{{"id", "s1"}}})}}},
                                     {"error", nullptr},
                                     {"isFinal", false}}));
    EXPECT_TRUE(nothing_queued());

    const auto calls = remote_api_.calls();
    ASSERT_EQ(calls.size(), 1u);
    // The request goes on as received; the caller is the desktop's user on the trimmed client.
    EXPECT_EQ(calls[0].request.method, "session.list");
    EXPECT_EQ(calls[0].request.correlation_id, "r-1");
    EXPECT_EQ(calls[0].request.idempotency_key, " key ");
    EXPECT_EQ(calls[0].request.params, (json{{"projectDirectory", " /p "}}));
    EXPECT_EQ(calls[0].user.user_id, "user-7");
    EXPECT_EQ(calls[0].user.device_id, "phone-1");
    EXPECT_EQ(calls[0].user.permissions, std::vector<std::string>{"rpc"});

    const auto emitted = app_->emitted();
    ASSERT_EQ(emitted.size(), 1u);
    EXPECT_EQ(emitted[0].event, "relay-request-received");
    EXPECT_EQ(json::parse(emitted[0].payload_json), (json{{"method", "session.list"}}));
    EXPECT_NE(logs().find("DEBUG app::services::device_link_client::relay::server_message_handler::snapshot_and_rpc: "
                          "Received rpc.request from client   phone-1 : method=session.list"),
              std::string::npos);
}

TEST_F(RelayRpcTest, ABlankClientIsAnnouncedAndDroppedUnanswered) {
    for (const auto* client : {"", "   ", "\t\n"}) {
        auto payload = request("r-blank", "system.ping");
        payload.client_id = client;
        accept(payload);
    }
    EXPECT_TRUE(nothing_queued());
    EXPECT_TRUE(remote_api_.calls().empty());
    EXPECT_EQ(app_->event_names(), (std::vector<std::string>(3, "relay-request-received")));
    EXPECT_NE(logs().find("WARN app::services::device_link_client::relay::server_message_handler::snapshot_and_rpc: "
                          "Invalid client_id in relay request; dropping response"),
              std::string::npos);
}

TEST_F(RelayRpcTest, AFailedAnnouncementIsOnlyLogged) {
    app_->fail_event("relay-request-received", "window closed");
    accept(request("r-1", "system.ping"));
    EXPECT_EQ(next_response().at("id"), "r-1");
    EXPECT_NE(logs().find("Failed to emit relay-request-received: "), std::string::npos);
}

TEST_F(RelayRpcTest, WithoutTheRelayClientInTheApplicationTheConnectionEnds) {
    auto other_app = std::make_shared<tovalo::testing::RecordingAppHandle>(dir_.path() / "other");
    auto handled = handle_relay_rpc_request(other_app, request("r-1", "system.ping"), opened_->control_sender);
    ASSERT_FALSE(handled.has_value());
    EXPECT_EQ(handled.error().to_string(), "Network error: Device link client state is unavailable");
    // Announced all the same, and nothing runs.
    EXPECT_EQ(other_app->event_names(), std::vector<std::string>{"relay-request-received"});
    EXPECT_TRUE(nothing_queued());
}

// "userId" as the client sends it: absent, blank or the desktop's own id
// (spaces around it too) is served; anything else is refused.
TEST_F(RelayRpcTest, TheRequestIsBoundToTheSignedInUser) {
    const struct {
        std::optional<std::string> user_id;
        bool served;
    } cases[] = {
        {std::nullopt, true}, {"", true},           {"   ", true},           {" user-7 ", true},
        {"user-7", true},     {"USER-7", false},    {"user-8", false},       {"user-7x", false},
    };
    int n = 0;
    for (const auto& c : cases) {
        auto payload = request("r-" + std::to_string(++n), "system.ping");
        payload.user_id = c.user_id;
        accept(payload);
        const auto response = next_response();
        if (c.served) {
            EXPECT_EQ(response.at("error"), nullptr) << c.user_id.value_or("(absent)");
        } else {
            EXPECT_EQ(response, error_response(payload.id, -32001,
                                               "Relay RPC user does not match the authenticated desktop account"))
                << *c.user_id;
        }
    }
    EXPECT_EQ(remote_api_.calls().size(), 5u);
    for (const auto& call : remote_api_.calls()) EXPECT_EQ(call.user.user_id, "user-7");
}

TEST_F(RelayRpcTest, WithoutAUsableSignInEveryRequestGetsTheAuthError) {
    namespace fs = std::filesystem;
    const auto session_file = app_->directories().local_data / auth::auth_session::kSessionFileName;
    ASSERT_TRUE(fs::exists(session_file)) << "the fixture's session file lies elsewhere";
    const struct {
        const char* name;
        std::function<void()> arrange;
        std::string message;
    } cases[] = {
        {"no stored session", [&] { fs::remove(session_file); }, kUserRequired},
        {"a session without a user", [&] { sign_in(std::nullopt); }, kUserRequired},
        {"a blank user id", [&] { sign_in(" \t "); }, kUserRequired},
        {"an unreadable session",
         [&] { std::ofstream(session_file, std::ios::binary | std::ios::trunc) << "\xff\xfe"; },
         "Could not resolve authenticated desktop account for relay RPC: Storage error: Failed to read persisted auth "
         "session "},
        {"no token", [&] { ASSERT_TRUE(tovalo::testing::run(*runtime_, tokens_->set(std::nullopt))); }, kUserRequired},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(tovalo::testing::run(*runtime_, tokens_->set(std::string(kAppToken))));
        std::error_code ec;
        fs::remove_all(session_file, ec);
        sign_in(kDesktopUser);
        c.arrange();
        auto payload = request("r-" + std::to_string(++n), "run.chatLoad");
        accept(payload);
        const auto response = next_response();
        EXPECT_EQ(response.at("error").at("code"), -32001);
        EXPECT_EQ(response.at("error").at("message").get<std::string>().substr(0, c.message.size()), c.message);
        EXPECT_EQ(response.at("result"), nullptr);
        EXPECT_EQ(response.at("isFinal"), true);
        EXPECT_FALSE(response.at("error").contains("data"));
    }
    EXPECT_TRUE(remote_api_.calls().empty());
    EXPECT_EQ(heavy().available(), 2u);
}

TEST_F(RelayRpcTest, WithoutATokenManagerTheAuthStateIsUnavailable) {
    auto bare = std::make_shared<tovalo::testing::RecordingAppHandle>(dir_.path());
    ASSERT_TRUE(bare->manage<DeviceLinkClient>(client_));
    ASSERT_TRUE(handle_relay_rpc_request(bare, request("r-1", "system.ping"), opened_->control_sender).has_value());
    EXPECT_EQ(next_response(), error_response("r-1", -32001, "Desktop auth state is unavailable for relay RPC"));
    EXPECT_TRUE(remote_api_.calls().empty());
}

TEST_F(RelayRpcTest, ATokenThatIsNotHadWithinFiveSecondsCountsAsNone) {
    auto held = token_lock_->try_lock_exclusive();
    ASSERT_TRUE(held);
    accept(request("r-1", "system.ping"));
    // Its bound counts from the wait's start.
    ASSERT_TRUE(tovalo::testing::eventually([&] { return token_lock_->waiting() == 1; }));
    clock_->advance(4999ms);
    EXPECT_TRUE(nothing_queued());
    clock_->advance(1ms);
    EXPECT_EQ(next_response(), error_response("r-1", -32001, kUserRequired));
    EXPECT_NE(logs().find("ERROR app::auth::token_manager: Timeout getting token from TokenManager"), std::string::npos);
}

// Two heavy requests run; a third waits for a permit and is turned away after
// eight seconds without reaching the remote API, while light requests pass.
TEST_F(RelayRpcTest, AThirdHeavyRequestWaitsThenIsBusyWhileALightOnePasses) {
    remote_api_.script("files.readBinary", Behaviour::held());
    for (const auto* id : {"h-1", "h-2"}) accept(request(id, "files.readBinary"));
    ASSERT_TRUE(tovalo::testing::eventually([&] { return remote_api_.running() == 2; }));
    accept(request("h-3", "files.readBinary"));
    // The two dispatch limits and the third's permit wait.
    ASSERT_TRUE(tovalo::testing::eventually([&] { return runtime_->manual_sleepers() == 3; }));

    accept(request("l-1", "system.ping"));
    EXPECT_EQ(next_response().at("id"), "l-1");

    clock_->advance(7999ms);
    EXPECT_TRUE(nothing_queued());
    clock_->advance(1ms);
    EXPECT_EQ(next_response(), error_response("h-3", -32603, kBusy));
    const auto ids = remote_api_.call_ids();
    EXPECT_EQ((std::multiset<std::string>(ids.begin(), ids.end())), (std::multiset<std::string>{"h-1", "h-2", "l-1"}));
    EXPECT_EQ(remote_api_.most_running("files.readBinary"), 2u);

    remote_api_.open_gate("files.readBinary", 2);
    const auto first = next_response();
    const auto second = next_response();
    EXPECT_EQ((std::set<std::string>{first.at("id"), second.at("id")}), (std::set<std::string>{"h-1", "h-2"}));
    EXPECT_TRUE(tovalo::testing::eventually([&] { return heavy().available() == 2; }));
}

TEST_F(RelayRpcTest, WaitingRequestsArePermittedInArrivalOrder) {
    remote_api_.script("run.chatLoadThread", Behaviour::held());
    for (const auto* id : {"a", "b"}) accept(request(id, "run.chatLoadThread"));
    ASSERT_TRUE(tovalo::testing::eventually([&] { return remote_api_.running() == 2; }));
    std::size_t sleepers = 2;
    for (const auto* id : {"c", "d", "e"}) {
        accept(request(id, "run.chatLoadThread"));
        // Parked before the next one arrives.
        ASSERT_TRUE(tovalo::testing::eventually([&] { return runtime_->manual_sleepers() == sleepers + 1; }));
        ++sleepers;
    }
    for (std::size_t finished = 1; finished <= 3; ++finished) {
        remote_api_.open_gate("run.chatLoadThread");
        (void)next_response();
        ASSERT_TRUE(tovalo::testing::eventually([&] { return remote_api_.calls().size() == 2 + finished; }));
    }
    const auto ids = remote_api_.call_ids();
    EXPECT_EQ(std::vector<std::string>(ids.begin() + 2, ids.end()), (std::vector<std::string>{"c", "d", "e"}));
    EXPECT_EQ(remote_api_.most_running("run.chatLoadThread"), 2u);
    remote_api_.open_gate("run.chatLoadThread", 2);
    (void)next_response();
    (void)next_response();
}

TEST_F(RelayRpcTest, TheChatLoadsMayRunNinetyFiveSecondsAndEveryOtherMethodFortyFive) {
    const auto slow = Behaviour::sleeping(200s);
    remote_api_.script("run.chatLoad", slow);
    remote_api_.script("run.chatLoadPageBefore", slow);
    accept(request("long", "run.chatLoad"));
    accept(request("short", "run.chatLoadPageBefore"));
    // Both limits count from the dispatches' start.
    ASSERT_TRUE(tovalo::testing::eventually([&] { return remote_api_.running() == 2; }));
    clock_->advance(45s);
    EXPECT_EQ(next_response(), error_response("short", -32603, "Desktop request timed out."));
    EXPECT_TRUE(nothing_queued());
    clock_->advance(50s);
    EXPECT_EQ(next_response(), error_response("long", -32603, "Desktop request timed out."));
    // Both dispatches were dropped, and their permits are free.
    EXPECT_TRUE(tovalo::testing::eventually([&] { return remote_api_.dropped() == 2; }));
    EXPECT_TRUE(tovalo::testing::eventually([&] { return heavy().available() == 2; }));
}

TEST_F(RelayRpcTest, SnakeCaseKeysNeverReachTheClient) {
    const struct {
        const char* method;
        Behaviour behaviour;
        json expected;
        std::string log;
    } cases[] = {
        {"case.camel",
         Behaviour::returning(json{{"items", json::array({{{"filePath", "a"}}})}, {"note", "snake_case in a value"}}),
         json{{"clientId", "phone-1"},
              {"id", "case.camel"},
              {"result", {{"items", json::array({{{"filePath", "a"}}})}, {"note", "snake_case in a value"}}},
              {"error", nullptr},
              {"isFinal", true}},
         ""},
        {"case.top", Behaviour::returning(json{{"file_path", "a"}}).answered_as("as-dispatched"),
         error_response("as-dispatched", -32004, "RPC response contains snake_case keys"),
         "RPC response contains snake_case key at file_path (method=case.top)"},
        {"case.nested", Behaviour::returning(json{{"items", json::array({json::object(), {{"file_path", 1}}})}}),
         error_response("case.nested", -32004, "RPC response contains snake_case keys"),
         "RPC response contains snake_case key at items[1].file_path (method=case.nested)"},
        {"case.array", Behaviour::returning(json::array({{{"a", {{"b_c", 1}}}}})),
         error_response("case.array", -32004, "RPC response contains snake_case keys"),
         "RPC response contains snake_case key at [0].a.b_c (method=case.array)"},
        {"case.errorData",
         Behaviour::failing(remote_api::RpcError{-32602, "Invalid params", json{{"field_name", "x"}}}),
         error_response("case.errorData", -32602, "Invalid params"),
         "RPC error data contains snake_case key at field_name (method=case.errorData)"},
        {"case.errorDeep",
         Behaviour::failing(remote_api::RpcError{-32005, "Busy", json{{"retry", {{"after_ms", 5}}}}}),
         error_response("case.errorDeep", -32005, "Busy"),
         "RPC error data contains snake_case key at retry.after_ms (method=case.errorDeep)"},
        {"case.errorCamel",
         Behaviour::failing(remote_api::RpcError{-32005, "Busy", json{{"retryable", true}}}),
         json{{"clientId", "phone-1"},
              {"id", "case.errorCamel"},
              {"result", nullptr},
              {"error", {{"code", -32005}, {"message", "Busy"}, {"data", {{"retryable", true}}}}},
              {"isFinal", true}},
         ""},
        {"case.errorBare", Behaviour::failing(remote_api::RpcError{-32601, "Method not found: x", std::nullopt}),
         error_response("case.errorBare", -32601, "Method not found: x"), ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.method);
        (void)platform::log::capture_drain();
        remote_api_.script(c.method, c.behaviour);
        accept(request(c.method, c.method));
        EXPECT_EQ(next_response(), c.expected);
        if (c.log.empty()) {
            EXPECT_EQ(logs().find("snake_case key"), std::string::npos) << logs();
        } else {
            EXPECT_NE(logs().find("ERROR app::services::device_link_client::relay::relay_rpc_response: " + c.log),
                      std::string::npos)
                << logs();
        }
    }
}

TEST_F(RelayRpcTest, ARequestWhoseTaskThrowsGetsOneFailureAnswerAndFreesItsPermit) {
    remote_api_.script("files.readBinary", Behaviour::throwing("the handler broke"));
    accept(request("r-1", "files.readBinary"));
    EXPECT_EQ(next_response(), error_response("r-1", -32603, "Desktop request failed."));
    EXPECT_TRUE(nothing_queued());
    EXPECT_EQ(heavy().available(), 2u);
    EXPECT_NE(logs().find("ERROR app::services::device_link_client::relay::server_message_handler::snapshot_and_rpc: "
                          "Relay request failed: method=files.readBinary, id=r-1: the handler broke"),
              std::string::npos);
    // Two more pass one after another: nothing was kept.
    remote_api_.script("files.readBinary", Behaviour::returning(json::object()));
    for (const auto* id : {"r-2", "r-3", "r-4"}) {
        accept(request(id, "files.readBinary"));
        EXPECT_EQ(next_response().at("id"), id);
    }
}

TEST_F(RelayRpcTest, AResponseThatFindsNoRoomWithinFiveSecondsEndsTheTransport) {
    auto control = opened_->control_sender;
    for (std::size_t i = 0; i < ws_sender::kControlQueueCapacity; ++i) ASSERT_TRUE(control.try_send(Message{}));
    accept(request("r-1", "system.ping"));
    // The permit goes back once the dispatch has ended, before the wait for
    // room: from then on only that wait sleeps.
    ASSERT_TRUE(tovalo::testing::eventually([&] {
        return remote_api_.calls().size() == 1 && light().available() == 8 && runtime_->manual_sleepers() == 1;
    }));
    clock_->advance(4999ms);
    EXPECT_FALSE(control.failure()->failed());
    clock_->advance(1ms);
    ASSERT_TRUE(tovalo::testing::eventually([&] { return control.failure()->failed(); }));
    EXPECT_EQ(control.failure()->reason(), "control response admission timed out after 5 seconds");
    EXPECT_EQ(remote_api_.calls().size(), 1u);
    EXPECT_TRUE(tovalo::testing::eventually([&] {
        return logs().find("ERROR app::services::device_link_client::relay::relay_rpc_response: Timed out after 5 "
                           "seconds sending relay final response") != std::string::npos;
    }));
}

TEST_F(RelayRpcTest, AClosedControlQueueIsLogged) {
    remote_api_.script("system.ping", Behaviour::held());
    accept(request("r-1", "system.ping"));
    ASSERT_TRUE(tovalo::testing::eventually([&] { return remote_api_.running() == 1; }));
    opened_.reset(); // the sender task's end of the queue goes
    remote_api_.open_gate("system.ping");
    EXPECT_TRUE(tovalo::testing::eventually([&] {
        return logs().find("ERROR app::services::device_link_client::relay::relay_rpc_response: Failed to send relay "
                           "final response: control channel is closed") != std::string::npos;
    }));
}

TEST_F(RelayRpcTest, ATransportsEndAbortsItsRequestsWithoutAnswerAndFreesTheirPermits) {
    remote_api_.script("files.getGitDiffDetail", Behaviour::held());
    for (const auto* id : {"r-1", "r-2", "r-3"}) accept(request(id, "files.getGitDiffDetail"));
    // Two in the remote API (a dispatch's time limit starts before the
    // dispatch itself does), the third waiting for a permit.
    ASSERT_TRUE(tovalo::testing::eventually(
        [&] { return remote_api_.running() == 2 && runtime_->manual_sleepers() == 3; }));
    tovalo::testing::run(*runtime_, client_->finish_relay_rpc_shutdown());
    EXPECT_TRUE(nothing_queued());
    EXPECT_TRUE(tovalo::testing::eventually([&] { return remote_api_.dropped() == 2; }));
    // The one that waited never reached the remote API, not even with a
    // permit that an aborted one gave back.
    EXPECT_EQ(remote_api_.calls().size(), 2u);
    EXPECT_EQ(heavy().available(), 2u);
    // A request that arrives meanwhile is aborted as it is tracked.
    accept(request("r-4", "system.ping"));
    EXPECT_TRUE(nothing_queued());
}

} // namespace
} // namespace tovalo::services::device_link_client::relay::server_message_handler::snapshot_and_rpc
