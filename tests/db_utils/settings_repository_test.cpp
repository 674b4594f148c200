/*
 * Runs the settings repository against a test database with a manual clock, so stored times can be
 * compared as exact numbers. Tests write through one repository call and read back through
 * another, or use raw SQL on the same pool to look at columns and plant rows with contents or
 * times of their own. Reads give a result around an optional, so a missing key is a success
 * holding nothing and stays apart from an error.
 */
#include "db_utils/settings_repository.hpp"
#include "support/db_test.hpp"
#include "utils/content/hashing.hpp"

namespace tovalo::db_utils::testing {

using tovalo::testing::DbTest;

namespace {

using namespace std::chrono_literals;
using runtime::ChatAccessMode;
using runtime::ChatAgent;

class SettingsTest : public DbTest {
protected:
    void SetUp() override {
        // Runs first because pool_ belongs to the base class and is handed to the repository
        // below.
        DbTest::SetUp();
        // Time moves only when a test advances this clock, which the repository shares. The odd
        // 123 ms at the end would expose a time cut to whole seconds.
        clock_ = std::make_shared<platform::async::ManualClock>(
            platform::async::Clock::WallTime{std::chrono::milliseconds{1'700'000'000'123}});
        repo_ = std::make_shared<SettingsRepository>(pool_, clock_);
    }
    std::shared_ptr<platform::async::ManualClock> clock_;
    std::shared_ptr<SettingsRepository> repo_;
};

const auto kProfile = *agents::codex::ProfileId::parse("3f2504e0-4f89-11d3-9a0c-0305e82c3301");

TEST_F(SettingsTest, SetGetDeleteKeepCreatedAtAndDescription) {
    EXPECT_EQ(*repo_->get_setting("k"), std::nullopt);
    ASSERT_TRUE(repo_->set_setting("k", "v1"));
    clock_->advance(5s);
    // The second write to the same key must update the row in place: created_at stays at the first
    // write, while updated_at moves by 5 s, from ...000'123 to ...005'123.
    ASSERT_TRUE(repo_->set_setting("k", "v2"));
    EXPECT_EQ(*repo_->get_setting("k"), "v2");
    auto row = *pool_->query_one("SELECT created_at, updated_at FROM app_settings WHERE key = 'k'");
    EXPECT_EQ(*row.i64("created_at"), 1'700'000'000'123);
    EXPECT_EQ(*row.i64("updated_at"), 1'700'000'005'123);

    ASSERT_TRUE(repo_->update_device_settings({.allow_remote_access = true}));
    EXPECT_EQ(*pool_->query_one("SELECT description FROM app_settings WHERE key = 'device_allow_remote_access'")
                   ->text("description"),
              "Whether to allow remote access from mobile devices");

    ASSERT_TRUE(repo_->delete_setting("k"));
    // Deleting a key that is already gone succeeds too. The loop in the next test relies on this
    // when it deletes "b" before anything was stored.
    ASSERT_TRUE(repo_->delete_setting("k"));
    EXPECT_EQ(*repo_->get_setting("k"), std::nullopt);
}

TEST_F(SettingsTest, BoolSettingsAreExactWords) {
    struct Case {
        // Nothing here means that no row is stored, which is a different case from an empty
        // string.
        std::optional<std::string> stored;
        std::optional<bool> expected;
    };
    for (const auto& c : std::vector<Case>{{"true", true}, {"false", false}, {"TRUE", std::nullopt},
                                           {"1", std::nullopt}, {"", std::nullopt}, {" true", std::nullopt},
                                           {std::nullopt, std::nullopt}}) {
        // Clears the value of the previous case; otherwise the last case, which stores nothing,
        // would read the " true" left before it.
        ASSERT_TRUE(repo_->delete_setting("b"));
        if (c.stored) {
            ASSERT_TRUE(repo_->set_setting("b", *c.stored));
        }
        // A word other than exactly "true" or "false" reads as unset rather than as an error:
        // there is no trimming, case folding or number form.
        EXPECT_EQ(*repo_->get_bool_setting("b"), c.expected) << c.stored.value_or("<missing>");
    }
}

TEST_F(SettingsTest, AValueStoredAsAnotherTypeIsTheSqlLayersError) {
    exec("INSERT INTO app_settings (key, value) VALUES ('n', X'05')"); // TEXT affinity keeps a blob
    auto r = repo_->get_setting("n");
    ASSERT_FALSE(r);
    // The kind tells the two failures apart: a column of the wrong type is SqlError, while text
    // that is read but cannot be understood is DatabaseError, as the access mode and chat settings
    // tests show.
    EXPECT_EQ(r.error().kind(), ErrorKind::SqlError);
}

TEST_F(SettingsTest, DeviceSettingsAndForgottenFlag) {
    EXPECT_FALSE(repo_->get_device_settings()->allow_remote_access);
    ASSERT_TRUE(repo_->update_device_settings({.allow_remote_access = true}));
    EXPECT_TRUE(repo_->get_device_settings()->allow_remote_access);
    // "True" is not an exact word, so it counts as unset and the flag falls back to false, even
    // though true was stored just before.
    ASSERT_TRUE(repo_->set_setting("device_allow_remote_access", "True"));
    EXPECT_FALSE(repo_->get_device_settings()->allow_remote_access);

    ASSERT_TRUE(repo_->set_device_forgotten_by_server(true));
    EXPECT_EQ(*repo_->get_bool_setting("device_forgotten_by_server"), true);
    // Clearing the flag removes the row instead of storing "false", so the key reads as missing
    // afterwards.
    ASSERT_TRUE(repo_->set_device_forgotten_by_server(false));
    EXPECT_EQ(*repo_->get_setting("device_forgotten_by_server"), std::nullopt);
}

TEST_F(SettingsTest, KeyBuilders) {
    EXPECT_EQ(chosen_chat_access_mode_key(ChatAgent::Codex), "chat.chosen_access_mode.codex");
    EXPECT_EQ(chosen_chat_access_mode_key(ChatAgent::Claude), "chat.chosen_access_mode.claude");
    EXPECT_EQ(last_used_chat_settings_key(ChatSettingsScope::claude()), "chat.last_used_pair.claude");
    // The Codex key ends in the bare profile id, with no agent word, so each profile keeps its own
    // pair.
    EXPECT_EQ(last_used_chat_settings_key(ChatSettingsScope::codex(kProfile)),
              "chat.last_used_pair.3f2504e0-4f89-11d3-9a0c-0305e82c3301");
    EXPECT_EQ(ChatSettingsScope::codex(kProfile).debug_string(),
              "Codex(ProfileId(3f2504e0-4f89-11d3-9a0c-0305e82c3301))");
    EXPECT_EQ(personal_vocabulary_setting_key(std::nullopt), "voice.personal_vocabulary");
    // The directory is trimmed before use: a blank one falls back to the general key, and "
    // /home/u/p " hashes like "/home/u/p".
    EXPECT_EQ(personal_vocabulary_setting_key(std::string("   ")), "voice.personal_vocabulary");
    EXPECT_EQ(personal_vocabulary_setting_key(std::string(" /home/u/p ")),
              "voice.project_vocabulary." + utils::content::hash_string("/home/u/p"));
    // A path of this form has a single key; the Windows forms tested further down have three.
    EXPECT_EQ(personal_vocabulary_setting_keys(std::string("/home/u/p")).size(), 1u);
    EXPECT_EQ(codex_profile_route_key("s1"), "agent.chat.session.s1.codex_profile_id");
}

TEST_F(SettingsTest, ChosenAccessModeRoundTripsAndRefusesUnknownWords) {
    EXPECT_EQ(*repo_->get_chosen_chat_access_mode(ChatAgent::Codex), std::nullopt);
    ASSERT_TRUE(repo_->set_chosen_chat_access_mode(ChatAgent::Codex, ChatAccessMode::FullAuto));
    EXPECT_EQ(*repo_->get_setting("chat.chosen_access_mode.codex"), "full-auto");
    EXPECT_EQ(*repo_->get_chosen_chat_access_mode(ChatAgent::Codex), ChatAccessMode::FullAuto);
    EXPECT_EQ(*repo_->get_chosen_chat_access_mode(ChatAgent::Claude), std::nullopt);

    // Planted through the plain setter, which does not check words. The underscore differs from
    // the stored form "full-auto", and the typed getter must report it instead of treating it as
    // unset.
    ASSERT_TRUE(repo_->set_setting("chat.chosen_access_mode.claude", "full_auto"));
    auto bad = repo_->get_chosen_chat_access_mode(ChatAgent::Claude);
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().kind(), ErrorKind::DatabaseError);
    EXPECT_EQ(bad.error().detail(),
              "Invalid access mode 'full_auto'. Expected unrestricted, full-access, full-auto, or read-only");
}

TEST_F(SettingsTest, LastUsedChatSettingsPerScope) {
    const auto scope = ChatSettingsScope::codex(kProfile);
    ASSERT_TRUE(repo_->set_last_used_chat_settings(scope, {"gpt-5", "high"}));
    EXPECT_EQ(*repo_->get_setting("chat.last_used_pair.3f2504e0-4f89-11d3-9a0c-0305e82c3301"),
              R"({"model":"gpt-5","reasoningEffort":"high"})");
    // The extra parentheses keep the macro from splitting its arguments at the comma inside the
    // braces.
    EXPECT_EQ(*repo_->get_last_used_chat_settings(scope), (runtime::SessionChatSettingsPair{"gpt-5", "high"}));
    EXPECT_EQ(*repo_->get_last_used_chat_settings(ChatSettingsScope::claude()), std::nullopt);

    ASSERT_TRUE(repo_->set_setting("chat.last_used_pair.claude", "{not json"));
    auto bad = repo_->get_last_used_chat_settings(ChatSettingsScope::claude());
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().kind(), ErrorKind::DatabaseError);
    // rfind with position 0 tests for a prefix. Only the fixed start is compared; the rest of the
    // detail is left open and printed on failure.
    EXPECT_EQ(bad.error().detail().rfind("Invalid last-used chat settings for Claude: ", 0), 0u) << bad.error().detail();
}

TEST_F(SettingsTest, PersonalVocabularyReadsWritesAndLimits) {
    // With no row stored, the read makes up an empty vocabulary whose two times are both the
    // clock's current time.
    auto empty = *repo_->get_project_personal_vocabulary(std::string("/p"));
    EXPECT_EQ(empty.content, "");
    EXPECT_EQ(empty.created_at, 1'700'000'000'123);
    EXPECT_EQ(empty.updated_at, 1'700'000'000'123);
    EXPECT_EQ(empty.project_directory, "/p");
    EXPECT_EQ(count("SELECT COUNT(*) FROM app_settings"), 1); // nothing written

    auto stored = *repo_->update_project_personal_vocabulary(std::string(" /p "), "Kubernetes");
    EXPECT_EQ(stored.content, "Kubernetes");
    EXPECT_EQ(stored.project_directory, "/p");
    EXPECT_EQ(repo_->get_project_personal_vocabulary(std::string("/p"))->content, "Kubernetes");
    // Without a directory the general entry is read, which the write for "/p" must not have
    // touched.
    EXPECT_EQ(repo_->get_project_personal_vocabulary(std::nullopt)->content, "");

    // The limit is inclusive: 100000 bytes are accepted and 100001 are refused.
    ASSERT_TRUE(repo_->update_project_personal_vocabulary(std::nullopt, std::string(100000, 'a')));
    auto too_long = repo_->update_project_personal_vocabulary(std::nullopt, std::string(100001, 'a'));
    ASSERT_FALSE(too_long);
    EXPECT_EQ(too_long.error().kind(), ErrorKind::ValidationError);
    EXPECT_EQ(too_long.error().detail(), "Personal vocabulary must be 100000 characters or less");
    std::string two_byte;
    // Length is counted in bytes: 50001 two-byte letters make 100002 bytes and are refused, though
    // they are far fewer than 100000 letters.
    for (int i = 0; i < 50001; ++i) two_byte += "é";
    EXPECT_FALSE(repo_->update_project_personal_vocabulary(std::nullopt, two_byte));
    // Both refused writes must leave the earlier 100000-byte value in place.
    EXPECT_EQ(repo_->get_project_personal_vocabulary(std::nullopt)->content.size(), 100000u);
}

TEST_F(SettingsTest, VocabularyUnderAWindowsAlternateKeyIsCopiedToThePrimaryKey) {
    const std::string dir = "C:\\Work\\Proj";
    auto keys = personal_vocabulary_setting_keys(dir);
    ASSERT_EQ(keys.size(), 3u);
    EXPECT_EQ(keys[1], "voice.project_vocabulary." + utils::content::hash_string("\\\\?\\C:\\Work\\Proj"));
    EXPECT_EQ(keys[2], "voice.project_vocabulary." + utils::content::hash_string("\\\\.\\C:\\Work\\Proj"));
    // Only the second key gets a row. Times 11 and 22 are far from the clock's, so a copy stamped
    // with the current time would show.
    exec("INSERT INTO app_settings (key, value, created_at, updated_at) VALUES ($1, 'words', 11, 22)", {keys[1]});

    auto v = *repo_->get_project_personal_vocabulary(dir);
    EXPECT_EQ(v.content, "words");
    EXPECT_EQ(v.created_at, 11);
    EXPECT_EQ(v.updated_at, 22);
    EXPECT_EQ(*repo_->get_setting(keys[0]), "words");
    // The old row stays after the copy, so both keys now hold the words.
    EXPECT_EQ(*repo_->get_setting(keys[1]), "words");

    auto unc = personal_vocabulary_setting_keys(std::string("\\\\server\\share"));
    ASSERT_EQ(unc.size(), 3u);
    EXPECT_EQ(unc[1], "voice.project_vocabulary." + utils::content::hash_string("\\\\?\\UNC\\server\\share"));
}

} // namespace
} // namespace tovalo::db_utils::testing
