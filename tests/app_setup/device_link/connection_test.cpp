#include "app_setup/device_link/availability.hpp"
#include "app_setup/device_link/connection.hpp"
#include "app_setup/device_link/task.hpp"
#include "device_link_fixture.hpp"

#include <thread>

namespace tovalo::app_setup::device_link {
namespace {

using namespace std::chrono_literals;
using platform::async::Runtime;
using testing::count_of;
using testing::eventually;
using DeviceLinkClient = services::device_link_client::DeviceLinkClient;

constexpr std::string_view kEu = "https://eu.api.tovalo.app";
constexpr std::string_view kUs = "https://us.api.tovalo.app";

class InitializeConnectionTest : public testing::DeviceLinkTest {
protected:
    Result<void> connect() { return testing::run(Runtime::global(), initialize_connection(app_)); }
    void connected_on(std::string_view url) {
        select_proxy(std::string(url));
        ASSERT_TRUE(connect());
        ASSERT_TRUE(eventually([&] { return factory_->link->connected.load(); }));
    }
};

TEST_F(InitializeConnectionTest, BeforeTheDatabaseExistsTheStartIsDeferred) {
    auto bare = std::make_shared<testing::RecordingAppHandle>(dir_.path());
    auto power = std::make_shared<services::mobile::MobileAvailabilityPower>();
    bare->manage<services::mobile::MobileAvailabilityPower>(power);
    ASSERT_TRUE(testing::run(Runtime::global(), initialize_connection(bare)));
    EXPECT_EQ(logs(), "INFO app::app_setup::device_link::connection: Starting DeviceLinkClient connection...\n"
                      "INFO app::app_setup::device_link::connection: SQLite pool not yet available, deferring "
                      "DeviceLinkClient start\n");
    EXPECT_FALSE(bare->try_state<DeviceLinkClient>());
}

TEST_F(InitializeConnectionTest, EachMissingPreconditionSkipsQuietly) {
    struct Case {
        const char* name;
        bool remote_access;
        bool signed_in;
        const char* log;
        bool power_enabled;
    };
    const Case cases[] = {
        {"remote access off", false, true, "Device not discoverable or remote access disabled, skipping DeviceLinkClient\n",
         false},
        {"no token", true, false, "No authentication token available, skipping DeviceLinkClient\n", true},
        {"no server", true, true, "No selected server URL, skipping DeviceLinkClient\n", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        set("device_allow_remote_access", c.remote_access ? "true" : "false");
        testing::run(Runtime::global(), tokens_->set(c.signed_in ? std::optional<std::string>("t") : std::nullopt));
        (void)platform::log::capture_drain();
        ASSERT_TRUE(connect());
        EXPECT_NE(logs().find(c.log), std::string::npos) << logs();
        EXPECT_EQ(logs().find("Mobile availability power assertion enabled") != std::string::npos, c.power_enabled);
        EXPECT_FALSE(app_->try_state<DeviceLinkClient>());
        EXPECT_EQ(factory_->starts, 0);
    }
}

TEST_F(InitializeConnectionTest, ARemoteAccessReadErrorIsTheOnlyFailure) {
    exec("DROP TABLE app_settings");
    auto failed = connect();
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().code(), "DATABASE_ERROR");
}

TEST_F(InitializeConnectionTest, TheProxyClientWinsOverTheOverrideAndTheSettings) {
    set("device_allow_remote_access", "true");
    sign_in();
    testing::ScopedEnv e2e("SERVER_URL", "http://127.0.0.1:9");
    set("selected_server_url", kUs);
    select_proxy(std::string(kEu));
    ASSERT_TRUE(connect());
    EXPECT_NE(logs().find("Using server URL for DeviceLinkClient: https://eu.api.tovalo.app\n"), std::string::npos);
    ASSERT_TRUE(eventually([&] { return factory_->starts.load() == 1; }));
    EXPECT_EQ(factory_->started_urls, std::vector<std::string>{std::string(kEu)});

    // Without a proxy client the override comes next (a debug build honours it).
    slot_->set(nullptr);
    ASSERT_TRUE(connect());
    EXPECT_NE(logs().find("Using server URL for DeviceLinkClient: http://127.0.0.1:9\n"), std::string::npos);
}

TEST_F(InitializeConnectionTest, StartsSkipsAndRestartsForEachReason) {
    set("device_allow_remote_access", "true");
    sign_in();
    connected_on(kEu);
    EXPECT_EQ(connection_task_generation(*app_), 1u);
    EXPECT_TRUE(connection_task_running(*app_));
    EXPECT_EQ(factory_->creates, 1);
    // The first start disconnects the client registered in the same run.
    EXPECT_EQ(factory_->started_generations, std::vector<std::uint64_t>{1});
    EXPECT_EQ(count_of(logs(), "restarting"), 0u);
    EXPECT_EQ(count_of(logs(), "INFO app::app_setup::device_link::connection: DeviceLinkClient started successfully\n"), 1u);

    // Same server, connected and fresh: nothing happens.
    ASSERT_TRUE(connect());
    EXPECT_NE(logs().find("INFO app::app_setup::device_link::task: DeviceLinkClient already running, skipping start\n"),
              std::string::npos);
    EXPECT_EQ(factory_->link->disconnects, 1);
    EXPECT_EQ(factory_->starts, 1);

    struct Step {
        const char* name;
        std::function<void()> arrange;
        const char* reason;
    };
    const Step steps[] = {
        {"another server", [&] { select_proxy(std::string(kUs)); },
         "INFO app::app_setup::device_link::task: DeviceLinkClient server URL changed, restarting\n"},
        {"stale transport", [&] { factory_->link->stale = true; },
         "WARN app::app_setup::device_link::task: DeviceLinkClient transport is stale, restarting max_idle_ms=45000\n"},
        {"no websocket", [&] { factory_->link->connected = false; },
         "INFO app::app_setup::device_link::task: DeviceLinkClient task is running without an active WebSocket, "
         "restarting\n"},
    };
    int starts = 1;
    for (const auto& step : steps) {
        SCOPED_TRACE(step.name);
        step.arrange();
        (void)platform::log::capture_drain();
        ASSERT_TRUE(connect());
        factory_->link->stale = false;
        ++starts;
        ASSERT_TRUE(eventually([&] { return factory_->starts.load() == starts && factory_->link->connected.load(); }));
        EXPECT_NE(logs().find(step.reason), std::string::npos) << logs();
        EXPECT_NE(logs().find("DeviceLinkClient started successfully\n"), std::string::npos);
        EXPECT_EQ(connection_task_generation(*app_), static_cast<std::uint64_t>(starts));
    }
    EXPECT_EQ(factory_->creates, 1);
    EXPECT_EQ(factory_->link->server_url(), kUs);
    EXPECT_EQ(count_of(logs(), "Ignoring stale"), 0u);
}

TEST_F(InitializeConnectionTest, AFailedTaskIsFinishedAndTheNextCallStartsAgain) {
    set("device_allow_remote_access", "true");
    sign_in();
    select_proxy(std::string(kEu));
    factory_->fail = true;
    ASSERT_TRUE(connect());
    ASSERT_TRUE(eventually([&] { return !connection_task_running(*app_); }));
    EXPECT_NE(logs().find("ERROR app::app_setup::device_link::task: DeviceLinkClient error: NetworkError(\"relay refused\")"),
              std::string::npos)
        << logs();
    factory_->fail = false;
    ASSERT_TRUE(connect());
    ASSERT_TRUE(eventually([&] { return factory_->link->connected.load(); }));
    EXPECT_EQ(factory_->starts, 2);
    EXPECT_EQ(count_of(logs(), "restarting"), 0u);
}

TEST_F(InitializeConnectionTest, FourConcurrentCallersRunOneAfterAnother) {
    set("device_allow_remote_access", "true");
    sign_in();
    select_proxy(std::string(kEu));
    std::atomic<int> done{0};
    for (int i = 0; i < 4; ++i)
        platform::async::spawn([](std::shared_ptr<platform::shell::AppHandle> app, std::atomic<int>* done)
                                   -> platform::async::Task<void> {
            auto r = co_await initialize_connection(std::move(app));
            EXPECT_TRUE(r);
            ++*done;
        }(app_, &done));
    ASSERT_TRUE(eventually([&] { return done.load() == 4; }));
    EXPECT_EQ(factory_->link->max_in_flight, 1);
    EXPECT_EQ(count_of(logs(), "Using server URL for DeviceLinkClient"), 4u);
    EXPECT_EQ(factory_->creates, 1);
    EXPECT_EQ(count_of(logs(), "Ignoring stale"), 0u);
}

TEST_F(InitializeConnectionTest, AnOldTaskFinishingNeverClearsANewerStart) {
    ASSERT_EQ(prepare_connection_start(*app_, std::string(kEu)), 1u);
    ASSERT_EQ(prepare_connection_start(*app_, std::string(kUs)), 2u);
    finish_connection_task(*app_, 1);
    EXPECT_TRUE(connection_task_running(*app_));
    finish_connection_task(*app_, 2);
    EXPECT_FALSE(connection_task_running(*app_));

    // A finishing task racing a new decision: the newest decision stays running.
    for (int i = 0; i < 300; ++i) {
        const auto current = connection_task_generation(*app_);
        std::optional<std::uint64_t> next;
        std::thread finisher([&] { finish_connection_task(*app_, current); });
        std::thread decider([&] { next = prepare_connection_start(*app_, i % 2 ? std::string(kEu) : std::string(kUs)); });
        finisher.join();
        decider.join();
        ASSERT_TRUE(next);
        ASSERT_TRUE(connection_task_running(*app_)) << "round " << i;
    }
}

class SupervisorTest : public testing::DeviceLinkTest {
protected:
    void SetUp() override {
        testing::DeviceLinkTest::SetUp();
        Runtime::set_global_clock_for_tests(clock_);
    }
    void TearDown() override {
        Runtime::set_global_clock_for_tests(nullptr);
        testing::DeviceLinkTest::TearDown();
    }
    std::shared_ptr<platform::async::ManualClock> clock_ = std::make_shared<platform::async::ManualClock>();
};

TEST_F(SupervisorTest, RepairsAtOnceThenEverySixtySeconds) {
    set("device_allow_remote_access", "true");
    start_availability_supervisor(app_);
    start_availability_supervisor(app_);
    const auto passes = [&] { return count_of(logs(), "No authentication token available"); };
    ASSERT_TRUE(eventually([&] { return passes() == 1; }));
    ASSERT_TRUE(eventually([&] { return Runtime::global().manual_sleepers() == 1; }));
    clock_->advance(59s);
    EXPECT_TRUE(::tovalo::testing::still_asleep_within(Runtime::global(), 1s));
    EXPECT_EQ(passes(), 1u);
    clock_->advance(1s);
    ASSERT_TRUE(eventually([&] { return passes() == 2; }));
    testing::advance_when_asleep(Runtime::global(), *clock_, 1, 60s);
    ASSERT_TRUE(eventually([&] { return passes() == 3; }));
}

TEST_F(SupervisorTest, OnePassFollowsTheTable) {
    auto link = factory_->link;
    app_->manage<DeviceLinkClient>(link);
    struct Case {
        const char* name;
        bool remote_access;
        bool connected;
        bool stale;
        bool starts_link;
        bool power_enabled;
        const char* warning;
    };
    const Case cases[] = {
        {"disallowed", false, true, false, false, false, nullptr},
        {"not connected", true, false, false, true, true, nullptr},
        {"stale", true, true, true, true, true,
         "WARN app::app_setup::device_link::availability: DeviceLinkClient transport is stale; forcing restart "
         "max_idle_ms=45000\n"},
        {"connected and fresh", true, true, false, false, true, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        set("device_allow_remote_access", c.remote_access ? "true" : "false");
        link->connected = c.connected;
        link->stale = c.stale;
        (void)platform::log::capture_drain();
        ASSERT_TRUE(testing::run(Runtime::global(), repair_mobile_availability(app_)));
        EXPECT_EQ(logs().find("Starting DeviceLinkClient connection...") != std::string::npos, c.starts_link) << logs();
        EXPECT_EQ(logs().find("Mobile availability power assertion enabled") != std::string::npos, c.power_enabled);
        if (c.warning) {
            EXPECT_NE(logs().find(c.warning), std::string::npos) << logs();
        }
        EXPECT_EQ(link->connected.load(), c.connected);
    }
}

TEST_F(SupervisorTest, AFailedPassIsLoggedAndTheSupervisorGoesOn) {
    exec("DROP TABLE app_settings");
    start_availability_supervisor(app_);
    ASSERT_TRUE(eventually([&] {
        return logs().find("WARN app::app_setup::device_link::availability: DeviceLinkClient availability supervisor "
                           "failed: Database error: ") != std::string::npos;
    }));
    testing::advance_when_asleep(Runtime::global(), *clock_, 1, 60s);
    ASSERT_TRUE(eventually([&] { return count_of(logs(), "availability supervisor failed") == 2; }));
}

} // namespace
} // namespace tovalo::app_setup::device_link
