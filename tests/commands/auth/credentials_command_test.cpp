// The stored API key commands as the page calls them.
#include "commands/auth/credentials.hpp"

#include "commands/auth/auth_command_fixture.hpp"
#include "commands/media/voice_transcription/provider_cache.hpp"

namespace tovalo::commands::auth::credentials {
namespace {

using nlohmann::json;
using Op = tovalo::testing::FakeSecretStore::Op;

constexpr std::string_view kService = "app.tovalo.preview";
// An entry of the voice transcription provider cache that only an emptying removes.
constexpr std::string_view kCacheProbeKey = "openai:credentials-test";

struct Twin {
    std::string name;
    std::string secret;
    std::string label;
    std::string other_status;
};
const Twin kTwins[] = {
    {"openai", "openai_api_key", "OpenAI API key", "get_gemini_api_key_status_command"},
    {"gemini", "gemini_api_key", "Gemini API key", "get_openai_api_key_status_command"},
};

class CredentialCommandTest : public AuthCommandTest {
protected:
    json status(const Twin& t) {
        auto answer = call("get_" + t.name + "_api_key_status_command");
        EXPECT_TRUE(answer.ok) << answer.json;
        return json_of(answer);
    }
    platform::shell::IpcAnswer store_key(const Twin& t, json key) {
        return call("set_" + t.name + "_api_key_command", json{{"apiKey", std::move(key)}});
    }
    platform::shell::IpcAnswer remove_key(const Twin& t) { return call("delete_" + t.name + "_api_key_command"); }
    void SetUp() override {
        AuthCommandTest::SetUp();
        media::voice_transcription::remember_provider_failure(kCacheProbeKey, "seeded");
    }
    void TearDown() override {
        media::voice_transcription::clear_voice_transcription_provider_cache();
        AuthCommandTest::TearDown();
    }
    // The emptyings of the provider cache seen so far: the seeded entry gone
    // means the cache was emptied since the last look, which seeds it again.
    std::size_t cache_clears() {
        if (!media::voice_transcription::cached_provider_status(kCacheProbeKey)) ++clears_;
        media::voice_transcription::remember_provider_failure(kCacheProbeKey, "seeded");
        return clears_;
    }
    std::size_t clears_ = 0;
};

TEST_F(CredentialCommandTest, StoreStatusAndRemovalOfEachTwin) {
    for (const auto& t : kTwins) {
        const json unconfigured = {{"configured", false}};
        const json configured = {{"configured", true}};
        EXPECT_EQ(status(t), unconfigured) << t.name;

        auto stored = store_key(t, "  sk-live key\u3000\n");
        ASSERT_TRUE(stored.ok) << stored.json;
        EXPECT_EQ(stored.json, "null");
        EXPECT_EQ(store_->value(kService, t.secret), "sk-live key"); // inner white space stays
        EXPECT_EQ(status(t), configured);
        EXPECT_EQ(json_of(call(t.other_status)), unconfigured) << t.name; // twins are independent
        EXPECT_EQ(cache_clears(), 1u);

        auto removed = remove_key(t);
        ASSERT_TRUE(removed.ok);
        EXPECT_EQ(removed.json, "null");
        EXPECT_EQ(status(t), unconfigured);
        EXPECT_EQ(cache_clears(), 2u);

        // Removing nothing is success and still empties the cache.
        ASSERT_TRUE(remove_key(t).ok);
        EXPECT_EQ(status(t), unconfigured);
        EXPECT_EQ(cache_clears(), 3u);
        (void)platform::log::capture_drain();
        clears_ = 0;
    }
}

TEST_F(CredentialCommandTest, AKeyOfWhiteSpaceOnlyIsRefusedAndTheStoredKeyStays) {
    for (const auto& t : kTwins) {
        ASSERT_TRUE(store_key(t, "sk-kept").ok);
        EXPECT_EQ(cache_clears(), 1u) << t.name;
        for (const std::string blank : {"", "   ", "\t\n\r ", "\u00A0\u2028"}) {
            auto refused = store_key(t, blank);
            ASSERT_FALSE(refused.ok);
            EXPECT_EQ(json_of(refused), (json{{"code", "VALIDATION_ERROR"},
                                              {"message", "Validation error: " + t.label + " cannot be empty"},
                                              {"details", nullptr}}));
        }
        EXPECT_EQ(store_->value(kService, t.secret), "sk-kept");
        EXPECT_EQ(status(t), (json{{"configured", true}}));
        EXPECT_EQ(cache_clears(), 1u) << t.name;
        (void)platform::log::capture_drain();
        clears_ = 0;
    }
}

TEST_F(CredentialCommandTest, TheArgumentMustBeAString) {
    for (json bad : {json(nullptr), json(5), json::array()}) {
        auto refused = store_key(kTwins[0], bad);
        EXPECT_FALSE(refused.ok);
        EXPECT_TRUE(json_of(refused).is_string()) << refused.json;
    }
    auto missing = call("set_openai_api_key_command");
    EXPECT_FALSE(missing.ok);
    EXPECT_TRUE(json_of(missing).is_string());
    EXPECT_EQ(store_->size(), 0u);
}

TEST_F(CredentialCommandTest, AnEntryWrittenElsewhereCountsWhateverItHolds) {
    store_->put(kService, "gemini_api_key", "");
    EXPECT_EQ(status(kTwins[1]), (json{{"configured", true}}));
    store_->put(kService, "gemini_api_key", "\xFF\xFE");
    auto unreadable = call("get_gemini_api_key_status_command");
    ASSERT_FALSE(unreadable.ok);
    EXPECT_EQ(json_of(unreadable)["code"], "KEYRING_ERROR");
}

TEST_F(CredentialCommandTest, ARefusingStoreAnswersItsErrorAndLeavesTheCacheAlone) {
    const Twin& t = kTwins[0];
    store_->fail(Op::Write, "The secret service is locked");
    store_->fail(Op::Remove, "The secret service is locked");
    store_->fail(Op::Read, "The secret service is locked");
    const struct {
        platform::shell::IpcAnswer answer;
        std::string message;
    } cases[] = {
        {store_key(t, "sk-new"), "Keyring error: Failed to store secure storage entry 'openai_api_key': The secret "
                                 "service is locked"},
        {remove_key(t), "Keyring error: Failed to delete secure storage entry 'openai_api_key': The secret service "
                        "is locked"},
        {call("get_openai_api_key_status_command"),
         "Keyring error: Failed to read secure storage entry 'openai_api_key': The secret service is locked"},
    };
    for (const auto& c : cases) {
        ASSERT_FALSE(c.answer.ok);
        EXPECT_EQ(json_of(c.answer), (json{{"code", "KEYRING_ERROR"}, {"message", c.message}, {"details", nullptr}}));
    }
    EXPECT_EQ(cache_clears(), 0u);

    store_->fail(Op::OpenEntry, "no such collection");
    auto no_entry = call("get_openai_api_key_status_command");
    EXPECT_EQ(json_of(no_entry)["message"],
              "Keyring error: Failed to create secure storage entry: no such collection");
    EXPECT_NE(log().find("ERROR app::secure_storage: Failed to create keyring entry for account 'openai_api_key' on "
                         "linux: no such collection"),
              std::string::npos);
}

TEST_F(CredentialCommandTest, NoKeyInAnyAnswerOrLogRecord) {
    const std::string key = "sk-proj-SECRETVALUE123";
    std::string answers;
    for (const auto& t : kTwins) {
        answers += store_key(t, key).json + status(t).dump();
        store_->fail(Op::Write, "locked");
        answers += store_key(t, key).json;
        store_->fail(Op::Write, std::nullopt);
        answers += remove_key(t).json;
    }
    EXPECT_EQ(answers.find("SECRETVALUE"), std::string::npos) << answers;
    EXPECT_EQ(log().find("SECRETVALUE"), std::string::npos);
}

} // namespace
} // namespace tovalo::commands::auth::credentials
