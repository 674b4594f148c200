#include "app_setup/server_url/server_url.hpp"

#include "db_utils/settings_repository.hpp"
#include "platform/async/runtime.hpp"
#include "platform/log/log.hpp"
#include "support/async_runtime.hpp"
#include "support/db_test.hpp"
#include "support/scoped_env.hpp"

#include <gtest/gtest.h>

namespace tovalo::app_setup::server_url {
namespace {

constexpr std::string_view kEu = "https://eu.api.tovalo.app";
constexpr std::string_view kUs = "https://us.api.tovalo.app";

TEST(ProductionServerForRegion, FollowsTheTableAfterTrimmingAndLowerCasing) {
    struct Case {
        const char* region;
        std::optional<std::string_view> server;
    };
    const Case cases[] = {
        {"eu", kEu},          {"EU", kEu},           {" European-Union ", kEu}, {"europe", kEu},
        {"European Union", kEu}, {"us", kUs},        {"USA", kUs},              {"\tUnited States\n", kUs},
        {"united-states", kUs}, {"Deutschland", std::nullopt}, {"eu-west", std::nullopt},
        {"united  states", std::nullopt}, {"", std::nullopt}, {"european_union", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.region);
        auto server = production_server_url_for_region(c.region);
        EXPECT_EQ(server.has_value(), c.server.has_value());
        if (server && c.server) {
            EXPECT_EQ(*server, *c.server);
        }
    }
}

TEST(ServerUrlOverride, DebugBuildsTakeTheFirstPresentVariable) {
    struct Case {
        const char* e2e;
        const char* server;
        std::optional<std::string> debug;
        const char* release_warning; // nullptr: no line
    };
    const Case cases[] = {
        {"http://127.0.0.1:8080", "http://127.0.0.1:9", "http://127.0.0.1:8080",
         "WARN app::app_setup::server_url: Ignoring TOVALO_E2E_SERVER_URL override outside debug builds\n"},
        {"   ", " http://127.0.0.1:9 ", "http://127.0.0.1:9",
         "WARN app::app_setup::server_url: Ignoring SERVER_URL override outside debug builds\n"},
        {nullptr, "\xff\xfe", std::nullopt, nullptr},
        {nullptr, nullptr, std::nullopt, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.e2e ? c.e2e : "-");
        testing::ScopedEnv e2e("TOVALO_E2E_SERVER_URL", c.e2e);
        testing::ScopedEnv server("SERVER_URL", c.server);
        platform::log::capture_start();
        EXPECT_EQ(resolve_server_url_override_from_env(true), c.debug);
        EXPECT_EQ(resolve_server_url_override_from_env(false), std::nullopt);
        const auto logs = platform::log::capture_take();
        EXPECT_EQ(logs, c.release_warning ? std::string(c.release_warning) : std::string());
    }
}

// Accepts the two production origins and a loopback origin; refuses anything with a path.
Result<std::string> scripted_rules(std::string_view url) {
    if (url == kEu || url == kUs || url == "http://127.0.0.1:8080") return std::string(url);
    return Err(AppError::config_error("Server URL must be an origin without path, query, or fragment"));
}

class SelectedServerTest : public testing::DbTest {
protected:
    void SetUp() override {
        DbTest::SetUp();
        settings_ = std::make_shared<db_utils::SettingsRepository>(pool_);
        (void)platform::log::capture_drain();
    }
    void TearDown() override { (void)platform::log::capture_take(); }
    std::optional<std::string> resolve(ServerUrlNormalizer rules = &scripted_rules) {
        return testing::run(platform::async::Runtime::global(),
                            resolve_selected_server_url_from_settings(pool_, std::move(rules)));
    }
    std::optional<std::string> stored(std::string_view key) { return settings_->get_setting(key).value_or(std::nullopt); }
    std::string logs() const { return platform::log::capture_peek(); }

    std::shared_ptr<db_utils::SettingsRepository> settings_;
};

TEST_F(SelectedServerTest, TheRegionHealsAMissingSelectionOnce) {
    ASSERT_TRUE(settings_->set_setting("user_legal_region", " European-Union "));
    EXPECT_EQ(resolve(), kEu);
    EXPECT_EQ(stored("selected_server_url"), kEu);
    EXPECT_EQ(logs(), "INFO app::app_setup::server_url: Healed selected server URL from saved region to supported "
                      "production origin: https://eu.api.tovalo.app\n");
    (void)platform::log::capture_drain();
    EXPECT_EQ(resolve(), kEu);
    EXPECT_EQ(logs(), "");
}

TEST_F(SelectedServerTest, AStoredSelectionIsTrimmedAndNormalised) {
    ASSERT_TRUE(settings_->set_setting("selected_server_url", "  http://127.0.0.1:8080 "));
    ASSERT_TRUE(settings_->set_setting("user_legal_region", "us"));
    EXPECT_EQ(resolve(), "http://127.0.0.1:8080");
    EXPECT_EQ(stored("selected_server_url"), "  http://127.0.0.1:8080 ");
    EXPECT_EQ(logs(), "");
}

TEST_F(SelectedServerTest, AnInvalidSelectionFallsBackToTheRegion) {
    ASSERT_TRUE(settings_->set_setting("selected_server_url", "https://eu.api.tovalo.app/v1"));
    EXPECT_EQ(resolve(), std::nullopt);
    EXPECT_EQ(logs(), "WARN app::app_setup::server_url: Ignoring invalid persisted server URL: Configuration error: "
                      "Server URL must be an origin without path, query, or fragment\n");
    EXPECT_EQ(stored("selected_server_url"), "https://eu.api.tovalo.app/v1");

    ASSERT_TRUE(settings_->set_setting("user_legal_region", "USA"));
    EXPECT_EQ(resolve(), kUs);
    EXPECT_EQ(stored("selected_server_url"), kUs);
}

TEST_F(SelectedServerTest, BlankSelectionsAndUnknownRegionsGiveNothingQuietly) {
    ASSERT_TRUE(settings_->set_setting("selected_server_url", "   "));
    for (const char* region : {"Deutschland", "eu-west", "united  states", ""}) {
        SCOPED_TRACE(region);
        ASSERT_TRUE(settings_->set_setting("user_legal_region", region));
        EXPECT_EQ(resolve(), std::nullopt);
    }
    EXPECT_EQ(logs(), "");
    EXPECT_EQ(stored("selected_server_url"), "   ");
}

TEST_F(SelectedServerTest, AFailedRegionReadIsLoggedAndGivesNothing) {
    exec("DROP TABLE app_settings");
    EXPECT_EQ(resolve(), std::nullopt);
    EXPECT_TRUE(logs().starts_with(
        "WARN app::app_setup::server_url: Failed to read saved legal region for server URL fallback: Database error: "))
        << logs();
}

TEST_F(SelectedServerTest, AFailedHealIsLoggedAndTheServerStillAnswered) {
    ASSERT_TRUE(settings_->set_setting("user_legal_region", "eu"));
    exec("CREATE TRIGGER refuse_selection BEFORE INSERT ON app_settings WHEN NEW.key = 'selected_server_url' "
         "BEGIN SELECT RAISE(ABORT, 'read-only'); END");
    EXPECT_EQ(resolve(), kEu);
    EXPECT_NE(logs().find("WARN app::app_setup::server_url: Failed to heal persisted selected server URL from saved "
                          "region: Database error: "),
              std::string::npos)
        << logs();
}

TEST_F(SelectedServerTest, TheDefaultRulesAreTheProgramsOwn) {
    ASSERT_TRUE(settings_->set_setting("selected_server_url", " HTTPS://US.api.tovalo.app/ "));
    EXPECT_EQ(resolve({}), kUs);
    ASSERT_TRUE(settings_->set_setting("selected_server_url", "https://staging.example"));
    EXPECT_EQ(resolve({}), std::nullopt);
    EXPECT_NE(logs().find("Ignoring invalid persisted server URL: Configuration error: Server URL must be a supported "
                          "Tovalo API origin"),
              std::string::npos)
        << logs();
}

} // namespace
} // namespace tovalo::app_setup::server_url
