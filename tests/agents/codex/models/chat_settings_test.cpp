// The Codex chat settings fix-up over a real database: which pair is chosen,
// when the revision moves, and what is left alone.
#include "agents/codex/models/chat_settings.hpp"

#include "db_utils/session_repository.hpp"
#include "db_utils/settings_repository.hpp"
#include "support/async_runtime.hpp"
#include "support/db_test.hpp"
#include "support/recording_app_handle.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

namespace tovalo::agents::codex::models::chat_settings {
namespace {

using runtime::ChatModelOption;
using runtime::SessionChatSettingsPair;

// The remembered pair is stored under a settings key that ends in this id, and ensure() runs with
// the same id as its storage profile. If the two differed, the remembered pair would not be found.
constexpr std::string_view kProfile = "0f4b5a8e-1c2d-4e3f-8a9b-0c1d2e3f4a5b";

// The fallback is optional because a model may come without a default effort, and such a model
// cannot complete a pair that has only a model.
ChatModelOption model(std::string id, std::vector<std::string> efforts, std::optional<std::string> fallback) {
    ChatModelOption o;
    o.model = std::move(id);
    o.supported_reasoning_efforts = std::move(efforts);
    o.default_reasoning_effort = std::move(fallback);
    return o;
}

// Three models for three situations: gpt-5 offers a choice of efforts, o3 is the one in the
// remembered pair, and bare lists an effort but names no default.
const std::vector<ChatModelOption> kCatalog = {model("gpt-5", {"low", "high"}, "low"),
                                               model("o3", {"medium"}, "medium"),
                                               model("bare", {"low"}, std::nullopt)};

// Runs the fix-up against real session rows. A test writes a row with session(), calls ensure(),
// then compares the row as text through stored(), so that the pair, the revision and the
// reconciled mark are checked together.
class CodexChatSettingsFixUpTest : public tovalo::testing::DbTest {
protected:
    void SetUp() override {
        DbTest::SetUp();
        app->manage<db_utils::SessionRepository>(std::make_shared<db_utils::SessionRepository>(pool_));
        settings = std::make_shared<db_utils::SettingsRepository>(pool_);
        app->manage<db_utils::SettingsRepository>(settings);
        // The profile's remembered pair, which the catalog accepts.
        ASSERT_TRUE(settings->set_setting(fmt::format("chat.last_used_pair.{}", kProfile),
                                          R"({"model":"o3","reasoningEffort":"medium"})"));
    }
    void TearDown() override { rt->shutdown(); }

    // Inserts a plain row first and then sets the four chat columns. An empty optional becomes
    // NULL. The revision starts at 3, so a result of 4 means one change and 3 means none.
    void session(std::string_view id, std::optional<std::string> chat_model, std::optional<std::string> effort,
                 bool reconciled, std::int64_t revision = 3) {
        insert_session_row(id);
        exec("UPDATE sessions SET chat_model = $2, chat_reasoning_effort = $3, chat_settings_reconciled = $4, "
             "chat_settings_revision = $5 WHERE id = $1",
             {std::string(id), chat_model, effort, std::int64_t{reconciled ? 1 : 0}, revision});
    }
    // "model/effort rev N reconciled R" as stored.
    std::string stored(std::string_view id) {
        // Reads the row again from the database, so it shows what was saved and not what the call
        // returned. A NULL column is printed as "null".
        auto row = pool_->query_one("SELECT chat_model, chat_reasoning_effort, chat_settings_revision, "
                                    "chat_settings_reconciled FROM sessions WHERE id = $1",
                                    {std::string(id)});
        return row->optional_text("chat_model")->value_or("null") + "/" +
               row->optional_text("chat_reasoning_effort")->value_or("null") + " rev " +
               std::to_string(*row->i64("chat_settings_revision")) + " reconciled " +
               std::to_string(*row->i64("chat_settings_reconciled"));
    }
    // Each call gets its own copy of the catalog, which the fix-up consumes. Passing an empty list
    // replaces kCatalog and plays an agent that offers no models.
    Result<runtime::Session> ensure(std::string id, std::optional<SessionChatSettingsPair> imported = std::nullopt,
                                    std::vector<ChatModelOption> catalog = kCatalog) {
        auth::owned_runtime::AppOwnedCodexRuntime runtime;
        runtime.storage_profile_id = kProfile;
        runtime.execution_profile_id = kProfile;
        return tovalo::testing::run(*rt, ensure_session_chat_settings_with_catalog(app, std::move(id), imported,
                                                                                 runtime, std::move(catalog)));
    }

    std::unique_ptr<platform::async::Runtime> rt = tovalo::testing::make_runtime();
    std::shared_ptr<tovalo::testing::RecordingAppHandle> app =
        std::make_shared<tovalo::testing::RecordingAppHandle>(dir_.path());
    std::shared_ptr<db_utils::SettingsRepository> settings;
};

TEST_F(CodexChatSettingsFixUpTest, AnUnreconciledSessionTakesTheFirstAvailableCandidateOnce) {
    struct Case {
        const char* name;
        std::optional<std::string> model;
        std::optional<std::string> effort;
        std::optional<SessionChatSettingsPair> imported;
        const char* expected;
    };
    // The candidates are tried in order: the imported pair, the stored one, then the remembered
    // o3/medium. A pair the catalog lacks is passed over, so the imported "gone" leaves gpt-5/high
    // in place, and bare, which has no default effort, gives way to the remembered pair. The
    // revision moves only if the pair changes: importing the same gpt-5/low keeps it at 3, yet the
    // session is still marked reconciled.
    const std::vector<Case> cases = {
        {"imported-wins", "gpt-5", "low", SessionChatSettingsPair{"o3", "medium"}, "o3/medium rev 4 reconciled 1"},
        {"imported-equal", "gpt-5", "low", SessionChatSettingsPair{"gpt-5", "low"}, "gpt-5/low rev 3 reconciled 1"},
        {"stored-kept", "gpt-5", "high", std::nullopt, "gpt-5/high rev 3 reconciled 1"},
        {"bad-imported", "gpt-5", "high", SessionChatSettingsPair{"gone", "low"}, "gpt-5/high rev 3 reconciled 1"},
        {"model-only", "o3", std::nullopt, std::nullopt, "o3/medium rev 4 reconciled 1"},
        {"model-no-default", "bare", std::nullopt, std::nullopt, "o3/medium rev 4 reconciled 1"},
        {"stored-gone", "gone", "low", std::nullopt, "o3/medium rev 4 reconciled 1"},
        {"nothing", std::nullopt, std::nullopt, std::nullopt, "o3/medium rev 4 reconciled 1"},
    };
    for (const auto& c : cases) {
        // The case name doubles as the session id, so each case works on a row of its own.
        session(c.name, c.model, c.effort, false);
        auto answer = ensure(c.name, c.imported);
        ASSERT_TRUE(answer) << c.name << ": " << answer.error().to_string();
        EXPECT_EQ(stored(c.name), c.expected) << c.name;
        // The returned session must agree with the stored row. The model is the part of the
        // expected text before the slash, for example "o3" from "o3/medium rev 4 reconciled 1".
        EXPECT_EQ(answer->chat_settings.model, std::string(c.expected).substr(0, std::string(c.expected).find('/')))
            << c.name;
    }
}

TEST_F(CodexChatSettingsFixUpTest, AReconciledValidPairIsOnlyChecked) {
    session("valid", "gpt-5", "high", true);
    // An imported pair that the catalog would accept is offered on purpose: once a session is
    // reconciled, it no longer replaces a valid stored pair.
    auto kept = ensure("valid", SessionChatSettingsPair{"o3", "medium"});
    ASSERT_TRUE(kept) << kept.error().to_string();
    EXPECT_EQ(stored("valid"), "gpt-5/high rev 3 reconciled 1");

    // A reconciled session whose model has gone is refused and not moved to another model, even
    // with a usable import at hand. The row stays as it was, so the user's choice is not lost.
    session("left", "gone", "low", true);
    auto refused = ensure("left", SessionChatSettingsPair{"o3", "medium"});
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().to_string(), "Validation error: Model 'gone' is unavailable");
    EXPECT_EQ(stored("left"), "gone/low rev 3 reconciled 1");
}

TEST_F(CodexChatSettingsFixUpTest, AReconciledSessionOnlyFillsAMissingPair) {
    // With both columns NULL there is no choice to protect, so the import is written and the
    // revision goes from 3 to 4.
    session("empty", std::nullopt, std::nullopt, true);
    auto filled = ensure("empty", SessionChatSettingsPair{"gpt-5", "high"});
    ASSERT_TRUE(filled) << filled.error().to_string();
    EXPECT_EQ(stored("empty"), "gpt-5/high rev 4 reconciled 1");

    // A blank effort is not missing: nothing is written and the stored pair is refused.
    session("blank", "gpt-5", "  ", true);
    auto refused = ensure("blank");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().to_string(),
              "Database error: Session chat model and reasoning effort must both be non-blank");
    // Three blanks follow the slash: two are the stored effort and one belongs to " rev". The
    // value was neither trimmed nor replaced.
    EXPECT_EQ(stored("blank"), "gpt-5/   rev 3 reconciled 1");
}

TEST_F(CodexChatSettingsFixUpTest, FailuresOfTheSessionAndTheDefaultPairAreAnswered) {
    EXPECT_EQ(ensure("missing").error().to_string(), "Not found: Session not found: missing");
    // This session could take the remembered pair, but the empty catalog passed below rules out o3
    // as well, and no default is left to fall back on.
    session("fresh", std::nullopt, std::nullopt, false);
    EXPECT_EQ(ensure("fresh", std::nullopt, {}).error().to_string(),
              "Validation error: The agent did not advertise a default model");
    // The failure writes nothing. The session stays unreconciled, so a later call with a filled
    // catalog still has the full choice of candidates.
    EXPECT_EQ(stored("fresh"), "null/null rev 3 reconciled 0");
}

} // namespace
} // namespace tovalo::agents::codex::models::chat_settings
