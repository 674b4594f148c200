// The Codex profile service over a real database and real folders: the
// active profile, the runtimes of reads and sends, and the plain rules.
#include "agents/codex/auth/service.hpp"

#include "db_utils/settings_repository.hpp"
#include "support/async_runtime.hpp"
#include "support/db_test.hpp"
#include "support/recording_app_handle.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fstream>

namespace tovalo::agents::codex::auth {
namespace {

namespace fs = std::filesystem;
using owned_runtime::AppOwnedCodexRuntime;

constexpr std::string_view kOld = "11111111-1111-1111-1111-111111111111";
constexpr std::string_view kNew = "22222222-2222-2222-2222-222222222222";
constexpr std::string_view kGone = "33333333-3333-3333-3333-333333333333";

class CodexAuthServiceTest : public tovalo::testing::DbTest {
protected:
    void SetUp() override {
        DbTest::SetUp();
        settings = std::make_shared<db_utils::SettingsRepository>(pool_);
        app->manage<db_utils::SettingsRepository>(settings);
        app->manage<CodexAuthService>(std::make_shared<CodexAuthService>());
    }
    void TearDown() override { rt->shutdown(); }

    void profile(std::string_view id, std::string_view status, std::int64_t created_at) {
        exec("INSERT INTO codex_profiles (profile_id, status, created_at, updated_at) VALUES ($1, $2, $3, $3)",
             {std::string(id), std::string(status), created_at});
    }
    void activate(std::string_view value) { ASSERT_TRUE(settings->set_setting(kActiveCodexProfileSettingKey, value)); }
    void link(std::string_view session, std::string_view profile_id, std::optional<std::string> path) {
        insert_session_row(session);
        exec("INSERT INTO codex_session_links (app_session_id, base_session_id, profile_id, codex_thread_id, "
             "rollout_path, status) VALUES ($1, $1, $2, $1, $3, 'available')",
             {std::string(session), std::string(profile_id), path});
    }
    template <class T>
    T run(platform::async::Task<T> task) {
        return tovalo::testing::run(*rt, std::move(task));
    }
    static std::string text(const Result<AppOwnedCodexRuntime>& r) {
        return r ? r->storage_profile_id + "/" + r->execution_profile_id : r.error().to_string();
    }

    std::unique_ptr<platform::async::Runtime> rt = tovalo::testing::make_runtime();
    std::shared_ptr<tovalo::testing::RecordingAppHandle> app =
        std::make_shared<tovalo::testing::RecordingAppHandle>(dir_.path());
    std::shared_ptr<db_utils::SettingsRepository> settings;
};

TEST_F(CodexAuthServiceTest, WithoutAnActiveRowOnlyStorageNeutralReadsFindTheOldestUsableProfile) {
    profile(kGone, "unavailable", 1);
    profile(kNew, "authenticated", 3);
    profile(kOld, "signed_out", 2);
    auto active = run(active_codex_auth_profile_id(app));
    ASSERT_TRUE(active);
    EXPECT_EQ(*active, std::nullopt);
    EXPECT_EQ(text(run(resolve_agent_chat_codex_runtime(app))),
              "Validation error: Select a Codex profile before using Codex.");
    auto neutral = run(resolve_storage_neutral_agent_chat_codex_runtime(app));
    ASSERT_TRUE(neutral) << text(neutral);
    EXPECT_EQ(neutral->storage_profile_id, kOld);
    EXPECT_EQ(neutral->storage_home, app->directories().local_data / "codex" / "profiles" / kOld / "home");
    EXPECT_TRUE(fs::is_directory(neutral->storage_home));
}

TEST_F(CodexAuthServiceTest, AMalformedOrMissingActiveProfileFailsEveryResolution) {
    profile(kOld, "signed_out", 1);
    const std::string upper = "11111111-1111-1111-1111-11111111111A";
    for (const auto& [value, expected] : std::vector<std::pair<std::string, std::string>>{
             {"   ", "Validation error: Codex profile id must be a canonical UUID."},
             {"AAAAAAAA-1111-1111-1111-111111111111", "Validation error: Codex profile id must be a canonical UUID."},
             {std::string(kGone), "Validation error: Codex profile does not exist or is unavailable."}}) {
        activate(value);
        EXPECT_EQ(text(run(resolve_agent_chat_codex_runtime(app))), expected) << value;
        EXPECT_EQ(text(run(resolve_storage_neutral_agent_chat_codex_runtime(app))), expected) << value;
        EXPECT_EQ(text(run(resolve_agent_chat_codex_runtime_for_session(app, std::string("s")))), expected) << value;
        EXPECT_EQ(text(run(resolve_and_freeze_agent_chat_codex_runtime_for_send(app, std::nullopt))), expected)
            << value;
    }
    profile(kGone, "unavailable", 2);
    EXPECT_EQ(text(run(resolve_agent_chat_codex_runtime(app))),
              "Validation error: Codex profile does not exist or is unavailable.");
    activate(kOld);
    EXPECT_EQ(text(run(resolve_agent_chat_codex_runtime(app))), std::string(kOld) + "/" + std::string(kOld));
}

TEST_F(CodexAuthServiceTest, SessionReadsFollowTheLinkedFile) {
    profile(kOld, "signed_out", 1);
    profile(kNew, "signed_out", 2);
    const fs::path rollout = dir_.path() / "rollout.jsonl";
    std::ofstream(rollout) << "{}\n";
    link("linked", kNew, rollout.string());
    link("relative", kNew, std::string("rollout.jsonl"));
    link("blank", kNew, std::string("  "));
    insert_session_row("plain");

    // No active profile and only signed-out profiles: the oldest usable one.
    EXPECT_EQ(text(run(resolve_agent_chat_codex_runtime_for_session(app, std::string(" linked ")))),
              std::string(kOld) + "/" + std::string(kOld));
    EXPECT_EQ(text(run(resolve_agent_chat_codex_runtime_for_session(app, std::string("plain")))),
              "Validation error: Select a Codex profile before using Codex.");
    EXPECT_EQ(text(run(resolve_agent_chat_codex_runtime_for_session(app, std::string("relative")))),
              "Codex source error: Codex source is missing: session 'relative' needs an explicit JSONL attachment");
    EXPECT_EQ(text(run(resolve_agent_chat_codex_runtime_for_session(app, std::string("blank")))),
              "Codex source error: Codex source is missing: session 'blank' needs an explicit JSONL attachment");
    fs::remove(rollout);
    EXPECT_EQ(text(run(resolve_agent_chat_codex_runtime_for_session(app, std::string("linked")))),
              "Codex source error: Codex source is missing: JSONL '" + rollout.string() + "' is not available");
    activate(kNew);
    EXPECT_EQ(text(run(resolve_agent_chat_codex_runtime_for_session(app, std::string("plain")))),
              std::string(kNew) + "/" + std::string(kNew));
    EXPECT_EQ(text(run(resolve_agent_chat_codex_runtime_for_session(app, std::string("  ")))),
              std::string(kNew) + "/" + std::string(kNew));
}

TEST_F(CodexAuthServiceTest, ASendRunsUnderTheActiveSignInWithTheMappedStorage) {
    profile(kOld, "signed_out", 1);
    profile(kNew, "authenticated", 2);
    EXPECT_EQ(text(run(resolve_and_freeze_agent_chat_codex_runtime_for_send(app, std::nullopt))),
              "Validation error: Select a Codex profile before using Codex.");
    activate(kOld);
    EXPECT_EQ(text(run(resolve_and_freeze_agent_chat_codex_runtime_for_send(app, std::string(kNew)))),
              "Validation error: Sign in to the selected Codex profile before sending a message.");
    activate(kNew);
    // The storage profile's row is not read: a storage id without a row is used as given.
    auto send = run(resolve_and_freeze_agent_chat_codex_runtime_for_send(app, std::string(kGone)));
    ASSERT_TRUE(send) << text(send);
    EXPECT_EQ(send->pair(), (owned_runtime::CodexRuntimePair{std::string(kGone), std::string(kNew)}));
    EXPECT_EQ(text(run(resolve_and_freeze_agent_chat_codex_runtime_for_send(app, std::string(" ")))),
              std::string(kNew) + "/" + std::string(kNew));
    EXPECT_EQ(text(run(resolve_and_freeze_agent_chat_codex_runtime_for_send(app, std::string("BAD")))),
              "Validation error: Codex profile id must be a canonical UUID.");
}

TEST_F(CodexAuthServiceTest, ExistingProfileIdsAreParsedThenChecked) {
    profile(kOld, "signed_out", 1);
    profile(kGone, "unavailable", 2);
    auto ok = run(existing_profile_id(app, " " + std::string(kOld)));
    ASSERT_TRUE(ok);
    EXPECT_EQ(ok->as_str(), kOld);
    EXPECT_EQ(run(existing_profile_id(app, std::string(kGone))).error().to_string(),
              "Validation error: Codex profile does not exist or is unavailable.");
    EXPECT_EQ(run(existing_profile_id(app, std::string(kNew))).error().to_string(),
              "Validation error: Codex profile does not exist or is unavailable.");
}

TEST(CodexAuthRules, LabelsKeysPathsAndCounts) {
    EXPECT_EQ(codex_profile_label(std::nullopt, std::nullopt, true), "ChatGPT account");
    EXPECT_EQ(codex_profile_label(std::nullopt, std::nullopt, false), "Sign-in not finished");
    EXPECT_EQ(codex_profile_label(std::string("Work"), std::string("a@b.c"), false), "a@b.c");
    EXPECT_EQ(codex_profile_label(std::string(""), std::nullopt, true), "");

    EXPECT_EQ(*session_codex_profile_setting_key(" B::skills-agent::x "), "agent.chat.session.B.codex_profile_id");
    EXPECT_EQ(session_codex_profile_setting_key("  ").error().to_string(), "Validation error: Session id is required.");
    EXPECT_EQ(send_profile_id(std::nullopt).error().to_string(),
              "Validation error: Select a Codex profile before using Codex.");

    EXPECT_EQ(normalize_absolute_path_without_io("/a/./b/../../../c"), fs::path("/c"));
    EXPECT_EQ(normalize_absolute_path_without_io("a/b"), std::nullopt);
    const fs::path p = "/data/codex/profiles/" + std::string(kOld);
    EXPECT_EQ(linked_source_count_in_profile_root(
                  {p.string() + "/home/sessions/r.jsonl", p.string() + "/../" + std::string(kOld) + "x/r.jsonl",
                   "relative/r.jsonl", p.string() + "x/r.jsonl"},
                  p),
              1);
    EXPECT_EQ(linked_source_count_in_profile_root({"/a/r.jsonl"}, "relative"), 0);

    EXPECT_EQ(linked_sources_block_delete_error(1).to_string(),
              "Validation error: This Codex subscription directory still contains 1 linked transcript source. Detach "
              "those exact JSONL sources before removing the subscription.");
    EXPECT_EQ(linked_sources_block_delete_error(3).to_string(),
              "Validation error: This Codex subscription directory still contains 3 linked transcript sources. Detach "
              "those exact JSONL sources before removing the subscription.");
    EXPECT_EQ(owned_sessions_block_delete_error(1).to_string(),
              "Validation error: This Codex subscription still holds 1 session. Only a subscription with no sessions "
              "can be removed.");
    EXPECT_EQ(owned_sessions_block_delete_error(2).to_string(),
              "Validation error: This Codex subscription still holds 2 sessions. Only a subscription with no sessions "
              "can be removed.");
    EXPECT_EQ(profile_lifecycle_lock(), profile_lifecycle_lock());
}

TEST(CodexAuthRules, TheProfileRecordListsItsKeysInOrder) {
    db_utils::CodexProfile row;
    row.profile_id = std::string(kOld);
    row.status = "authenticated";
    row.account_email = "a@b.c";
    row.workspace_kind = "personal";
    auto json = to_ordered_json(std::vector<CodexAuthProfile>{CodexAuthProfile::from_row(row, true, false, 4)});
    EXPECT_EQ(json.dump(),
              R"([{"profileId":"11111111-1111-1111-1111-111111111111","label":"a@b.c","authMode":"chatgpt",)"
              R"("accountId":null,"email":"a@b.c","name":null,"planType":null,"workspaceName":null,)"
              R"("workspaceKind":"personal","isAuthenticated":true,"isActiveAgentChat":true,"canDelete":false,)"
              R"("ownedSessionLinkCount":4,"errorMessage":null}])");
}

} // namespace
} // namespace tovalo::agents::codex::auth
