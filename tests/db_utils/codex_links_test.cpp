/*
 * Exercises the Codex part of SettingsRepository on a test database: profiles, links between app
 * sessions and Codex threads, and the settings that route a session to a profile. Tests first
 * store profiles, then links that name them, and read the result back through the repository. Some
 * rows are written with plain SQL to reach states or timestamps that the repository calls would
 * not give. The last test runs two attaches at once to check that a thread gets a single link.
 */
#include "db_utils/settings_repository.hpp"

#include "support/db_test.hpp"

#include <fmt/format.h>

#include <array>
#include <latch>
#include <thread>

namespace tovalo::db_utils::testing {

using tovalo::testing::DbTest;

namespace {

class CodexLinksTest : public DbTest {
protected:
    // The base set-up has to come first, because the repository and the session rows both need the
    // pool. The links in the tests below name these five sessions, apart from the race, which adds
    // its own.
    void SetUp() override {
        DbTest::SetUp();
        repo_ = std::make_shared<SettingsRepository>(pool_);
        for (const char* id : {"b1", "b2", "s1", "s2", "s3"}) insert_session_row(id);
    }
    // Writes the row directly, past the checks of attach_codex_session, so a test can store a
    // blank, relative or missing path.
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
    // Without a name the stored one is kept, while the status is still overwritten: p1 stays
    // "Work" and becomes signed_out.
    ASSERT_TRUE(repo_->upsert_codex_profile("p1", std::nullopt, "signed_out"));
    auto p = *repo_->get_codex_profile("p1");
    ASSERT_TRUE(p);
    EXPECT_EQ(p->display_name, "Work");
    EXPECT_EQ(p->status, "signed_out");
    ASSERT_TRUE(repo_->upsert_codex_profile("p1", std::string("Home"), "signed_out"));
    EXPECT_EQ((*repo_->get_codex_profile("p1"))->display_name, "Home");
    // An unknown profile is a successful lookup with no value, not an error.
    EXPECT_EQ(*repo_->get_codex_profile("nope"), std::nullopt);

    auto bad = repo_->upsert_codex_profile("p2", std::nullopt, "weird");
    ASSERT_FALSE(bad);
    // rfind with position 0 tests for a prefix; the rest of the message is left open.
    EXPECT_EQ(bad.error().detail().rfind("Failed to save Codex profile: ", 0), 0u);

    ASSERT_TRUE(repo_->upsert_codex_profile("p0", std::nullopt, "authenticated"));
    // p0 was saved after p1. Setting its created_at to 1 makes it the older row, which is expected
    // first.
    exec("UPDATE codex_profiles SET created_at = 1 WHERE profile_id = 'p0'");
    auto list = *repo_->list_codex_profiles();
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(list[0].profile_id, "p0");
}

TEST_F(CodexLinksTest, AProfileCanBeDeletedOnlyWhenNothingNamesIt) {
    // Each id stands for one case: "linked" gets a session link, "inuse" is named by the caller,
    // "routed" is the value of a session's route setting, and "gone" has the status unavailable.
    // Only "free" has nothing against it.
    for (const char* id : {"free", "linked", "inuse", "routed", "gone"}) {
        ASSERT_TRUE(repo_->upsert_codex_profile(id, std::nullopt, "signed_out"));
    }
    ASSERT_TRUE(repo_->upsert_codex_profile("gone", std::nullopt, "unavailable"));
    // The link itself is unavailable, yet it still keeps its profile from being deleted.
    link("s1", "b1", "linked", "t", std::string("/r"), "unavailable");
    ASSERT_TRUE(repo_->set_setting(codex_profile_route_key("s2"), "routed"));
    const std::optional<std::string> in_use = std::string("inuse");
    EXPECT_TRUE(*repo_->codex_profile_can_delete("free", in_use));
    EXPECT_FALSE(*repo_->codex_profile_can_delete("linked", in_use));
    EXPECT_FALSE(*repo_->codex_profile_can_delete("inuse", in_use));
    EXPECT_FALSE(*repo_->codex_profile_can_delete("routed", in_use));
    EXPECT_FALSE(*repo_->codex_profile_can_delete("gone", in_use));
    // A profile that does not exist is answered with false rather than an error.
    EXPECT_FALSE(*repo_->codex_profile_can_delete("missing", std::nullopt));
    // Being in use is known only from the argument: the same profile can be deleted once the
    // caller names none.
    EXPECT_TRUE(*repo_->codex_profile_can_delete("inuse", std::nullopt));
}

TEST_F(CodexLinksTest, LinksCountsPathsAndOwners) {
    ASSERT_TRUE(repo_->upsert_codex_profile("p", std::nullopt, "authenticated"));
    link("s1", "b1", "p", "t1", std::string("/r1"), "available");
    link("s2", "b1", "p", "t2", std::string("  "), "available");
    link("s3", "b1", "p", "t1", std::nullopt, "unavailable");
    // Three rows give a count of 2, since s3 repeats t1 and is unavailable. Only /r1 is listed as
    // a path: the one for s2 is blank and s3 has none.
    EXPECT_EQ(*repo_->codex_profile_owned_session_link_counts(), (std::map<std::string, std::int64_t>{{"p", 2}}));
    EXPECT_EQ(*repo_->linked_codex_rollout_paths(), (std::vector<std::string>{"/r1"}));
    auto l = *repo_->get_codex_session_link("s3");
    ASSERT_TRUE(l);
    EXPECT_EQ(l->rollout_path, std::nullopt);
    EXPECT_EQ(l->status, "unavailable");

    // s1 and s3 both name t1, but only s1 is available, so there is one owner.
    auto owner = *repo_->get_codex_session_link_owner_by_thread_id("t1");
    ASSERT_TRUE(owner);
    EXPECT_EQ(owner->app_session_id, "s1");
    EXPECT_EQ(*repo_->get_codex_session_link_owner_by_thread_id("t9"), std::nullopt);
    EXPECT_EQ(*repo_->linked_codex_thread_base_session_ids("p"),
              (std::map<std::string, std::string>{{"t1", "b1"}, {"t2", "b1"}}));

    ASSERT_TRUE(repo_->delete_codex_session_link("s2"));
    // Deleting a link that is already gone succeeds too. With the row removed, s2 can be linked
    // afresh below.
    ASSERT_TRUE(repo_->delete_codex_session_link("s2"));
    ASSERT_TRUE(repo_->upsert_codex_profile("q", std::nullopt, "authenticated"));
    // s2 now holds t1 as well, available and under another base session. The lookup then fails
    // instead of picking one of the two owners.
    link("s2", "b2", "q", "t1", std::string("/r"), "available");
    auto twice = repo_->get_codex_session_link_owner_by_thread_id("t1");
    ASSERT_FALSE(twice);
    EXPECT_EQ(twice.error().kind(), ErrorKind::ValidationError);
    EXPECT_EQ(twice.error().detail(), "Codex thread 't1' is linked to more than one workspace");
}

TEST_F(CodexLinksTest, HistoryTargetsAndSources) {
    ASSERT_TRUE(repo_->upsert_codex_profile("p", std::nullopt, "authenticated"));
    // t1 has two links, and the first by session id has a relative path, which cannot serve as a
    // history file.
    link("s1", "b1", "p", "t1", std::string("relative/r1"), "available");
    link("s2", "b1", "p", "t1", std::string("/abs/r1"), "unavailable");
    link("s3", "b1", "p", "t3", std::string("/abs/r3"), "unavailable");
    link("b1", "b1", "p", "cur", std::string("/abs/cur"), "available");
    // The first link of t1 (by app session id: "b1" < "s1") decides.
    EXPECT_EQ(*repo_->load_codex_history_target("b1", "t1"), std::nullopt);
    // An unavailable link can still supply history, provided its path is absolute.
    EXPECT_EQ(*repo_->load_codex_history_target("b1", "t3"), (CodexHistorySource{"t3", "/abs/r3"}));
    // Unlike the single lookup, the list passes over the relative path of s1 and takes t1 from s2.
    // The thread given as the second argument, "cur", is left out of its own sources.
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
        // Claims run on the caller's connection, so all three belong to this one transaction.
        // Immediate takes SQLite's write lock at the start, and the block ends the transaction
        // before repo_ is used again.
        auto tx = *pool_->begin(platform::sql::TransactionMode::Immediate);
        // The result is the number of rows changed. s1 goes to p, so the later claim for q finds
        // nothing to take and gives 0. s2 gives 0 because its path is blank.
        EXPECT_EQ(*SettingsRepository::claim_recovered_codex_session_link(tx.connection(), "s1", "p", 7), 1u);
        EXPECT_EQ(*SettingsRepository::claim_recovered_codex_session_link(tx.connection(), "s1", "q", 8), 0u);
        EXPECT_EQ(*SettingsRepository::claim_recovered_codex_session_link(tx.connection(), "s2", "p", 8), 0u);
        ASSERT_TRUE(tx.commit());
    }
    EXPECT_EQ((*repo_->get_codex_session_link("s1"))->profile_id, "p");

    // t1 is now held by s1 under p.
    const std::string route = codex_profile_route_key("b2");
    CodexSessionAttachment a{"s3", "b2", "p", "t1", "/x", 9, route};
    auto held = repo_->attach_codex_session(a);
    ASSERT_FALSE(held);
    EXPECT_EQ(held.error().to_string(), "Validation error: Codex session 't1' is already attached to another session");
    // The refusal must leave nothing behind: neither a link for s3 nor a route for b2.
    EXPECT_EQ(*repo_->get_codex_session_link("s3"), std::nullopt);
    EXPECT_EQ(*repo_->get_setting(route), std::nullopt);

    CodexSessionAttachment b{"s3", "b2", "q", "t9", "/y", 9, route};
    ASSERT_TRUE(repo_->attach_codex_session(b));
    // A successful attach writes the link and the route together, and the route's value is the
    // profile id.
    EXPECT_EQ(*repo_->get_setting(route), "q");
    // Another thread for the same session with a different path is refused,
    // and the route the refused attach wrote is rolled back with it.
    CodexSessionAttachment c{"s3", "b2", "p", "t10", "/z", 10, route};
    auto kept = repo_->attach_codex_session(c);
    ASSERT_FALSE(kept);
    EXPECT_EQ(kept.error().to_string(), "Validation error: Refusing to remap app session 's3' from Codex session 't9' to 't10'");
    EXPECT_EQ((*repo_->get_codex_session_link("s3"))->codex_thread_id, "t9");
    // Reading "p" here would mean that the route of the refused attach had survived.
    EXPECT_EQ(*repo_->get_setting(route), "q");
    // The same thread again with the same path is replaced (updated).
    ASSERT_TRUE(repo_->attach_codex_session(b));

    CodexSessionAttachment relative{"s2", "b1", "q", "t11", "r.jsonl", 11, route};
    auto refused = repo_->attach_codex_session(relative);
    ASSERT_FALSE(refused);
    // s2 is already linked to t2, but the relative path is what gets reported.
    EXPECT_EQ(refused.error().to_string(), "Validation error: Codex session attachment requires an absolute JSONL path");
}

// Two threads attach different sessions to the same Codex thread. One must win, and the other must
// get the ordinary refusal rather than a database error.
TEST_F(CodexLinksTest, TwoAttachesOfOneThreadRacingGiveOneLinkAndOneRefusal) {
    ASSERT_TRUE(repo_->upsert_codex_profile("p", std::nullopt, "authenticated"));
    for (int round = 0; round < 20; ++round) {
        // Thread and session names carry the round number, so links left by earlier rounds cannot
        // decide this one.
        const std::string thread = fmt::format("race-{}", round);
        std::array<std::string, 2> sessions{fmt::format("ra-{}", round), fmt::format("rb-{}", round)};
        for (const auto& id : sessions) insert_session_row(id);
        // Each racer writes only its own slot, and the slots are read after both joins, so no lock
        // is needed. A slot still empty means that its racer stored no outcome.
        std::array<std::optional<Result<void>>, 2> outcomes;
        std::latch ready(2);
        std::vector<std::thread> racers;
        for (int i = 0; i < 2; ++i) {
            // The index is captured by value because the loop changes it. The rest is captured by
            // reference and stays alive until the joins in this round.
            racers.emplace_back([&, i] {
                CodexSessionAttachment a{sessions[i], sessions[i], "p", thread, "/r/race.jsonl", round,
                                         codex_profile_route_key(sessions[i])};
                // The attachment is built before the latch, so that the two attach calls start as
                // close together as possible.
                ready.arrive_and_wait();
                outcomes[i] = repo_->attach_codex_session(a);
            });
        }
        for (auto& t : racers) t.join();
        int attached = 0;
        for (const auto& outcome : outcomes) {
            ASSERT_TRUE(outcome);
            if (*outcome) {
                ++attached;
            } else {
                EXPECT_EQ(outcome->error().to_string(),
                          fmt::format("Validation error: Codex session '{}' is already attached to another session", thread));
            }
        }
        EXPECT_EQ(attached, 1) << "round " << round;
    }
}

} // namespace
} // namespace tovalo::db_utils::testing
