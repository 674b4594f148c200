#include "services/device_link_client/lifecycle/transport/connection_loop.hpp"

#include "auth/auth_session.hpp"
#include "auth/device_id_manager.hpp"
#include "auth/device_link/session_persistence.hpp"
#include "auth/token_manager.hpp"
#include "db_utils/settings_repository.hpp"
#include "fakes/fake_product_server/fake_product_server.hpp"
#include "platform/async/runtime.hpp"
#include "platform/async/rw_lock.hpp"
#include "platform/log/log.hpp"
#include "remote_api/desktop_command_handler/desktop_command_handler.hpp"
#include "services/device_link_client/client.hpp"
#include "services/device_link_client/core/types.hpp"
#include "services/device_link_client/relay/receiver.hpp"
#include "services/device_link_client/relay_client.hpp"
#include "support/async_runtime.hpp"
#include "support/db_test.hpp"
#include "support/fake_secret_store.hpp"
#include "support/recording_app_handle.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <iostream>
#include <limits>

namespace tovalo::services::device_link_client {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using tovalo::testing::eventually;
using tovalo::testing::FakeProductServer;
using tovalo::testing::RegistrationAnswer;
using tovalo::testing::RelayFrame;

constexpr const char* kToken = "header.payload.signature";

// An application with a real database (remote access on), a signed-in token
// and the relay client, against the fake product server and its relay. The
// runtime runs on real time with short limits; the client measures activity
// and registration time on a manual clock that the test moves. The
// acknowledgement's limit is far above a loaded machine's round trip: its
// expiry is tested on the manual clock (AcknowledgementLimitTest).
class ConnectionLoopTest : public tovalo::testing::DbTest {
public:
    void SetUp() override {
        DbTest::SetUp();
        (void)platform::log::capture_drain();
        platform::log::set_filter("warn,app=debug");
        auth::device_id_manager::forget_cached_id_for_tests();
        ASSERT_TRUE(app_->manage(pool_));
        settings_ = std::make_shared<db_utils::SettingsRepository>(pool_);
        ASSERT_TRUE(app_->manage(settings_));
        ASSERT_TRUE(settings_->update_device_settings(runtime::DeviceSettings{true}));
        tokens_ = auth::TokenManager::create(store_, platform::async::RwLock::create());
        ASSERT_TRUE(tovalo::testing::run(*runtime_, tokens_->set(std::string(kToken))));
        ASSERT_TRUE(app_->manage<auth::TokenManager>(tokens_));
        auth::auth_session::PersistedAuthSession session;
        session.user = runtime::FrontendUser{"user-7", "u@example.com", std::nullopt, "user", std::nullopt};
        ASSERT_TRUE(auth::auth_session::write_persisted_session(*app_, session));
        auto device = auth::device_id_manager::get_or_create(*app_);
        ASSERT_TRUE(device);
        device_id_ = *device;
        server_.relay().require_upgrade_headers(kToken, device_id_);
        server_.relay().serve_registrations();
    }
    void TearDown() override {
        if (client_) tovalo::testing::run(*runtime_, client_->shutdown());
        if (loop_) EXPECT_TRUE(loop_->wait(10s)) << "the loop did not end";
        server_.relay().stop();
        (void)platform::log::capture_take();
        platform::log::set_filter(platform::log::kDefaultFilter);
    }

    virtual lifecycle::DeviceLinkTimings timings() {
        lifecycle::DeviceLinkTimings t;
        t.heartbeat_interval = 50ms;
        t.acknowledgement = 20s;
        t.connect = 2s;
        t.sender.event_tick = 20ms;
        return t;
    }

    // With the remote API's entry, as the program's factory hands it to the relay.
    void make_client(bool with_remote_api = true) {
        RelayDeviceLinkClientOptions options;
        options.clock = clock_;
        options.runtime = runtime_.get();
        options.timings = timings();
        if (with_remote_api) options.remote_dispatch = &remote_api::desktop_command_handler::dispatch_remote_command;
        client_ = std::make_shared<RelayDeviceLinkClient>(app_, server_.origin(), std::move(options));
        ASSERT_TRUE(app_->manage<DeviceLinkClient>(client_));
    }
    void start_loop() {
        if (!client_) make_client();
        loop_.emplace(tovalo::testing::start(*runtime_, start_device_link_client(server_.origin(), app_,
                                                                                 client_->stop_generation())));
    }
    bool loop_ended(std::chrono::milliseconds limit = 10s) { return loop_->wait(limit); }

    // The "device-link-status" payloads so far.
    std::vector<json> statuses() const {
        std::vector<json> out;
        for (const auto& e : app_->emitted())
            if (e.event == "device-link-status") out.push_back(json::parse(e.payload_json));
        return out;
    }
    std::vector<std::string> status_names() const {
        std::vector<std::string> out;
        for (const auto& s : statuses()) out.push_back(s.value("status", ""));
        return out;
    }
    bool saw_status(const std::string& status, std::chrono::milliseconds limit = 10s) const {
        return eventually(
            [&] {
                for (const auto& s : status_names())
                    if (s == status) return true;
                return false;
            },
            limit);
    }
    std::size_t count_status(const std::string& status) const {
        std::size_t n = 0;
        for (const auto& s : status_names()) n += s == status;
        return n;
    }
    // The fake holds a request for `path`. It records a request before taking
    // its held step, and release() frees only what is already held: released
    // in between, the step would keep its connection, and every later request
    // to the fake, for its full limit. Any earlier held request was answered
    // before this one could be, so the hold seen is this one.
    bool request_held(const std::string& path) {
        return eventually([&] { return !server_.requests(path).empty(); }, 10s) && server_.wait_held(10s);
    }
    bool ready(std::chrono::milliseconds limit = 10s) const {
        return eventually([&] { return client_->is_connected(); }, limit);
    }
    std::vector<json> emitted(const std::string& event) const {
        std::vector<json> out;
        for (const auto& e : app_->emitted())
            if (e.event == event) out.push_back(json::parse(e.payload_json));
        return out;
    }
    std::string logs() const { return platform::log::capture_peek(); }
    // The relay's text frames of `type`.
    std::vector<json> relay_texts(const std::string& type) {
        std::vector<json> out;
        for (const auto& t : server_.relay().texts()) {
            auto parsed = json::parse(t, nullptr, false);
            if (parsed.is_object() && parsed.value("type", "") == type) out.push_back(parsed);
        }
        return out;
    }

    std::shared_ptr<platform::async::ManualClock> clock_ = std::make_shared<platform::async::ManualClock>();
    std::unique_ptr<platform::async::Runtime> runtime_ = tovalo::testing::make_runtime(nullptr, 4);
    std::shared_ptr<tovalo::testing::RecordingAppHandle> app_ =
        std::make_shared<tovalo::testing::RecordingAppHandle>(dir_.path());
    std::shared_ptr<tovalo::testing::FakeSecretStore> store_ = std::make_shared<tovalo::testing::FakeSecretStore>();
    std::shared_ptr<auth::TokenManager> tokens_;
    std::shared_ptr<db_utils::SettingsRepository> settings_;
    std::string device_id_;
    FakeProductServer server_;
    std::shared_ptr<RelayDeviceLinkClient> client_;
    std::optional<tovalo::testing::Started<Result<void>>> loop_;
};

tovalo::testing::RelayRpcRequest ping(std::string id);

TEST_F(ConnectionLoopTest, RegistersAnswersRequestsAndResumesAfterADroppedConnection) {
    start_loop();
    ASSERT_TRUE(ready());

    // The preflight first, without authorization; then the device registration.
    const auto checks = server_.requests(tovalo::testing::kCompatibilityCheckPath);
    ASSERT_EQ(checks.size(), 1u);
    EXPECT_EQ(checks[0].header("X-Client-Type"), "desktop");
    EXPECT_FALSE(checks[0].header("Authorization").has_value());
    EXPECT_EQ(json::parse(checks[0].body)["desktop"]["relayProtocolVersion"], "1.7");
    EXPECT_EQ(server_.requests(tovalo::testing::kRegisterDevicePath).size(), 1u);

    const auto first = server_.relay().registrations();
    ASSERT_EQ(first.size(), 1u);
    EXPECT_EQ(first[0]["deviceId"], device_id_);
    EXPECT_FALSE(first[0].contains("sessionId"));
    EXPECT_FALSE(first[0].contains("resumeToken"));
    ASSERT_TRUE(saw_status("registered"));
    const auto stored = tovalo::auth::device_link::session_persistence::load_session(*app_);
    ASSERT_TRUE(stored.has_value());
    EXPECT_EQ(stored->session_id, "relay-session-1");
    EXPECT_EQ(stored->resume_token, "resume-token-1");

    server_.relay().send_rpc_request(ping("r1"));
    ASSERT_TRUE(server_.relay().wait_for_rpc_responses(1));
    auto responses = server_.relay().rpc_responses();
    ASSERT_EQ(responses.size(), 1u);
    EXPECT_EQ(responses[0]["id"], "r1");
    EXPECT_EQ(responses[0]["clientId"], "phone-1");
    // The remote API's namespaces are not registered here: the answer is its refusal.
    EXPECT_EQ(responses[0]["error"]["code"], -32601) << responses[0].dump();

    // Dropped without a close frame: the loop retries and resumes.
    server_.relay().drop();
    ASSERT_TRUE(server_.relay().wait_for_registrations(2));
    const auto second = server_.relay().registrations()[1];
    EXPECT_EQ(second["sessionId"], "relay-session-1");
    EXPECT_EQ(second["resumeToken"], "resume-token-1");
    ASSERT_TRUE(eventually([&] { return client_->is_connected() && server_.relay().connections() == 2; }));
    EXPECT_TRUE(saw_status("reconnecting"));

    // The second transport's requests are answered too.
    server_.relay().send_rpc_request(ping("r2"));
    ASSERT_TRUE(server_.relay().wait_for_rpc_responses(2));
    EXPECT_EQ(server_.relay().rpc_responses()[1]["id"], "r2");

    // A stop ends the loop without a status of its own.
    const auto before = statuses().size();
    (void)tovalo::testing::run(*runtime_, client_->disconnect_transport());
    ASSERT_TRUE(loop_ended());
    EXPECT_TRUE(loop_->take().has_value());
    EXPECT_EQ(statuses().size(), before);
}

TEST_F(ConnectionLoopTest, WithoutTheRemoteApisEntryEveryRequestIsAnsweredAsFailed) {
    make_client(false);
    start_loop();
    ASSERT_TRUE(ready());
    server_.relay().send_rpc_request(ping("r1"));
    ASSERT_TRUE(server_.relay().wait_for_rpc_responses(1));
    const auto responses = server_.relay().rpc_responses();
    ASSERT_EQ(responses.size(), 1u);
    EXPECT_EQ(responses[0]["id"], "r1");
    EXPECT_EQ(responses[0]["error"], json({{"code", -32603}, {"message", "Desktop request failed."}}))
        << responses[0].dump();
    (void)tovalo::testing::run(*runtime_, client_->disconnect_transport());
    ASSERT_TRUE(loop_ended());
}

TEST_F(ConnectionLoopTest, WithoutATokenTheLoopSaysDisconnectedOnceAndContactsNobody) {
    ASSERT_TRUE(tovalo::testing::run(*runtime_, tokens_->set(std::nullopt)));
    start_loop();
    ASSERT_TRUE(loop_ended());
    EXPECT_TRUE(loop_->take().has_value());
    ASSERT_EQ(statuses().size(), 1u);
    EXPECT_EQ(statuses()[0], (json{{"status", "disconnected"}, {"message", "No authentication token available"}}));
    EXPECT_TRUE(server_.requests().empty());
}

TEST_F(ConnectionLoopTest, WithoutTheClientStateTheLoopFails) {
    const auto started = tovalo::testing::run(
        *runtime_, lifecycle::transport::connection_loop::run_connection_loop(server_.origin(), app_, 0));
    ASSERT_FALSE(started.has_value());
    EXPECT_EQ(started.error().to_string(),
              "Internal error: DeviceLinkClient state must be initialized before starting its transport");
}

TEST_F(ConnectionLoopTest, AnIncompatibleVerdictStopsBeforeTheRelay) {
    server_.script(tovalo::testing::kCompatibilityCheckPath,
                   {FakeProductServer::Step(200, R"({"compatible":true,"decision":"block","message":"Update needed.",)"
                                                 R"("policyVersion":"p1","desktop":{"appVersion":"1.0.0",)"
                                                 R"("knownVersion":true,"protocolSupported":false}})")});
    start_loop();
    ASSERT_TRUE(loop_ended());
    const auto all = statuses();
    ASSERT_EQ(all.size(), 1u);
    EXPECT_EQ(all[0]["status"], "incompatible");
    EXPECT_NE(all[0]["message"].get<std::string>().find(
                  "Update needed. Current desktop version: 2.0.60. Reported desktop version: 1.0.0. Required relay "
                  "protocol: unknown."),
              std::string::npos)
        << all[0].dump();
    EXPECT_TRUE(server_.relay().upgrades().empty());
}

TEST_F(ConnectionLoopTest, AMisbehavingCompatibilityEndpointDoesNotStopTheRun) {
    server_.script(tovalo::testing::kCompatibilityCheckPath,
                   {FakeProductServer::Step(404, "no"), FakeProductServer::Step(200, R"({"compatible":true})"),
                    FakeProductServer::Step(200, R"({"compatible":true,"decision":"allow","message":"",)"
                                                 R"("policyVersion":"p1"})")});
    for (int i = 0; i < 3; ++i) {
        if (i == 0) {
            start_loop();
        } else {
            server_.relay().drop();
        }
        ASSERT_TRUE(server_.relay().wait_for_registrations(static_cast<std::size_t>(i) + 1)) << i;
    }
    EXPECT_EQ(count_status("incompatible"), 0u);
}

tovalo::testing::RelayRpcRequest ping(std::string id) {
    tovalo::testing::RelayRpcRequest request;
    request.id = std::move(id);
    request.method = "system.ping";
    return request;
}

struct RelayRefusal {
    const char* name;
    std::function<void(FakeProductServer&)> script;
    const char* error;
};

TEST_F(ConnectionLoopTest, AFailedSessionIsAnnouncedAndRetried) {
    const std::vector<RelayRefusal> cases = {
        {"closed before ack",
         [](FakeProductServer& s) { s.relay().script_registrations({RegistrationAnswer::error("nope", "other")}); },
         "Network error: WebSocket closed before registration acknowledgement"},
        {"upgrade refused",
         [](FakeProductServer& s) { s.relay().require_upgrade_headers("another-token", "another-device"); },
         "Network error: WebSocket connection failed: WebSocket upgrade refused with status 401 Unauthorized"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        app_->clear();
        c.script(server_);
        start_loop();
        ASSERT_TRUE(saw_status("reconnecting"));
        const auto all = statuses();
        ASSERT_GE(all.size(), 2u);
        EXPECT_EQ(all[0]["status"], "error");
        EXPECT_EQ(all[0]["message"], c.error);
        EXPECT_EQ(all[1]["attempt"], 0);
        (void)tovalo::testing::run(*runtime_, client_->disconnect_transport());
        ASSERT_TRUE(loop_ended());
        server_.relay().require_upgrade_headers(kToken, device_id_);
        server_.relay().script_registrations({});
    }
}

TEST_F(ConnectionLoopTest, ATokenWithALineBreakIsRefusedUnsent) {
    make_client();
    auto request = client_->build_ws_request("https://h.example/base", "dev", "a\nb");
    ASSERT_FALSE(request.has_value());
    EXPECT_EQ(request.error().to_string(), "Network error: Invalid Authorization header: failed to parse header value");

    struct Case {
        const char* server;
        const char* url;
    };
    for (const auto& c : {Case{"https://h.example/base", "wss://h.example/base/ws/device-link"},
                          Case{"http://127.0.0.1:8080", "ws://127.0.0.1:8080/ws/device-link"}}) {
        auto built = client_->build_ws_request(c.server, "dev-1", "tok");
        ASSERT_TRUE(built.has_value());
        EXPECT_EQ(built->url, c.url);
        const platform::net::Headers expected = {{"Authorization", "Bearer tok"},
                                                 {"X-Device-ID", "dev-1"},
                                                 {"X-Token-Binding", "dev-1"},
                                                 {"X-Client-Type", "desktop"}};
        EXPECT_EQ(built->headers, expected);
    }
    EXPECT_EQ(logs().find("Bearer tok"), std::string::npos);
}

TEST_F(ConnectionLoopTest, StoredCredentialsAreTrimmedAndBlankOnesAreNotSent) {
    tovalo::auth::device_link::session_persistence::save_session(*app_, {std::string("  relay-session-9 "), std::string("   ")});
    // Acknowledgements without credentials (or with an empty token) leave the file alone.
    server_.relay().script_registrations(
        {RegistrationAnswer::registered("", ""), RegistrationAnswer::registered("relay-session-2", "")});
    start_loop();
    ASSERT_TRUE(ready());
    const auto first = server_.relay().registrations().at(0);
    EXPECT_FALSE(first.contains("sessionId"));
    EXPECT_FALSE(first.contains("resumeToken"));
    EXPECT_EQ(logs().find("Attempting to resume previous session"), std::string::npos);

    tovalo::auth::device_link::session_persistence::save_session(*app_, {std::string("  relay-session-9 "), std::string(" tok ")});
    server_.relay().drop();
    ASSERT_TRUE(server_.relay().wait_for_registrations(2));
    const auto second = server_.relay().registrations().at(1);
    EXPECT_EQ(second["sessionId"], "relay-session-9");
    EXPECT_EQ(second["resumeToken"], "tok");
    ASSERT_TRUE(saw_status("registered"));
    ASSERT_TRUE(eventually([&] { return count_status("registered") == 2; }));
    EXPECT_EQ(tovalo::auth::device_link::session_persistence::load_session(*app_)->resume_token, " tok ");
}

TEST_F(ConnectionLoopTest, AStopAtEachWaitEndsTheLoopWithoutAStatus) {
    struct Case {
        const char* name;
        std::function<void(FakeProductServer&)> script;
        // Whether the session has got as far as the wait.
        std::function<bool(ConnectionLoopTest&)> waiting;
    };
    const std::vector<Case> cases = {
        {"compatibility",
         [](FakeProductServer& s) {
             s.script(tovalo::testing::kCompatibilityCheckPath, {FakeProductServer::Step(200, "{}").held()});
         },
         [](ConnectionLoopTest& t) { return t.request_held(tovalo::testing::kCompatibilityCheckPath); }},
        {"device registration",
         [](FakeProductServer& s) {
             s.script(tovalo::testing::kRegisterDevicePath, {FakeProductServer::Step(201, "{}").held()});
         },
         [](ConnectionLoopTest& t) { return t.request_held(tovalo::testing::kRegisterDevicePath); }},
        {"acknowledgement",
         [](FakeProductServer& s) { s.relay().script_registrations({RegistrationAnswer::nothing()}); },
         [](ConnectionLoopTest& t) { return t.server_.relay().wait_for_registrations(1); }},
        {"running", [](FakeProductServer&) {}, [](ConnectionLoopTest& t) { return t.ready(); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        app_->clear();
        c.script(server_);
        start_loop();
        ASSERT_TRUE(c.waiting(*this));
        (void)tovalo::testing::run(*runtime_, client_->disconnect_transport());
        ASSERT_TRUE(loop_ended(5s));
        EXPECT_TRUE(loop_->take().has_value());
        // Only the live connection's own: its acknowledgement, and the relay
        // answering the close frame that the stop sends.
        for (const auto& name : status_names())
            EXPECT_TRUE(name == "registered" || name == "disconnected") << json(status_names()).dump();
        EXPECT_FALSE(client_->is_connected());
        server_.release();
        server_.relay().script_registrations({});
    }
}

TEST_F(ConnectionLoopTest, AStopWhileTheWebSocketConnectsEndsTheLoop) {
    // A server whose upgrade never answers.
    tovalo::testing::LoopbackHttpServer silent([](const tovalo::testing::SeenRequest& request) {
        if (request.target.starts_with(tovalo::testing::kDeviceLinkPath)) return tovalo::testing::Reply::silent();
        if (request.target.starts_with(tovalo::testing::kRegisterDevicePath)) return tovalo::testing::Reply::status(201, "{}");
        return tovalo::testing::Reply::status(404, "no");
    });
    make_client();
    loop_.emplace(tovalo::testing::start(*runtime_, start_device_link_client(silent.origin(), app_,
                                                                             client_->stop_generation())));
    ASSERT_TRUE(silent.wait_for_requests(3, 10s));
    (void)tovalo::testing::run(*runtime_, client_->disconnect_transport());
    ASSERT_TRUE(loop_ended(1s)) << "the stop did not cut the connect short";
    EXPECT_TRUE(statuses().empty()) << json(status_names()).dump();
    EXPECT_EQ(client_->lock_connection().state.phase.kind, core::connection_state::ConnectionPhaseKind::Disconnected);
}

TEST_F(ConnectionLoopTest, RelaySilenceFor45SecondsReconnects) {
    start_loop();
    ASSERT_TRUE(ready());
    clock_->advance(46s);
    ASSERT_TRUE(server_.relay().wait_for_registrations(2));
    EXPECT_NE(logs().find("received no inbound traffic for 45 seconds"), std::string::npos);
}

TEST_F(ConnectionLoopTest, ASessionRegisteredFor30SecondsResetsTheAttempts) {
    // Every session ends when the relay closes it; the attempt announced after
    // each shows whether the one before counted as stable.
    start_loop();
    std::vector<int> attempts;
    const std::vector<std::chrono::seconds> lived = {0s, 0s, 30s, 29s};
    for (std::size_t i = 0; i < lived.size(); ++i) {
        ASSERT_TRUE(server_.relay().wait_for_registrations(i + 1));
        // The heartbeat starts once the session has taken its registration time.
        const auto beats = relay_texts("heartbeat").size();
        ASSERT_TRUE(eventually([&] { return relay_texts("heartbeat").size() > beats; }));
        // The receiver marks activity on every frame: keep the heartbeat's silence
        // watch quiet while the clock moves on.
        clock_->advance(lived[i]);
        server_.relay().close();
        ASSERT_TRUE(eventually([&] { return count_status("reconnecting") == i + 1; }));
    }
    for (const auto& s : statuses())
        if (s["status"] == "reconnecting") attempts.push_back(s["attempt"].get<int>());
    EXPECT_EQ(attempts, (std::vector<int>{0, 1, 0, 1}));
}

TEST_F(ConnectionLoopTest, TheAttemptCounterNeverWraps) {
    using lifecycle::transport::connection_loop::next_attempt;
    EXPECT_EQ(next_attempt(0), 1u);
    EXPECT_EQ(next_attempt(std::numeric_limits<std::uint32_t>::max()), std::numeric_limits<std::uint32_t>::max());
}

TEST_F(ConnectionLoopTest, RemoteAccessOffEndsTheSessionWithDisabled) {
    // Turned off while the acknowledgement is on its way: the heartbeat's
    // first look already finds it off.
    server_.relay().script_registrations({RegistrationAnswer::nothing()});
    start_loop();
    ASSERT_TRUE(server_.relay().wait_for_registrations(1));
    ASSERT_TRUE(settings_->update_device_settings(runtime::DeviceSettings{false}));
    server_.relay().send_text(
        tovalo::testing::registration_answer_frame(RegistrationAnswer::registered("relay-session-1", "resume-token-1")));
    ASSERT_TRUE(loop_ended());
    // The session is announced before anything that ends it: the page is
    // never told "registered" after "disabled".
    EXPECT_EQ(status_names(), (std::vector<std::string>{"registered", "disabled", "disabled", "disabled"}));
    EXPECT_EQ(statuses().back()["message"], "Remote access is disabled");
}

TEST_F(ConnectionLoopTest, RemoteAccessOffAtStartConnectsNothing) {
    ASSERT_TRUE(settings_->update_device_settings(runtime::DeviceSettings{false}));
    start_loop();
    ASSERT_TRUE(loop_ended());
    EXPECT_EQ(statuses().back(), (json{{"status", "disabled"}, {"message", "Remote access is disabled"}}));
    EXPECT_TRUE(server_.relay().upgrades().empty());
    EXPECT_NE(logs().find("Remote access is disabled; enable it in Settings to connect via relay"), std::string::npos);
}

TEST_F(ConnectionLoopTest, TerminalErrorsEndTheLoopWithTheirStatus) {
    struct Case {
        int status;
        const char* announced;
    };
    for (const auto& c : {Case{401, "auth_failed"}, Case{410, "forgotten"}}) {
        SCOPED_TRACE(c.announced);
        app_->clear();
        ASSERT_TRUE(settings_->update_device_settings(runtime::DeviceSettings{true}));
        server_.script(tovalo::testing::kRegisterDevicePath, {FakeProductServer::Step(c.status, "{}")});
        start_loop();
        ASSERT_TRUE(loop_ended());
        EXPECT_EQ(status_names(), std::vector<std::string>{c.announced});
        EXPECT_TRUE(server_.relay().upgrades().empty());
    }
}

TEST_F(ConnectionLoopTest, AReplacedGenerationCannotOpenItsChannels) {
    make_client();
    const auto old_generation = client_->begin_connection();
    (void)client_->begin_connection();
    tovalo::testing::run(*runtime_, client_->finish_relay_rpc_shutdown());
    ASSERT_TRUE(client_->relay_rpc_shutdown_marked());
    auto opened = client_->open_channels(old_generation);
    ASSERT_FALSE(opened.has_value());
    EXPECT_EQ(opened.error().to_string(), "Network error: A newer device link connection replaced this transport");
    // Relay requests are tracked again all the same.
    EXPECT_FALSE(client_->relay_rpc_shutdown_marked());
}

// ---- the acknowledgement's limit, on the manual clock ----

// Every wait of the loop on the manual clock, the acknowledgement's limit
// 1 s: the test puts the relay's acknowledgement at the limit itself.
class AcknowledgementLimitTest : public ConnectionLoopTest {
public:
    void SetUp() override {
        runtime_ = tovalo::testing::make_runtime(clock_, 4);
        ConnectionLoopTest::SetUp();
    }
    lifecycle::DeviceLinkTimings timings() override {
        auto t = ConnectionLoopTest::timings();
        t.acknowledgement = 1s;
        return t;
    }
    // A task of the runtime sleeps until exactly `d` from now: a wait the
    // loop began after the clock last moved (nothing else waits that long).
    bool asleep_for(std::chrono::milliseconds d) {
        return eventually(
            [&] { return runtime_->manual_sleepers_due_within(d) > runtime_->manual_sleepers_due_within(d - 1ms); });
    }
    std::vector<json> statuses_since(std::size_t from) const {
        const auto all = statuses();
        return {all.begin() + static_cast<std::ptrdiff_t>(std::min(from, all.size())), all.end()};
    }
    std::size_t count_since(std::size_t from, const std::string& status) const {
        std::size_t n = 0;
        for (const auto& s : statuses_since(from)) n += s.value("status", "") == status;
        return n;
    }
    // Moves the clock over the retry's wait that the last "reconnecting" announced.
    void let_the_retry_start() {
        const auto announced = statuses().back();
        ASSERT_EQ(announced.value("status", ""), "reconnecting") << announced.dump();
        const std::chrono::milliseconds backoff(announced["backoffMs"].get<std::int64_t>());
        ASSERT_TRUE(asleep_for(backoff)) << "the loop never slept on its retry";
        clock_->advance(backoff);
    }
};

TEST_F(AcknowledgementLimitTest, AnAcknowledgementAtTheLimitSettlesTheRegistrationOnce) {
    constexpr std::size_t kRounds = 12;
    server_.relay().script_registrations(std::vector<RegistrationAnswer>(kRounds + 1, RegistrationAnswer::nothing()));
    start_loop();

    // Unanswered, the registration ends at its limit.
    ASSERT_TRUE(server_.relay().wait_for_registrations(1));
    ASSERT_TRUE(asleep_for(1s)) << "the loop never waited for the acknowledgement";
    clock_->advance(1s);
    ASSERT_TRUE(saw_status("reconnecting"));
    const auto first = statuses();
    ASSERT_EQ(first.size(), 2u) << json(first).dump();
    EXPECT_EQ(first[0], (json{{"status", "error"},
                              {"message", "Network error: Registration acknowledgement timed out after 1 seconds"}}));
    EXPECT_EQ(first[1]["attempt"], 0);
    let_the_retry_start();

    // The acknowledgement and the limit at once: whichever the client takes
    // first settles the registration, and the other does nothing.
    std::size_t kept = 0;
    std::size_t given_up = 0;
    for (std::size_t round = 1; round <= kRounds; ++round) {
        SCOPED_TRACE(round);
        ASSERT_TRUE(server_.relay().wait_for_registrations(round + 1));
        ASSERT_TRUE(asleep_for(1s)) << "the loop never waited for the acknowledgement";
        const auto seen = statuses().size();
        const auto beats = relay_texts("heartbeat").size();
        const std::string session = "relay-session-r" + std::to_string(round);
        server_.relay().send_text(
            tovalo::testing::registration_answer_frame(RegistrationAnswer::registered(session, "resume-r")));
        clock_->advance(1s);
        // Kept, the transport's heartbeat starts; given up, a retry is announced.
        ASSERT_TRUE(eventually(
            [&] { return relay_texts("heartbeat").size() > beats || count_since(seen, "reconnecting") > 0; }));
        const auto stored = tovalo::auth::device_link::session_persistence::load_session(*app_);
        if (relay_texts("heartbeat").size() > beats) {
            ++kept;
            EXPECT_EQ(json(statuses_since(seen))[0]["status"], "registered") << json(statuses_since(seen)).dump();
            ASSERT_TRUE(stored.has_value());
            EXPECT_EQ(stored->session_id, session);
            // Its requests are answered: the loop kept this transport.
            const auto answered = server_.relay().rpc_responses().size();
            server_.relay().send_rpc_request(ping("r" + std::to_string(round)));
            ASSERT_TRUE(server_.relay().wait_for_rpc_responses(answered + 1));
            server_.relay().close();
            ASSERT_TRUE(eventually([&] { return count_since(seen, "reconnecting") > 0; }));
            for (const auto& s : statuses_since(seen))
                EXPECT_EQ(s.value("message", "").find("Registration acknowledgement timed out"), std::string::npos)
                    << json(statuses_since(seen)).dump();
        } else {
            ++given_up;
            // Nobody hears of a session the loop gave up on, and its credentials are not kept.
            EXPECT_EQ(count_since(seen, "registered"), 0u) << json(statuses_since(seen)).dump();
            EXPECT_EQ(statuses_since(seen)[0]["message"],
                      "Network error: Registration acknowledgement timed out after 1 seconds");
            EXPECT_TRUE(!stored || stored->session_id != session) << "a late acknowledgement stored its credentials";
        }
        let_the_retry_start();
    }
    EXPECT_EQ(kept + given_up, kRounds);
    std::cout << "kept " << kept << ", given up " << given_up << " of " << kRounds << "\n";
}

// ---- the receiver ----

json event_frame(const std::string& type, json payload) {
    return json{{"type", "event"}, {"payload", {{"eventType", type}, {"payload", std::move(payload)}}}};
}

TEST_F(ConnectionLoopTest, RelayedEventsReachTheInterfaceMarkedRemote) {
    start_loop();
    ASSERT_TRUE(ready());
    auto& relay = server_.relay();
    relay.send_text(event_frame("run:updated", {{"runId", "r-1"}, {"state", "busy"}}).dump());
    relay.send_text(event_frame("chat:outbox-updated", {{"sessionId", "s1"}}).dump());
    relay.send_text(event_frame("active-session-changed", {{"sessionId", "s2"}}).dump());
    relay.send_text(event_frame("chat:timeline-interest-updated", {{"appSessionId", "s1"}}).dump());
    relay.send_text(event_frame("chat:outbox-updated", {{"nested", {{"bad_key", 1}}}}).dump());
    relay.send_text(event_frame("   ", json::object()).dump());
    relay.send_text(event_frame("chat:outbox-updated", {{"last", true}}).dump());
    ASSERT_TRUE(eventually([&] { return emitted("device-link-event").size() == 3; }));

    const auto wrapped = emitted("device-link-event");
    EXPECT_EQ(wrapped[0], (json{{"type", "run:updated"},
                                {"payload", {{"runId", "r-1"}, {"state", "busy"}}},
                                {"relayOrigin", "remote"}}));
    EXPECT_EQ(wrapped[1]["type"], "chat:outbox-updated");
    EXPECT_EQ(wrapped[2]["payload"], (json{{"last", true}}));
    // A run event also goes out under its own name, with the payload alone.
    EXPECT_EQ(emitted("run:updated"), (std::vector<json>{{{"runId", "r-1"}, {"state", "busy"}}}));
    EXPECT_NE(logs().find("Rejected server timeline-interest update"), std::string::npos);
    EXPECT_NE(logs().find("Dropping relay event with snake_case key at"), std::string::npos);
    EXPECT_NE(logs().find("Dropping relay event with empty eventType"), std::string::npos);
    // Relayed events are not sent back to the relay.
    EXPECT_TRUE(relay_texts("event").empty());
    EXPECT_TRUE(client_->is_connected());
}

TEST_F(ConnectionLoopTest, APingIsAnsweredWithAQueuedPongAndACloseSaysDisconnected) {
    start_loop();
    ASSERT_TRUE(ready());
    server_.relay().send_ping("p");
    ASSERT_TRUE(eventually([&] { return !relay_texts("pong").empty(); }));
    server_.relay().close(1000);
    ASSERT_TRUE(saw_status("disconnected"));
    ASSERT_TRUE(saw_status("reconnecting"));
    EXPECT_EQ(statuses()[1], (json{{"status", "disconnected"}})) << json(status_names()).dump();
}

TEST_F(ConnectionLoopTest, ABrokenFrameAfterTheAcknowledgementOnlyWarnsOncePer10Seconds) {
    // The limit holds across the process: a broken frame of an earlier test must not silence this one's.
    relay::receiver::reset_invalid_text_frame_warning_for_tests();
    start_loop();
    ASSERT_TRUE(ready());
    server_.relay().send_text("{not json");
    server_.relay().send_text("{still not json");
    server_.relay().send_rpc_request(ping("after"));
    ASSERT_TRUE(server_.relay().wait_for_rpc_responses(1));
    const auto text = logs();
    const std::string warning = "Dropping invalid server text frame at line";
    const auto first = text.find(warning);
    ASSERT_NE(first, std::string::npos);
    EXPECT_EQ(text.find(warning, first + 1), std::string::npos) << "two warnings within 10 seconds";
    EXPECT_TRUE(client_->is_connected());
}

TEST_F(ConnectionLoopTest, FramesOutOfOrderEndTheTransport) {
    struct Case {
        const char* name;
        // Sent instead of the acknowledgement (none: acknowledged first).
        std::optional<std::string> before_ack;
        std::optional<std::string> after_ack;
        const char* log;
    };
    tovalo::testing::RelayRpcRequest early = ping("early");
    const std::vector<Case> cases = {
        // Its own ending writes no line: the session sees the socket close before the acknowledgement.
        {"broken acknowledgement", std::string("{oops"), std::nullopt,
         "Device link client error: Network error: WebSocket closed before registration acknowledgement"},
        {"request first", tovalo::testing::rpc_request_frame(early), std::nullopt,
         "Server sent rpc.request before registration acknowledgement"},
        {"event first", event_frame("chat:outbox-updated", {{"a", 1}}).dump(), std::nullopt,
         "Server sent event before registration acknowledgement"},
        {"second acknowledgement", std::nullopt,
         tovalo::testing::registration_answer_frame(RegistrationAnswer::registered("x", "y")),
         "Registration acknowledgement belongs to a stale transport"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        app_->clear();
        (void)platform::log::capture_drain();
        const auto seen = server_.relay().registrations().size();
        if (c.before_ack) server_.relay().script_registrations({RegistrationAnswer::nothing()});
        start_loop();
        ASSERT_TRUE(server_.relay().wait_for_registrations(seen + 1));
        if (c.before_ack) {
            ASSERT_TRUE(eventually([&] { return server_.relay().connections() == seen + 1; }));
            server_.relay().send_text(*c.before_ack);
        } else {
            ASSERT_TRUE(ready());
            server_.relay().send_text(*c.after_ack);
        }
        ASSERT_TRUE(saw_status("reconnecting"));
        EXPECT_NE(logs().find(c.log), std::string::npos) << logs();
        EXPECT_TRUE(server_.relay().rpc_responses().empty());
        (void)tovalo::testing::run(*runtime_, client_->disconnect_transport());
        ASSERT_TRUE(loop_ended());
        server_.relay().script_registrations({});
    }
}

// ---- after the registration ----

class SessionSnapshotTest : public ConnectionLoopTest {
public:
    void SetUp() override {
        ConnectionLoopTest::SetUp();
        exec("INSERT INTO sessions (id, name, project_directory, project_root_directory, project_hash, created_at, "
             "updated_at) VALUES ('s-old', 'Old', '/p/a', '/p/a', 'ha', 1, 1), ('s-new', 'New', '/p/b', '/p/b', 'hb', 1, 1)");
    }
    void set_active(const std::string& project, const std::string& session, std::int64_t updated_at) {
        exec("INSERT INTO project_workspace_state (project_hash, project_directory, active_session_id, updated_at) "
             "VALUES ($1, $2, $3, $4)",
             {"hash" + project, project, session, updated_at});
    }
    lifecycle::DeviceLinkTimings timings() override {
        auto t = ConnectionLoopTest::timings();
        t.snapshot_admission = 100ms;
        return t;
    }
    std::vector<json> snapshots() {
        std::vector<json> out;
        for (const auto& e : relay_texts("event"))
            if (e["payload"]["eventType"] == "session-snapshot") out.push_back(e["payload"]["payload"]);
        return out;
    }
};

TEST_F(SessionSnapshotTest, TheMostRecentlyUpdatedActiveSessionIsOffered) {
    set_active("/p/a", "s-old", 10);
    set_active("/p/b", "s-new", 20);
    exec("INSERT INTO sessions (id, name, project_directory, project_root_directory, project_hash, created_at, "
         "updated_at) VALUES ('   ', 'Blank', '/p/c', '/p/c', 'hc', 1, 1)");
    set_active("/p/c", "   ", 30);
    start_loop();
    ASSERT_TRUE(eventually([&] { return !snapshots().empty(); }));
    const auto snapshot = snapshots().at(0);
    EXPECT_EQ(snapshot["sessionId"], "s-new");
    EXPECT_EQ(snapshot["session"]["id"], "s-new");
    EXPECT_EQ(snapshot["session"]["name"], "New");
    EXPECT_TRUE(snapshot.contains("taskHistory")) << snapshot.dump();
}

TEST_F(SessionSnapshotTest, ASnapshotAtTheSizeLimitIsSentAndOneByteMoreIsNot) {
    set_active("/p/b", "s-new", 20);
    make_client();
    const auto generation = client_->begin_connection();
    auto opened = client_->open_channels_for_tests(generation);
    ASSERT_TRUE(opened.has_value());
    ASSERT_TRUE(client_->mark_connection_ready(generation, opened->control_sender));
    const auto frame_bytes = [&] {
        auto snapshot = client_->build_session_snapshot();
        EXPECT_TRUE(snapshot.has_value());
        return core::types::encode_message(
                   core::types::message::Event{core::types::EventPayload{"session-snapshot", std::move(*snapshot)}})
            ->size();
    };
    exec("UPDATE sessions SET task_description = 'x' WHERE id = 's-new'");
    const auto one = frame_bytes();
    constexpr std::size_t kLimit = 33'538'048;
    ASSERT_LT(one, kLimit);
    for (const std::size_t extra : {std::size_t{0}, std::size_t{1}}) {
        SCOPED_TRACE(extra);
        exec("UPDATE sessions SET task_description = $1 WHERE id = 's-new'",
             {std::string(kLimit - one + 1 + extra, 'x')});
        ASSERT_EQ(frame_bytes(), kLimit + extra);
        // Encoding a 32 MiB frame takes seconds in the sanitized build, and many more on a loaded machine.
        ASSERT_TRUE(platform::async::block_on(*runtime_, client_->send_session_snapshot(generation, opened->control_sender),
                                              std::chrono::minutes(5)));
        auto queued = opened->control_receiver.try_recv();
        EXPECT_EQ(queued.has_value(), extra == 0);
    }
    EXPECT_NE(logs().find("envelope_bytes=33538049 max_bytes=33538048"), std::string::npos);
}

TEST_F(SessionSnapshotTest, AFullControlQueueRefusesTheSnapshotAndEndsTheTransport) {
    set_active("/p/b", "s-new", 20);
    make_client();
    const auto generation = client_->begin_connection();
    auto opened = client_->open_channels_for_tests(generation);
    ASSERT_TRUE(opened.has_value());
    ASSERT_TRUE(client_->mark_connection_ready(generation, opened->control_sender));
    // Filled by waiting sends, which report nothing while there is room.
    tovalo::testing::run(*runtime_, [](DeviceLinkControlSender sender) -> platform::async::Task<void> {
        for (std::size_t i = 0; i < relay::ws_sender::kControlQueueCapacity; ++i)
            EXPECT_TRUE(co_await sender.send(core::types::message::Ping{}));
    }(opened->control_sender));
    ASSERT_FALSE(opened->control_sender.failure()->failed());
    (void)platform::log::capture_drain();
    tovalo::testing::run(*runtime_, client_->send_session_snapshot(generation, opened->control_sender));
    EXPECT_NE(logs().find(fmt::format("Session snapshot admission failed for device link generation {}; "
                                      "reconnecting: control channel",
                                      generation)),
              std::string::npos)
        << logs();
    EXPECT_EQ(opened->control_sender.failure()->failure(),
              "control message admission failed: control channel admission timed out");
}

TEST_F(SessionSnapshotTest, NothingIsOfferedWithoutAnActiveSession) {
    set_active("/p/a", "s-old", 10);
    // The session goes, and with it the project's active session.
    exec("DELETE FROM sessions WHERE id = 's-old'");
    start_loop();
    ASSERT_TRUE(saw_status("registered"));
    server_.relay().send_rpc_request(ping("after"));
    ASSERT_TRUE(server_.relay().wait_for_rpc_responses(1));
    EXPECT_TRUE(snapshots().empty());
}

} // namespace
} // namespace tovalo::services::device_link_client
