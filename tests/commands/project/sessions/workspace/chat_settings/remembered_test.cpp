// Remembered chat settings over a real database: the remembered pair of a
// scope while the catalog accepts it, what is remembered for a chosen pair,
// and the access mode a new session gets.
#include "chat/chat_settings/remembered.hpp"
#include "chat/chat_settings/remembered_pairs.hpp"
#include "commands/project/sessions/commands.hpp"
#include "db_utils/session_repository.hpp"
#include "db_utils/settings_repository.hpp"
#include "platform/log/log.hpp"
#include "support/async_runtime.hpp"
#include "support/db_test.hpp"
#include "support/recording_app_handle.hpp"

#include <gtest/gtest.h>

namespace tovalo::commands::project::sessions::workspace::chat_settings::remembered {
namespace {

using runtime::ChatAccessMode;
using runtime::ChatAgent;
using runtime::ChatModelOption;
using runtime::SessionChatSettingsPair;

// Codex pairs are stored per profile, under "chat.last_used_pair." followed by this id. The id
// must parse as a ProfileId, which the text "not-a-uuid" further down does not.
constexpr std::string_view kProfile = "33333333-3333-4333-8333-333333333333";
constexpr std::string_view kClaudeKey = "chat.last_used_pair.claude";

// Fills in the model, its efforts and its default effort, and leaves every other field of the
// option at its initial value.
ChatModelOption option(std::string model, std::vector<std::string> efforts, std::string fallback) {
    ChatModelOption o;
    o.model = std::move(model);
    o.supported_reasoning_efforts = std::move(efforts);
    o.default_reasoning_effort = std::move(fallback);
    return o;
}

// The fallback in these tests is sonnet/low, the first entry with its own default effort. The two
// effort lists share no value, so a pair that mixes both entries, such as opus/low, is not one the
// catalog offers.
const std::vector<ChatModelOption> kCatalog = {option("sonnet", {"low", "high"}, "low"),
                                               option("opus", {"max"}, "max")};

// The tests use the repositories directly to prepare and read rows, while the code under test may
// reach the same objects through the app handle.
class RememberedChatSettingsTest : public tovalo::testing::DbTest {
protected:
    // The base set-up has to come first, because both repositories are built on its pool_. A fatal
    // failure in here keeps the test body from running.
    void SetUp() override {
        DbTest::SetUp();
        settings = std::make_shared<db_utils::SettingsRepository>(pool_);
        sessions = std::make_shared<db_utils::SessionRepository>(pool_);
        app->manage<db_utils::SettingsRepository>(settings);
        app->manage<db_utils::SessionRepository>(sessions);
        ASSERT_TRUE(register_session_services(*app));
    }
    // The runtime is stopped while the app and the repositories still exist. Left to the
    // destructors it would go last, since rt is declared before them and members are destroyed in
    // reverse order.
    void TearDown() override { rt->shutdown(); }

    // The dereference unwraps the Result of the read, so a key that was never written arrives as
    // an empty optional.
    std::optional<std::string> setting(std::string_view key) { return *settings->get_setting(key); }
    Result<SessionChatSettingsPair> saved_or_default(const db_utils::ChatSettingsScope& scope,
                                                     const std::vector<ChatModelOption>& options = kCatalog) {
        return resolve_saved_or_default_chat_pair(*settings, scope, options);
    }
    void record_selected(runtime::Session session, SessionChatSettingsPair pair) {
        // The lambda captures nothing. Everything it needs is passed as a parameter and so lives
        // in the coroutine's own frame until the task is finished.
        tovalo::testing::run(*rt, [](std::shared_ptr<platform::shell::AppHandle> app, runtime::Session session,
                                     SessionChatSettingsPair pair) -> platform::async::Task<void> {
            // The recording function takes the guard as an argument, so the authority has to be
            // locked first. The guard then stays held until this coroutine ends.
            auto authority = co_await chat_settings_authority_lock().lock();
            co_await record_selected_chat_settings_under_authority(std::move(app), authority, session, std::move(pair));
        }(app, std::move(session), std::move(pair)));
    }
    Result<ChatAccessMode> mode_for(ChatAgent agent) {
        return tovalo::testing::run(*rt, new_session_access_mode(sessions, settings, agent));
    }
    // The mode is written as raw text by SQL, and updated_at is given explicitly because it
    // decides which session counts as the latest.
    void session_with_mode(std::string_view id, std::string_view agent, std::string_view mode, std::int64_t updated_at) {
        insert_session_row(id, updated_at);
        exec("UPDATE sessions SET chat_agent = $2, chat_access_mode = $3 WHERE id = $1",
             {std::string(id), std::string(agent), std::string(mode)});
    }

    std::unique_ptr<platform::async::Runtime> rt = tovalo::testing::make_runtime();
    // dir_ belongs to the base class, which is constructed before this initialiser runs.
    std::shared_ptr<tovalo::testing::RecordingAppHandle> app =
        std::make_shared<tovalo::testing::RecordingAppHandle>(dir_.path());
    std::shared_ptr<db_utils::SettingsRepository> settings;
    std::shared_ptr<db_utils::SessionRepository> sessions;
};

TEST_F(RememberedChatSettingsTest, ARememberedPairStandsWhileTheCatalogAcceptsItAndIsNeverRewritten) {
    const auto claude = db_utils::ChatSettingsScope::claude();
    EXPECT_EQ(saved_or_default(claude), (SessionChatSettingsPair{"sonnet", "low"})) << "nothing remembered";

    ASSERT_TRUE(settings->set_setting(kClaudeKey, R"({"model":"opus","reasoningEffort":"max"})"));
    EXPECT_EQ(saved_or_default(claude), (SessionChatSettingsPair{"opus", "max"}));

    // The first case is well-formed but names a model the catalog lacks; the second is valid JSON
    // of the wrong shape. Its expected text stops after "for Claude: " because the log is searched
    // for a substring, so the parser's own wording stays open.
    struct Case {
        const char* stored;
        const char* logged;
    } cases[] = {
        {R"({"model":"gone","reasoningEffort":"max"})",
         "WARN app::commands::project::sessions::workspace::chat_settings::remembered: Unavailable last-used chat "
         "settings for Claude: Validation error: Model 'gone' is unavailable"},
        {R"(["opus","max"])",
         "WARN app::commands::project::sessions::workspace::chat_settings::remembered: Unreadable last-used chat "
         "settings for Claude: Database error: Invalid last-used chat settings for Claude: "},
    };
    for (const auto& c : cases) {
        ASSERT_TRUE(settings->set_setting(kClaudeKey, c.stored));
        // Capturing starts anew for each case, so a warning from the first cannot satisfy the
        // check of the second.
        platform::log::capture_start();
        EXPECT_EQ(saved_or_default(claude), (SessionChatSettingsPair{"sonnet", "low"})) << c.stored;
        const std::string logged = platform::log::capture_take();
        EXPECT_NE(logged.find(c.logged), std::string::npos) << logged;
        EXPECT_EQ(setting(kClaudeKey), std::string(c.stored)) << "the stored row is left as it was";
    }

    // An empty catalog has no default to fall back on, even with a pair remembered.
    ASSERT_TRUE(settings->set_setting(kClaudeKey, R"({"model":"opus","reasoningEffort":"max"})"));
    // The remembered opus/max is itself intact here, but an empty option list can neither confirm
    // it nor supply a default, so the call returns an error instead of a pair.
    EXPECT_EQ(saved_or_default(claude, {}),
              Result<SessionChatSettingsPair>(Err(AppError::validation_error("The agent did not advertise a default model"))));

    // Each Codex profile has its own pair.
    auto profile = agents::codex::ProfileId::parse(kProfile);
    ASSERT_TRUE(profile);
    // Claude's row still holds opus/max at this point. The Codex scope reads another key, finds
    // nothing and gets the catalog's sonnet/low.
    EXPECT_EQ(saved_or_default(db_utils::ChatSettingsScope::codex(*profile)), (SessionChatSettingsPair{"sonnet", "low"}));
}

TEST_F(RememberedChatSettingsTest, AChosenPairIsRememberedUnderTheScopeOfTheSessionsAgent) {
    // The session exists only in memory and carries just an id and an agent. The agent picks the
    // scope, and with it the key the pair is stored under.
    runtime::Session claude;
    claude.id = "c";
    claude.agent = ChatAgent::Claude;
    record_selected(claude, {"opus", "max"});
    EXPECT_EQ(setting(kClaudeKey), R"({"model":"opus","reasoningEffort":"max"})");

    // A Codex session while no profile is selected for agent chats: nothing,
    // not even a log line.
    runtime::Session codex;
    codex.id = "x";
    codex.agent = ChatAgent::Codex;
    platform::log::capture_start();
    record_selected(codex, {"gpt-5", "high"});
    EXPECT_EQ(platform::log::capture_take(), "");
    // The one row is Claude's from the step above, so the Codex call added no key of any kind.
    EXPECT_EQ(*pool_->query_one("SELECT COUNT(*) AS n FROM app_settings WHERE key LIKE 'chat.last_used_pair.%'")->i64("n"),
              1);

    // The selected profile's own key.
    exec("INSERT INTO codex_profiles (profile_id, status) VALUES ($1, 'authenticated')", {std::string(kProfile)});
    // The session is the same as before. Only this setting turns the silent no-op into a stored
    // pair, so the profile comes from the settings and not from the session. No option list is
    // passed in either, so gpt-5 is stored without being matched against kCatalog.
    ASSERT_TRUE(settings->set_setting("agent.chat.codex_profile_id", kProfile));
    record_selected(codex, {"gpt-5", "high"});
    EXPECT_EQ(setting(fmt::format("chat.last_used_pair.{}", kProfile)), R"({"model":"gpt-5","reasoningEffort":"high"})");

    // A selected profile that cannot be read is a warning, and nothing is stored.
    ASSERT_TRUE(settings->set_setting("agent.chat.codex_profile_id", "not-a-uuid"));
    platform::log::capture_start();
    record_selected(codex, {"gpt-5", "low"});
    EXPECT_NE(platform::log::capture_take().find("Cannot remember Codex settings: Validation error:"), std::string::npos);
    // The refused pair had effort low. The row still says high, so the earlier profile's memory
    // was not overwritten either.
    EXPECT_EQ(setting(fmt::format("chat.last_used_pair.{}", kProfile)), R"({"model":"gpt-5","reasoningEffort":"high"})");
}

TEST_F(RememberedChatSettingsTest, ANewSessionsAccessModeIsTheChosenOneElseTheLatestSessionsElseFullAuto) {
    EXPECT_EQ(mode_for(ChatAgent::Codex), Result<ChatAccessMode>(ChatAccessMode::FullAuto));
    EXPECT_EQ(mode_for(ChatAgent::Claude), Result<ChatAccessMode>(ChatAccessMode::FullAuto));

    // Among the Codex rows 2000 beats 1000, which gives full-access. The Claude row at 3000 is the
    // newest of all but counts for Claude only, so each agent follows its own sessions.
    session_with_mode("older", "codex", "read-only", 1000);
    session_with_mode("newer", "codex", "full-access", 2000);
    session_with_mode("claude-newest", "claude", "unrestricted", 3000);
    EXPECT_EQ(mode_for(ChatAgent::Codex), Result<ChatAccessMode>(ChatAccessMode::FullAccess));
    EXPECT_EQ(mode_for(ChatAgent::Claude), Result<ChatAccessMode>(ChatAccessMode::Unrestricted));

    ASSERT_TRUE(settings->set_chosen_chat_access_mode(ChatAgent::Codex, ChatAccessMode::ReadOnly));
    EXPECT_EQ(mode_for(ChatAgent::Codex), Result<ChatAccessMode>(ChatAccessMode::ReadOnly)) << "the choice wins";

    // A stored value that is not a wire name fails, with no fallback.
    const AppError invalid = AppError::database_error(
        "Invalid access mode 'Full-Auto'. Expected unrestricted, full-access, full-auto, or read-only");
    // The generic setter stores the text as it is, where the typed setter above takes an enum
    // value. Wire names are case-sensitive: "full-auto" would be accepted, "Full-Auto" is not.
    ASSERT_TRUE(settings->set_setting("chat.chosen_access_mode.codex", "Full-Auto"));
    // A Codex session with full-access is still there to fall back on, yet the unreadable choice
    // is reported as an error and does not give way to it.
    EXPECT_EQ(mode_for(ChatAgent::Codex), Result<ChatAccessMode>(Err(invalid)));
}

} // namespace
} // namespace tovalo::commands::project::sessions::workspace::chat_settings::remembered
