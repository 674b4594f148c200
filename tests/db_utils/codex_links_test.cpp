#include "db_utils/settings_repository.hpp"

#include "support/db_test.hpp"

namespace tovalo::db_utils::testing {

using tovalo::testing::DbTest;

namespace {

class CodexLinksTest : public DbTest {
protected:
    void SetUp() override {
        DbTest::SetUp();
        repo_ = std::make_shared<SettingsRepository>(pool_);
        for (const char* id : {"b1", "b2", "s1", "s2", "s3"}) insert_session_row(id);
    }
    void link(std::string_view app, std::string_view base, std::string_view profile, std::string_view thread,
              std::optional<std::string> path, std::string_view status) {
        exec("INSERT INTO codex_session_links (app_session_id, base_session_id, profile_id, codex_thread_id, "
             "rollout_path, status) VALUES ($1, $2, $3, $4, $5, $6)",
             {app, base, profile, thread, path, status});
    }
    std::shared_ptr<SettingsRepository> repo_;
};

TEST_F(CodexLinksTest, ProfilesUpsertKeepsDisplayNameAndListsInOrder) {
    ASSERT_TRUE(repo_->upsert_codex_profile("p1", std::string("Work"), "authenticated"));
    ASSERT_TRUE(repo_->upsert_codex_profile("p1", std::nullopt, "signed_out"));
    auto p = *repo_->get_codex_profile("p1");
    ASSERT_TRUE(p);
    EXPECT_EQ(p->display_name, "Work");
    EXPECT_EQ(p->status, "signed_out");
    ASSERT_TRUE(repo_->upsert_codex_profile("p1", std::string("Home"), "signed_out"));
    EXPECT_EQ((*repo_->get_codex_profile("p1"))->display_name, "Home");
    EXPECT_EQ(*repo_->get_codex_profile("nope"), std::nullopt);

    auto bad = repo_->upsert_codex_profile("p2", std::nullopt, "weird");
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().detail().rfind("Failed to save Codex profile: ", 0), 0u);

    ASSERT_TRUE(repo_->upsert_codex_profile("p0", std::nullopt, "authenticated"));
    exec("UPDATE codex_profiles SET created_at = 1 WHERE profile_id = 'p0'");
    auto list = *repo_->list_codex_profiles();
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(list[0].profile_id, "p0");
}

TEST_F(CodexLinksTest, AProfileCanBeDeletedOnlyWhenNothingNamesIt) {
    for (const char* id : {"free", "linked", "inuse", "routed", "gone"}) {
        ASSERT_TRUE(repo_->upsert_codex_profile(id, std::nullopt, "signed_out"));
    }
    ASSERT_TRUE(repo_->upsert_codex_profile("gone", std::nullopt, "unavailable"));
    link("s1", "b1", "linked", "t", std::string("/r"), "unavailable");
    ASSERT_TRUE(repo_->set_setting(codex_profile_route_key("s2"), "routed"));
    const std::optional<std::string> in_use = std::string("inuse");
    EXPECT_TRUE(*repo_->codex_profile_can_delete("free", in_use));
    EXPECT_FALSE(*repo_->codex_profile_can_delete("linked", in_use));
    EXPECT_FALSE(*repo_->codex_profile_can_delete("inuse", in_use));
    EXPECT_FALSE(*repo_->codex_profile_can_delete("routed", in_use));
    EXPECT_FALSE(*repo_->codex_profile_can_delete("gone", in_use));
    EXPECT_FALSE(*repo_->codex_profile_can_delete("missing", std::nullopt));
    EXPECT_TRUE(*repo_->codex_profile_can_delete("inuse", std::nullopt));
}

TEST_F(CodexLinksTest, LinksCountsPathsAndOwners) {
    ASSERT_TRUE(repo_->upsert_codex_profile("p", std::nullopt, "authenticated"));
    link("s1", "b1", "p", "t1", std::string("/r1"), "available");
    link("s2", "b1", "p", "t2", std::string("  "), "available");
    link("s3", "b1", "p", "t1", std::nullopt, "unavailable");
    EXPECT_EQ(*repo_->codex_profile_owned_session_link_counts(), (std::map<std::string, std::int64_t>{{"p", 2}}));
    EXPECT_EQ(*repo_->linked_codex_rollout_paths(), (std::vector<std::string>{"/r1"}));
    auto l = *repo_->get_codex_session_link("s3");
    ASSERT_TRUE(l);
    EXPECT_EQ(l->rollout_path, std::nullopt);
    EXPECT_EQ(l->status, "unavailable");

    auto owner = *repo_->get_codex_session_link_owner_by_thread_id("t1");
    ASSERT_TRUE(owner);
    EXPECT_EQ(owner->app_session_id, "s1");
    EXPECT_EQ(*repo_->get_codex_session_link_owner_by_thread_id("t9"), std::nullopt);
    EXPECT_EQ(*repo_->linked_codex_thread_base_session_ids("p"),
              (std::map<std::string, std::string>{{"t1", "b1"}, {"t2", "b1"}}));

    ASSERT_TRUE(repo_->delete_codex_session_link("s2"));
    ASSERT_TRUE(repo_->delete_codex_session_link("s2"));
    ASSERT_TRUE(repo_->upsert_codex_profile("q", std::nullopt, "authenticated"));
    link("s2", "b2", "q", "t1", std::string("/r"), "available");
    auto twice = repo_->get_codex_session_link_owner_by_thread_id("t1");
    ASSERT_FALSE(twice);
    EXPECT_EQ(twice.error().kind(), ErrorKind::ValidationError);
    EXPECT_EQ(twice.error().detail(), "Codex thread 't1' is linked to more than one workspace");
}

TEST_F(CodexLinksTest, HistoryTargetsAndSources) {
    ASSERT_TRUE(repo_->upsert_codex_profile("p", std::nullopt, "authenticated"));
    link("s1", "b1", "p", "t1", std::string("relative/r1"), "available");
    link("s2", "b1", "p", "t1", std::string("/abs/r1"), "unavailable");
    link("s3", "b1", "p", "t3", std::string("/abs/r3"), "unavailable");
    link("b1", "b1", "p", "cur", std::string("/abs/cur"), "available");
    // The first link of t1 (by app session id: "b1" < "s1") decides.
    EXPECT_EQ(*repo_->load_codex_history_target("b1", "t1"), std::nullopt);
    EXPECT_EQ(*repo_->load_codex_history_target("b1", "t3"), (CodexHistorySource{"t3", "/abs/r3"}));
    EXPECT_EQ(*repo_->load_codex_history_sources("b1", "cur"),
              (std::vector<CodexHistorySource>{{"t1", "/abs/r1"}, {"t3", "/abs/r3"}}));
    EXPECT_EQ(to_json_text(CodexHistorySource{"t", "/p"}), R"({"rolloutId":"t","path":"/p"})");
}

TEST_F(CodexLinksTest, ClaimAndAttachInsideTransactions) {
    exec("INSERT INTO codex_profiles (profile_id, status) VALUES ('00000000-0000-0000-0000-000000000000', "
         "'unavailable'), ('p', 'authenticated'), ('q', 'authenticated')");
    link("s1", "b1", kPlaceholderCodexProfileId, "t1", std::string("/r"), "profile_required");
    link("s2", "b1", kPlaceholderCodexProfileId, "t2", std::string(" "), "profile_required");
    {
        auto tx = *pool_->begin(platform::sql::TransactionMode::Immediate);
        EXPECT_EQ(*SettingsRepository::claim_recovered_codex_session_link(tx.connection(), "s1", "p", 7), 1u);
        EXPECT_EQ(*SettingsRepository::claim_recovered_codex_session_link(tx.connection(), "s1", "q", 8), 0u);
        EXPECT_EQ(*SettingsRepository::claim_recovered_codex_session_link(tx.connection(), "s2", "p", 8), 0u);
        ASSERT_TRUE(tx.commit());
    }
    EXPECT_EQ((*repo_->get_codex_session_link("s1"))->profile_id, "p");

    // t1 is now held by s1 under p.
    CodexSessionAttachment a{"s3", "b2", "p", "t1", "/x", 9};
    EXPECT_EQ(*repo_->attach_codex_session(a), CodexAttachOutcome::ThreadHeldByAnotherSession);
    EXPECT_EQ(*repo_->get_codex_session_link("s3"), std::nullopt);

    CodexSessionAttachment b{"s3", "b2", "q", "t9", "/y", 9};
    EXPECT_EQ(*repo_->attach_codex_session(b), CodexAttachOutcome::Attached);
    EXPECT_EQ(*repo_->get_setting(codex_profile_route_key("s3")), "q");
    // Another thread for the same session with a different path is refused.
    CodexSessionAttachment c{"s3", "b2", "q", "t10", "/z", 10};
    EXPECT_EQ(*repo_->attach_codex_session(c), CodexAttachOutcome::ExistingLinkKept);
    EXPECT_EQ((*repo_->get_codex_session_link("s3"))->codex_thread_id, "t9");
    // The same thread again with the same path is replaced (updated).
    EXPECT_EQ(*repo_->attach_codex_session(b), CodexAttachOutcome::Attached);
}

} // namespace
} // namespace tovalo::db_utils::testing
