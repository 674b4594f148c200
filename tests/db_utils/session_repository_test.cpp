#include "db_utils/session_repository.hpp"
#include "platform/log/log.hpp"
#include "support/db_test.hpp"

namespace tovalo::db_utils::testing {

using tovalo::testing::DbTest;

namespace {

using runtime::ChatAccessMode;
using runtime::ChatAgent;
using runtime::Session;
using runtime::SessionChatSettingsPair;
using runtime::SessionTitleSource;

Session make_session(std::string id, std::int64_t created = 500, std::int64_t updated = 1000) {
    Session s;
    s.id = std::move(id);
    s.name = "Name";
    s.title_source = SessionTitleSource::Placeholder;
    s.agent = ChatAgent::Claude;
    s.project_directory = "/p";
    s.project_root_directory = "/p";
    s.project_hash = "hash";
    s.task_description = "task";
    s.created_at = created;
    s.updated_at = updated;
    s.chat_settings.access_mode = "full-auto";
    s.chat_settings.model = "ignored";
    s.chat_settings.revision = 3;
    return s;
}

class SessionRepoTest : public DbTest {
protected:
    void SetUp() override {
        DbTest::SetUp();
        repo_ = std::make_shared<SessionRepository>(pool_);
    }
    std::shared_ptr<SessionRepository> repo_;
};

TEST_F(SessionRepoTest, InsertAndReadBack) {
    auto s = make_session("s1");
    ASSERT_TRUE(repo_->insert_session(s, std::nullopt, false));
    auto got = *repo_->require_session("s1");
    EXPECT_EQ(got.agent, ChatAgent::Claude);
    EXPECT_EQ(got.title_source, SessionTitleSource::Placeholder);
    EXPECT_EQ(got.task_description, "task");
    EXPECT_EQ(got.video_analysis_prompt, std::nullopt);
    EXPECT_EQ(got.chat_settings.model, std::nullopt); // only the model argument is written
    EXPECT_EQ(got.chat_settings.reasoning_effort, std::nullopt);
    EXPECT_EQ(got.chat_settings.access_mode, "full-auto");
    EXPECT_EQ(got.chat_settings.revision, 3);
    EXPECT_TRUE(*repo_->chat_settings_need_reconciliation("s1"));

    auto dup = make_session("s1");
    dup.name = "Other";
    auto r = repo_->insert_session(dup, SessionChatSettingsPair{"m", "e"}, true);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), ErrorKind::DatabaseError);
    EXPECT_EQ(r.error().detail().rfind("Failed to insert session: ", 0), 0u);
    EXPECT_EQ(repo_->require_session("s1")->name, "Name");

    auto missing = repo_->require_session("nope");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().kind(), ErrorKind::NotFoundError);
    EXPECT_EQ(missing.error().to_string(), "Not found: Session not found: nope");
    EXPECT_EQ(repo_->chat_settings_need_reconciliation("nope").error().kind(), ErrorKind::NotFoundError);
}

TEST_F(SessionRepoTest, ListsSkipAndLogInvalidRows) {
    EXPECT_TRUE(repo_->get_all_sessions()->empty());
    ASSERT_TRUE(repo_->insert_session(make_session("good", 500, 3000), std::nullopt, true));
    insert_session_row("bad-agent", 2000);
    insert_session_row("bad-title", 1000);
    // The CHECK constraints guard these columns; a legacy file may not have them.
    exec("PRAGMA ignore_check_constraints = ON; "
         "UPDATE sessions SET chat_agent = 'Codex' WHERE id = 'bad-agent'; "
         "UPDATE sessions SET title_source = 'User' WHERE id = 'bad-title'; "
         "PRAGMA ignore_check_constraints = OFF");
    platform::log::capture_start();
    auto all = *repo_->get_all_sessions();
    const std::string logged = platform::log::capture_take();
    ASSERT_EQ(all.size(), 1u);
    EXPECT_EQ(all[0].id, "good");
    EXPECT_NE(logged.find("Failed to process session with id 'bad-agent': Database error: Unknown chat agent 'Codex'"),
              std::string::npos)
        << logged;
    EXPECT_NE(logged.find("Failed to process session with id 'bad-title': Database error: Invalid session "
                          "title_source 'User'"),
              std::string::npos);
    auto single = repo_->get_session_by_id("bad-agent");
    ASSERT_FALSE(single);
    EXPECT_EQ(single.error().detail(), "Unknown chat agent 'Codex'");
}

TEST_F(SessionRepoTest, NullRequiredColumnAndWrongClassAreSqlErrors) {
    // A table without the NOT NULL constraints, as an old or damaged file could hold.
    exec("ALTER TABLE sessions RENAME TO sessions_strict");
    exec("CREATE TABLE sessions (id TEXT, name TEXT, title_source TEXT, project_directory TEXT, "
         "project_root_directory TEXT, project_hash TEXT, task_description TEXT, created_at INTEGER, "
         "updated_at INTEGER, video_analysis_prompt TEXT, chat_model TEXT, chat_agent TEXT, chat_access_mode TEXT, "
         "chat_reasoning_effort TEXT, chat_settings_revision INTEGER, chat_settings_reconciled INTEGER)");
    exec("INSERT INTO sessions VALUES (NULL, 'n', 'user', '/p', '/p', 'h', NULL, 1, 2, NULL, NULL, 'codex', NULL, "
         "NULL, 0, 1)");
    exec("INSERT INTO sessions VALUES ('s2', NULL, 'user', '/p', '/p', 'h', NULL, 1, 2, NULL, NULL, 'codex', NULL, "
         "NULL, 0, 1)");
    exec("INSERT INTO sessions VALUES ('s3', 'n', 'user', '/p', '/p', 'h', NULL, 'x', 2, NULL, NULL, 'codex', NULL, "
         "NULL, 0, 1)");
    exec("INSERT INTO sessions VALUES ('ok', 'n', 'user', '/p', '/p', 'h', NULL, 1, 2, NULL, NULL, 'codex', NULL, "
         "NULL, 0, 1)");
    platform::log::capture_start();
    auto all = *repo_->get_all_sessions();
    const std::string logged = platform::log::capture_take();
    ASSERT_EQ(all.size(), 1u);
    EXPECT_EQ(all[0].id, "ok");
    EXPECT_NE(logged.find("Failed to process session with id 'unknown_id': SQL error"), std::string::npos) << logged;
    EXPECT_NE(logged.find("with id 's2'"), std::string::npos);
    EXPECT_NE(logged.find("with id 's3'"), std::string::npos);
    EXPECT_EQ(repo_->get_session_by_id("s2").error().kind(), ErrorKind::SqlError);
}

TEST_F(SessionRepoTest, UpdateIsACompareAndSwapOnTheProjectDirectory) {
    ASSERT_TRUE(repo_->insert_session(make_session("s1"), std::nullopt, true));
    auto rec = make_session("s1", 500, 900);
    rec.name = "Renamed";
    rec.title_source = SessionTitleSource::User;
    rec.project_directory = "/q";
    rec.project_hash = "hq";
    rec.video_analysis_prompt = "watch";
    rec.task_description = "not written";
    ASSERT_TRUE(repo_->update_session_record(rec, "/p", false));
    auto got = *repo_->require_session("s1");
    EXPECT_EQ(got.name, "Name");
    EXPECT_EQ(got.title_source, SessionTitleSource::Placeholder);
    EXPECT_EQ(got.project_directory, "/q");
    EXPECT_EQ(got.project_hash, "hq");
    EXPECT_EQ(got.project_root_directory, "/p");
    EXPECT_EQ(got.video_analysis_prompt, "watch");
    EXPECT_EQ(got.task_description, "task");
    EXPECT_EQ(got.updated_at, 1001);

    rec.updated_at = 5000;
    ASSERT_TRUE(repo_->update_session_record(rec, "/q", true));
    got = *repo_->require_session("s1");
    EXPECT_EQ(got.name, "Renamed");
    EXPECT_EQ(got.title_source, SessionTitleSource::User);
    EXPECT_EQ(got.updated_at, 5000);

    rec.project_directory = "/r";
    auto stale = repo_->update_session_record(rec, "/p", true);
    ASSERT_FALSE(stale);
    EXPECT_EQ(stale.error().kind(), ErrorKind::Conflict);
    EXPECT_EQ(stale.error().to_string(), "Conflict: Session 's1' changed before it could be saved");
    EXPECT_EQ(repo_->require_session("s1")->project_directory, "/q");
    auto gone = make_session("gone");
    EXPECT_EQ(repo_->update_session_record(gone, "/p", true).error().kind(), ErrorKind::Conflict);
}

TEST_F(SessionRepoTest, ChatSettingsInitialiseUpdateAndReconcile) {
    ASSERT_TRUE(repo_->insert_session(make_session("s1"), std::nullopt, false));
    exec("UPDATE sessions SET chat_model = 'old' WHERE id = 's1'");
    auto init = *repo_->initialize_chat_settings_if_missing("s1", {"m", "high"});
    EXPECT_TRUE(init.applied);
    EXPECT_EQ(init.session.chat_settings.model, "m");
    EXPECT_EQ(init.session.chat_settings.reasoning_effort, "high");
    EXPECT_EQ(init.session.chat_settings.revision, 4);
    EXPECT_FALSE(*repo_->chat_settings_need_reconciliation("s1"));
    auto again = *repo_->initialize_chat_settings_if_missing("s1", {"x", "y"});
    EXPECT_FALSE(again.applied);
    EXPECT_EQ(again.session.chat_settings.model, "m");
    EXPECT_EQ(repo_->initialize_chat_settings_if_missing("nope", {"x", "y"}).error().kind(),
              ErrorKind::NotFoundError);

    // The revision check: a stale revision changes nothing.
    EXPECT_EQ(*repo_->update_chat_settings("s1", 3, std::string("z"), std::nullopt, std::nullopt, 2000), 0u);
    EXPECT_EQ(*repo_->update_chat_settings("s1", 4, std::nullopt, std::string("low"), ChatAccessMode::ReadOnly, 2000),
              1u);
    auto got = *repo_->require_session("s1");
    EXPECT_EQ(got.chat_settings.model, "m");
    EXPECT_EQ(got.chat_settings.reasoning_effort, "low");
    EXPECT_EQ(got.chat_settings.access_mode, "read-only");
    EXPECT_EQ(got.chat_settings.revision, 5);
    EXPECT_EQ(got.updated_at, 2000);
    EXPECT_EQ(*repo_->latest_chat_access_mode(ChatAgent::Claude), ChatAccessMode::ReadOnly);
    EXPECT_EQ(*repo_->latest_chat_access_mode(ChatAgent::Codex), std::nullopt);

    // Reconcile only touches sessions waiting for it.
    EXPECT_EQ(*repo_->reconcile_chat_settings("s1", "a", "b"), 0u);
    exec("UPDATE sessions SET chat_settings_reconciled = 0");
    EXPECT_EQ(*repo_->reconcile_chat_settings("s1", "m", "low"), 1u);
    EXPECT_EQ(repo_->require_session("s1")->chat_settings.revision, 5);
    exec("UPDATE sessions SET chat_settings_reconciled = 0");
    EXPECT_EQ(*repo_->reconcile_chat_settings("s1", "m2", "low"), 1u);
    EXPECT_EQ(repo_->require_session("s1")->chat_settings.revision, 6);
    exec("UPDATE sessions SET chat_settings_reconciled = 7");
    EXPECT_FALSE(*repo_->chat_settings_need_reconciliation("s1"));
}

TEST_F(SessionRepoTest, PagesNeitherRepeatNorSkipSessionsWithEqualTimes) {
    for (int i = 0; i < 7; ++i) {
        ASSERT_TRUE(repo_->insert_session(make_session("s" + std::to_string(i), 100 + i % 2, 1000), std::nullopt, true));
    }
    ASSERT_TRUE(repo_->insert_session(make_session("other", 1, 1), std::nullopt, true));
    exec("UPDATE sessions SET project_hash = 'elsewhere' WHERE id = 'other'");
    std::vector<std::string> seen;
    for (int offset = 0; offset < 7; offset += 3) {
        auto page = *repo_->get_sessions_by_project_hash_paginated("hash", 3, offset);
        EXPECT_EQ(page.total, 7);
        for (const auto& s : page.sessions) seen.push_back(s.id);
    }
    EXPECT_EQ(seen, (std::vector<std::string>{"s1", "s3", "s5", "s0", "s2", "s4", "s6"}));
    auto recent = *repo_->get_recent_sessions_paginated(2, 0);
    EXPECT_EQ(recent.total, 8);
    ASSERT_EQ(recent.sessions.size(), 2u);
    EXPECT_EQ(recent.sessions[0].id, "s1");
    EXPECT_EQ(repo_->get_sessions_by_project_hash("elsewhere")->size(), 1u);
}

} // namespace
} // namespace tovalo::db_utils::testing
