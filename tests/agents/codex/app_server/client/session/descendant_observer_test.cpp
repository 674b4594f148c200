// Child thread announcements linked to app sessions in a real database: the
// observer started through the client, and each announcement's outcome.
#include "agents/codex/app_server/client/fake_client_fixture.hpp"
#include "agents/codex/app_server/client/session/descendant_observer.hpp"
#include "agents/codex/auth/history_source_registry_lock.hpp"
#include "agents/codex/history/restart_source_locks.hpp"
#include "db_utils/migration_system/schema.hpp"
#include "db_utils/migration_utils/transaction.hpp"
#include "platform/sql/sql.hpp"

namespace tovalo::agents::codex::app_server::client::session::descendant_sources {
namespace {

using namespace testing_support;

// Links announced child threads to app sessions in a database file and reads the resulting rows
// back. Most tests call the linking function directly through `link`; the last one takes the whole
// path, from a notification of the fake app-server through the client's observer to the tracker
// that counts and records failures. All of them rest on the seeded link between thread 'parent'
// and session 'base', because a child can be linked only after its parent.
constexpr std::string_view kProfile = "11111111-1111-4111-8111-111111111111";

class ChildLinks : public FakeClientTest {
protected:
    // The base part runs first, as it puts the fake binaries in place. A fatal failure in here
    // keeps the test body from running.
    void SetUp() override {
        FakeClientTest::SetUp();
        const auto path = dir_.path() / "appdata.db";
        ASSERT_TRUE(platform::sql::create_database_file(path));
        auto pool = platform::sql::Pool::connect(path, platform::sql::app_pool_options());
        ASSERT_TRUE(pool) << pool.error().to_string();
        pool_ = *pool;
        ASSERT_TRUE(db_utils::migration_utils::execute_script_in_transaction(
            *pool_, db_utils::migration_system::kConsolidatedSchema));
        // The session and the profile go in before the link row that names both.
        exec("INSERT INTO sessions (id, name, project_directory, project_root_directory, project_hash, created_at, "
             "updated_at) VALUES ('base', 'n', '/p', '/p', 'h', 1, 1)");
        exec("INSERT INTO codex_profiles (profile_id, status, created_at, updated_at) VALUES ($1, 'authenticated', 1, 1)",
             {kProfile});
        // The parent thread is linked to the base session.
        exec("INSERT INTO codex_session_links (app_session_id, base_session_id, profile_id, codex_thread_id, "
             "rollout_path, status, created_at, updated_at) VALUES ('base', 'base', $1, 'parent', '/r/p.jsonl', "
             "'available', 1, 1)",
             {kProfile});
    }

    // The assertion leaves just this helper: the caller goes on with its next statement, although
    // the test is already marked as failed.
    void exec(std::string_view sql, const platform::sql::Params& params = {}) {
        auto r = pool_->execute(sql, params);
        ASSERT_TRUE(r) << sql << ": " << r.error().to_string();
    }

    // Success and refusal both become text, so one table can hold either. "(linked)" means that
    // the call succeeded, not that a row was written: an announcement without a parent gives it
    // too.
    std::string link(ThreadStarted started) {
        auto done = on_caller(link_announced_child(*caller_, pool_, std::string(kProfile), std::move(started)));
        return done ? std::string("(linked)") : done.error().to_string();
    }

    // Leaves out the seeded base row and sorts the rest, so the result can be compared whole. A
    // cell without text shows as "?", and a failed query is reported here and then reads as no
    // rows.
    std::vector<std::vector<std::string>> child_rows() {
        auto rows = pool_->query(
            "SELECT app_session_id, base_session_id, profile_id, codex_thread_id, rollout_path, status "
            "FROM codex_session_links WHERE app_session_id != 'base' ORDER BY app_session_id");
        EXPECT_TRUE(rows);
        std::vector<std::vector<std::string>> out;
        for (const auto& row : rows ? *rows : std::vector<platform::sql::Row>{}) {
            std::vector<std::string> cells;
            for (auto name : {"app_session_id", "base_session_id", "profile_id", "codex_thread_id", "rollout_path", "status"}) {
                cells.push_back(row.text(name).value_or("?"));
            }
            out.push_back(cells);
        }
        return out;
    }

    std::shared_ptr<platform::sql::Pool> pool_;
};

TEST_F(ChildLinks, EachAnnouncementIsLinkedOrRefusedWithItsReason) {
    struct Case {
        std::string name;
        ThreadStarted started;
        std::string expected;
    };
    // The order matters, as all cases share one database: "first" writes the row that "again"
    // finds unchanged and that "other path" may not move to another file. The blanks around " c ",
    // " parent " and " /r/c.jsonl " are trimmed before the checks, while the path "r/c.jsonl" is
    // refused for being relative.
    const std::vector<Case> cases{
        {"no parent", {"lonely", std::nullopt, "/r/l.jsonl"}, "(linked)"},
        {"relative path", {"c", "parent", "r/c.jsonl"}, "Validation error: Codex announced a child session without a valid exact path"},
        {"blank child", {"  ", "parent", "/r/c.jsonl"}, "Validation error: Codex announced a child session without a valid exact path"},
        {"unlinked parent", {"c", "stranger", "/r/c.jsonl"},
         "Validation error: Codex announced child 'c' before parent 'stranger' was linked"},
        {"first", {" c ", " parent ", " /r/c.jsonl "}, "(linked)"},
        {"again", {"c", "parent", "/r/c.jsonl"}, "(linked)"},
        {"other path", {"c", "parent", "/r/other.jsonl"},
         "Validation error: Refusing to remap app session 'base::skills-agent::c' to a different Codex JSONL"},
    };
    for (const auto& c : cases) EXPECT_EQ(link(c.started), c.expected) << c.name;
    // A single row shows that the parentless thread, the refusals and the repeat added nothing,
    // and that the refused remapping left the path alone.
    EXPECT_EQ(child_rows(), (std::vector<std::vector<std::string>>{
                                {"base::skills-agent::c", "base", std::string(kProfile), "c", "/r/c.jsonl", "available"}}));
}

TEST_F(ChildLinks, TheLinkWaitsForTheRegistryAndTheChildSessionLocks) {
    using Hold = std::function<std::shared_ptr<void>()>;
    // The two guards have different types; `shared_ptr<void>` hides that and still destroys the
    // right one when it is reset.
    const std::vector<std::pair<std::string, Hold>> locks{
        {"registry",
         [&] { return std::make_shared<platform::async::AsyncMutexGuard>(on_caller(auth::lock_codex_history_source_registry())); }},
        {"child session",
         [&] {
             // The lock goes by the app session id that the link will get, built from the base
             // session and the child, not by the bare thread id "c".
             return std::make_shared<history::RestartHistorySourceGuard>(
                 on_caller(history::lock_restart_history_source_mutation_for_session("base::skills-agent::c")));
         }},
    };
    for (const auto& [name, hold] : locks) {
        // The first round leaves a linked child behind, which would break the check for no rows in
        // the second.
        exec("DELETE FROM codex_session_links WHERE app_session_id != 'base'");
        auto held = hold();
        // Taken once the lock is held and before the link starts, so that a rise in the count
        // comes from the linking task.
        const auto parked_before = tovalo::testing::parked_now();
        auto linking = testing::start(*caller_, link_announced_child(*caller_, pool_, std::string(kProfile),
                                                                     ThreadStarted{"c", "parent", "/r/c.jsonl"}));
        // Without this wait the next two checks could pass merely because the task had not yet
        // reached the lock.
        ASSERT_TRUE(tovalo::testing::parked_on_locks(parked_before)) << name;
        EXPECT_FALSE(linking.done()) << name;
        EXPECT_TRUE(child_rows().empty()) << name;
        // Gives up the lock, after which the parked task can finish and write its row.
        held.reset();
        ASSERT_TRUE(linking.wait()) << name;
        EXPECT_TRUE(linking.take()) << name;
        EXPECT_EQ(child_rows().size(), 1u) << name;
    }
}

TEST_F(ChildLinks, AStaleLinkOfTheSameChildBecomesAvailableAgain) {
    exec("INSERT INTO codex_session_links (app_session_id, base_session_id, profile_id, codex_thread_id, rollout_path, "
         "status, created_at, updated_at) VALUES ('base::skills-agent::c', 'base', $1, 'c', '/r/c.jsonl', "
         "'unavailable', 1, 1)",
         {kProfile});
    EXPECT_EQ(link({"c", "parent", "/r/c.jsonl"}), "(linked)");
    auto row = pool_->query_one("SELECT status, created_at, updated_at FROM codex_session_links "
                                "WHERE app_session_id = 'base::skills-agent::c'");
    ASSERT_TRUE(row);
    EXPECT_EQ(row->text("status").value_or(""), "available");
    // The row is revived in place: its creation time stays at the seeded 1 while the update time
    // is renewed. The bound below also rules out a current Unix time counted in seconds.
    EXPECT_EQ(row->i64("created_at").value_or(0), 1);
    EXPECT_GT(row->i64("updated_at").value_or(0), 1'000'000'000'000);
}

TEST_F(ChildLinks, TheObserverStartsOncePerClientAndAFailureRefusesLaterSends) {
    auto notify = [](std::string child, std::string parent, std::string path) {
        return json{{"notify", "thread/started"},
                    {"params", {{"thread", {{"id", child}, {"parentThreadId", parent}, {"path", path}}}}}};
    };
    // The scenario also holds the answer to "initialize", so it is written before the client
    // starts. In both rules the notification precedes the reply, so the child is announced before
    // the request is answered.
    scenario(json::array({rule("announce/good", json::array({notify("kid", "parent", "/r/kid.jsonl"),
                                                             {{"reply", json::object()}}})),
                          rule("announce/orphan", json::array({notify("orphan", "nobody", "/r/o.jsonl"),
                                                               {{"reply", json::object()}}}))}));
    // The child's link names the client's own storage profile.
    exec("INSERT INTO codex_profiles (profile_id, status, created_at, updated_at) VALUES ($1, 'authenticated', 1, 1)",
         {layout_.runtime.storage_profile_id});
    auto client = start_client();
    ASSERT_TRUE(client);
    client->ensure_descendant_source_observer(pool_);
    // Repeated on purpose: the second call has to leave the running observer and its queue as they
    // are.
    client->ensure_descendant_source_observer(pool_);
    auto& tracker = *client->shared().publishers.descendant_tracker;

    ASSERT_TRUE(on_actor_runtime(client->request("announce/good", json::object())));
    // The reply says nothing about the database write, which runs on its own. The row and the
    // in-flight count are separate signs of its end, so both are awaited.
    ASSERT_TRUE(testing::eventually([&] { return child_rows().size() == 1 && tracker.in_flight() == 0; }))
        << tracker.in_flight() << " " << (tracker.failure() ? tracker.failure()->to_string() : "");
    EXPECT_FALSE(tracker.failure()) << "a second start must not find the receiver gone";
    EXPECT_EQ(child_rows()[0][0], "base::skills-agent::kid");
    // The parent's link was seeded under `kProfile`, yet the child's row takes the profile of the
    // client that heard the announcement.
    EXPECT_EQ(child_rows()[0][2], layout_.runtime.storage_profile_id);

    ASSERT_TRUE(on_actor_runtime(client->request("announce/orphan", json::object())));
    ASSERT_TRUE(testing::eventually([&] { return tracker.failure().has_value(); }));
    // Two prefixes, because the tracker keeps the text of the validation error as the detail of
    // its own application error.
    EXPECT_EQ(tracker.failure()->to_string(),
              "Application error: Validation error: Codex announced child 'orphan' before parent 'nobody' was linked");
}

} // namespace
} // namespace tovalo::agents::codex::app_server::client::session::descendant_sources
