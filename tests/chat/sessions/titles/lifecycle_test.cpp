// Provisional and generated session titles on a real database: Claude
// sessions ask the scripted Claude host, Codex sessions the scripted fake
// app-server through the program's registry. The generation runs detached on
// the shared runtime; the tests wait for its in-flight mark to go.
#include "chat/sessions/titles/lifecycle.hpp"

#include "agents/codex/app_server/client/fake_client_fixture.hpp"
#include "agents/codex/app_server/registry/client_lifecycle.hpp"
#include "agents/codex/auth/fixed_runtime_auth.hpp"
#include "chat/sessions/titles/generation.hpp"
#include "db_utils/error_log_repository.hpp"
#include "db_utils/migration_system/schema.hpp"
#include "db_utils/migration_utils/transaction.hpp"
#include "db_utils/session_repository.hpp"
#include "db_utils/settings_repository.hpp"
#include "platform/async/runtime.hpp"
#include "platform/log/log.hpp"
#include "platform/shell/app_handle.hpp"
#include "platform/sql/sql.hpp"
#include "support/async_runtime.hpp"
#include "support/fake_claude_runtime.hpp"
#include "support/recording_app_handle.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <string>
#include <vector>

namespace tovalo::chat::sessions::titles::lifecycle {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::json;

// The database, the repositories and the recorded events both fixtures use.
class TitleDatabase {
public:
    // Builds a fresh database with the full schema, registers the repositories on the app handle
    // and makes that handle the global one. The fixtures hold this as a member, so all of it is
    // done before their SetUp runs.
    explicit TitleDatabase(const std::filesystem::path& dir)
        : app(std::make_shared<tovalo::testing::RecordingAppHandle>(dir)) {
        const auto db = dir / "appdata.db";
        EXPECT_TRUE(platform::sql::create_database_file(db));
        pool = *platform::sql::Pool::connect(db, platform::sql::app_pool_options());
        EXPECT_TRUE(db_utils::migration_utils::execute_script_in_transaction(
            *pool, db_utils::migration_system::kConsolidatedSchema));
        // All three repositories share the pool that the helpers below query, so rows written by
        // the code under test can be read back directly.
        app->manage<db_utils::SessionRepository>(std::make_shared<db_utils::SessionRepository>(pool));
        app->manage<db_utils::SettingsRepository>(std::make_shared<db_utils::SettingsRepository>(pool));
        app->manage<db_utils::ErrorLogRepository>(std::make_shared<db_utils::ErrorLogRepository>(pool));
        // Clears a handle that an earlier test may have left before this one is installed.
        platform::shell::reset_global_app_handle_for_tests();
        EXPECT_TRUE(platform::shell::set_global_app_handle(app));
    }
    ~TitleDatabase() { platform::shell::reset_global_app_handle_for_tests(); }

    // The activity time starts at 1000, and the tests read it as a write counter: each title
    // change adds one, so 1001 means one title was stored and 1002 means two.
    void insert(const std::string& id, const std::string& agent, const std::string& name, const std::string& source) {
        EXPECT_TRUE(pool->execute("INSERT INTO sessions (id, name, title_source, project_directory, project_root_directory, "
                                  "project_hash, created_at, updated_at, chat_agent) "
                                  "VALUES ($1, $2, $3, '/p', '/p', 'h', 500, 1000, $4)",
                                  {id, name, source, agent}));
    }
    // name, title_source, updated_at
    std::tuple<std::string, std::string, std::int64_t> title_of(const std::string& id) {
        auto row = pool->query_one("SELECT name, title_source, updated_at FROM sessions WHERE id = $1", {id});
        EXPECT_TRUE(row);
        // A missing row is reported above and yields empty strings and zero, so the caller's
        // comparison fails instead of reading a row that is not there.
        if (!row) return {};
        return {*row->text("name"), *row->text("title_source"), *row->i64("updated_at")};
    }
    // Keeps just the session object of each event, in the order the events were emitted.
    std::vector<Json> updates() {
        std::vector<Json> out;
        for (const auto& e : app->emitted()) {
            if (e.event == "session-updated") out.push_back(Json::parse(e.payload_json)["session"]);
        }
        return out;
    }
    // Ordered by id so that rows come back in the order they were written. A null context reads as
    // an empty string and null metadata as JSON null.
    std::vector<std::tuple<std::string, std::string, Json>> error_rows() {
        std::vector<std::tuple<std::string, std::string, Json>> out;
        auto rows = pool->query("SELECT context, message, metadata FROM error_logs ORDER BY id");
        EXPECT_TRUE(rows);
        for (const auto& row : *rows) {
            out.emplace_back(row.optional_text("context")->value_or(""), *row.text("message"),
                             Json::parse(row.optional_text("metadata")->value_or("null")));
        }
        return out;
    }
    // Waits for the scheduling step alone. The provisional title is stored when this returns, but
    // the generated one may still be on its way; use ended to wait for that.
    void schedule(std::string id, std::string message) {
        tovalo::testing::run(*rt, schedule_session_title_generation(app, std::move(id), std::move(message)));
    }
    // Takes the base id, without a "::" suffix, because the mark is kept per base session.
    static bool ended(const std::string& base) {
        return tovalo::testing::eventually([&] { return !title_generation_in_flight(base); });
    }

    std::shared_ptr<tovalo::testing::RecordingAppHandle> app;
    std::shared_ptr<platform::sql::Pool> pool;
    // Declared last, so it is destroyed first, while the pool and the app handle that its tasks
    // use still exist.
    std::unique_ptr<platform::async::Runtime> rt = tovalo::testing::make_runtime();
};

// With nothing after it, this prefix counts every warning of the module; a zero count therefore
// means that the module stayed quiet.
constexpr std::string_view kLifecycleWarning = "WARN app::chat::sessions::titles::lifecycle: ";
constexpr std::string_view kLunaWarning = "WARN app::agents::codex::session_title: ";

// Steps one character past each hit, so overlapping matches count too: "aa" is found twice in
// "aaa".
std::size_t count_warnings(const std::string& log, std::string_view text) {
    std::size_t n = 0;
    for (auto at = log.find(text); at != std::string::npos; at = log.find(text, at + 1)) ++n;
    return n;
}

class SessionTitleLifecycle : public ::testing::Test {
protected:
    void SetUp() override { platform::log::capture_start(); }
    void TearDown() override {
        (void)platform::log::capture_take();
        // The runtime stops before the members are destroyed, so a detached generation cannot
        // outlive the database or the fake host.
        db.rt->shutdown();
    }
    // One rule for the method "title" answers each such request with the given actions, so a
    // second generation would get an answer too and show up in title_requests.
    void answer_titles(Json actions) {
        fake.host_scenario(Json{{"rules", Json::array({{{"match", {{"method", "title"}}}, {"actions", std::move(actions)}}})}});
    }
    std::vector<Json> title_requests() {
        std::vector<Json> out;
        for (const auto& r : fake.host_records()) {
            if (r.value("kind", "") != "request") continue;
            // The host records the raw line as a string, so it needs a second parse. Parsing
            // without exceptions turns a malformed line into a discarded value, which the object
            // check then skips.
            auto message = Json::parse(r["line"].get<std::string>(), nullptr, false);
            if (message.is_object() && message.value("method", "") == "title") out.push_back(message);
        }
        return out;
    }

    // The order matters: the database lives in this folder, and the fake host is set up from the
    // directories of the app handle in db.
    tovalo::testing::TempDir dir_;
    TitleDatabase db{dir_.path()};
    tovalo::testing::FakeClaudeRuntime fake{db.app->directories().resources, dir_.path() / "fake"};
};

TEST_F(SessionTitleLifecycle, ABlankFirstMessageOrATitleTheUserChoseChangesNothingAndStartsNoGeneration) {
    db.insert("blank", "claude", "Fresh chat", "placeholder");
    db.insert("named", "claude", "Fresh chat", "user");
    db.schedule("blank", " \n\t ");
    // The message is usable here, so only the "user" source stops the title from changing.
    db.schedule("named", "please fix the failing login test");
    // The time is still 1000, so not even a provisional title was written.
    EXPECT_EQ(db.title_of("blank"), std::make_tuple(std::string("Fresh chat"), std::string("placeholder"), 1000));
    EXPECT_EQ(db.title_of("named"), std::make_tuple(std::string("Fresh chat"), std::string("user"), 1000));
    EXPECT_FALSE(title_generation_in_flight("blank"));
    EXPECT_FALSE(title_generation_in_flight("named"));
    EXPECT_TRUE(db.updates().empty());
    EXPECT_TRUE(fake.host_records().empty());
}

TEST_F(SessionTitleLifecycle, AClaudeTitleReplacesTheProvisionalOneOnceForTwoQuickSends) {
    // The delay keeps the first generation in flight while the second message is scheduled; an
    // instant answer could end it before then and leave the overlap untested.
    answer_titles(Json::array({{{"answer", {{"result", {{"text", "Title: Fix flaky tests."}}}}}, {"delay_ms", 300}}}));
    db.insert("s1", "claude", "Untitled Session", "placeholder");
    // The scoped id works on the base session: the row, the in-flight mark and the events all
    // belong to "s1".
    db.schedule("s1::skills-agent", "  please fix the failing login test in CI");
    db.schedule("s1", "a second message while the first generation runs");
    ASSERT_TRUE(TitleDatabase::ended("s1"));

    // Two writes took the time from 1000 to 1002, the provisional title and then the generated
    // one. The second message wrote nothing. Cleaning removed the "Title:" label and the full
    // stop.
    EXPECT_EQ(db.title_of("s1"), std::make_tuple(std::string("Fix flaky tests"), std::string("generated"), 1002));
    const auto updates = db.updates();
    ASSERT_EQ(updates.size(), 2u);
    EXPECT_EQ(updates[0]["name"], "please fix the failing");
    EXPECT_EQ(updates[0]["titleSource"], "placeholder");
    EXPECT_EQ(updates[1]["name"], "Fix flaky tests");
    EXPECT_EQ(updates[1]["titleSource"], "generated");
    const auto requests = title_requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0]["cwd"], "/p");
    // The prompt holds the whole first message, trimmed, and not the four words that became the
    // provisional title.
    EXPECT_EQ(requests[0]["prompt"], generation::title_prompt("please fix the failing login test in CI"));
    EXPECT_TRUE(db.error_rows().empty());

    // A later message finds the generated title: nothing changes.
    db.schedule("s1", "another topic entirely");
    // Checked without waiting, since a declined generation never sets the mark.
    EXPECT_FALSE(title_generation_in_flight("s1"));
    EXPECT_EQ(std::get<0>(db.title_of("s1")), "Fix flaky tests");
}

TEST_F(SessionTitleLifecycle, ARenameDuringGenerationWinsSilently) {
    // The long delay leaves time for the rename below to land before the answer arrives.
    answer_titles(Json::array({{{"answer", {{"result", {{"text", "Generated name"}}}}}, {"delay_ms", 800}}}));
    db.insert("s2", "claude", "Fresh chat", "placeholder");
    db.schedule("s2", "rename me please");
    // Renames by plain SQL, so no event comes from it. The single update counted below is the
    // provisional title, which shows that the late answer was neither stored nor announced.
    ASSERT_TRUE(db.pool->execute("UPDATE sessions SET name = 'Mine', title_source = 'user' WHERE id = 's2'"));
    ASSERT_TRUE(TitleDatabase::ended("s2"));
    EXPECT_EQ(std::get<0>(db.title_of("s2")), "Mine");
    EXPECT_EQ(db.updates().size(), 1u);
    EXPECT_EQ(count_warnings(platform::log::capture_peek(), kLifecycleWarning), 0u);
    EXPECT_TRUE(db.error_rows().empty());
}

TEST_F(SessionTitleLifecycle, AClaudeAnswerWithoutTextKeepsTheProvisionalTitleAndIsRecorded) {
    // The answer is well formed but has its title under the wrong member, so the request succeeds
    // and reading the result fails.
    answer_titles(Json::array({{{"answer", {{"result", {{"title", "Not the text member"}}}}}}}));
    db.insert("s3", "claude", "Fresh chat", "placeholder");
    db.schedule("s3", "summarise the release notes");
    ASSERT_TRUE(TitleDatabase::ended("s3"));
    // The time stopped at 1001: the provisional title was written and nothing after it.
    EXPECT_EQ(db.title_of("s3"), std::make_tuple(std::string("summarise the release notes"), std::string("placeholder"), 1001));
    const std::string log = platform::log::capture_peek();
    EXPECT_EQ(count_warnings(log, "Session title generation failed for session 's3'; keeping provisional title: "
                                  "Invalid response: Claude returned an unusable session title"),
              1u)
        << log;
    // Waited for separately, because the in-flight mark may go before the error row is written.
    ASSERT_TRUE(tovalo::testing::eventually([&] { return db.error_rows().size() == 1; }));
    const auto [context, message, metadata] = db.error_rows()[0];
    EXPECT_EQ(context, "session_title_generation");
    EXPECT_EQ(message, "Invalid response: Claude returned an unusable session title");
    EXPECT_EQ(metadata["sessionId"], "s3");
    EXPECT_EQ(metadata["keptProvisionalTitle"], true);
}

// ---- Codex sessions ----

using namespace agents::codex::app_server::testing_support;
using agents::codex::auth::owned_runtime::AppOwnedCodexRuntime;

// The program's registry, whose start fails as scripted, then hands out the test's client.
class TitleRegistry final : public agents::codex::app_server::registry::client_lifecycle::AppCodexAppServerRegistry {
public:
    // Each failing start uses up one failure. With failures_left at 2, two calls return a network
    // error and the third hands out the client; later calls get that same client.
    platform::async::Task<Result<std::shared_ptr<agents::codex::app_server::CodexAppServerClient>>> spawn_app_server(
        AppOwnedCodexRuntime, bool) override {
        if (failures_left > 0) {
            --failures_left;
            co_return Err(AppError::network_error("the network is down"));
        }
        co_return client;
    }
    // Has to be set before a generation starts, or a successful start would hand out a null
    // client.
    std::shared_ptr<agents::codex::app_server::CodexAppServerClient> client;
    // Atomic because the test thread sets it while the runtime's threads read and lower it.
    std::atomic<int> failures_left{0};
};

json title_notify(std::string method, json params) {
    return {{"notify", std::move(method)}, {"params", std::move(params)}};
}

class CodexSessionTitle : public FakeClientTest {
protected:
    void SetUp() override {
        FakeClientTest::SetUp();
        // The manual clock replaces the global one before anything is scheduled, so the waits
        // between attempts follow it and not real time.
        platform::async::Runtime::set_global_clock_for_tests(global_clock);
        platform::log::capture_start();
    }
    void TearDown() override {
        (void)platform::log::capture_take();
        // Gives later tests in the same process the real clock back.
        platform::async::Runtime::set_global_clock_for_tests(nullptr);
        db.rt->shutdown();
        FakeClientTest::TearDown();
    }
    // Each turn answers `reply` as the model's text.
    void start_with_reply(const std::string& reply) {
        // The thread and turn replies hand out "t1" and "u1", and the notifications repeat them so
        // that the client can match the text to its turn. The whole reply comes as one delta,
        // before the turn completes.
        scenario(json::array({
            rule("thread/start", {{{"reply", {{"thread", {{"id", "t1"}}}}}}}),
            rule("turn/start", {{{"reply", {{"turn", {{"id", "u1"}, {"status", "inProgress"}}}}}},
                                title_notify("item/agentMessage/delta",
                                             {{"threadId", "t1"}, {"turnId", "u1"}, {"itemId", "m"}, {"delta", reply}}),
                                title_notify("turn/completed", {{"threadId", "t1"}, {"turn", {{"id", "u1"}, {"status", "completed"}}}})}),
            rule("thread/unload", {{{"reply", json::object()}}}),
        }));
        registry->set_runtime_for_tests(*rt_);
        // Started after the scenario is in place, so the server has its rules before the first
        // request.
        registry->client = start_client();
        ASSERT_TRUE(registry->client);
        // Registered under the base type, because that is the type the program looks up;
        // registering it as TitleRegistry would leave it unfound.
        db.app->manage<agents::codex::app_server::registry::CodexAppServerRegistry>(registry);
        db.app->manage<agents::codex::auth::CodexAuthService>(std::make_shared<agents::codex::auth::testing::FixedRuntimeAuth>(layout_.runtime));
    }
    // Generates with the shared runtime's clock moving, and answers how far it moved.
    std::chrono::steady_clock::duration generate(const std::string& id, const std::string& message) {
        const auto before = global_clock->monotonic_now();
        // The manual clock does not move by itself. The pusher advances it while ended polls, so
        // retry waits of seconds pass quickly; without it they would not end.
        ClockPusher pusher(global_clock, 20ms);
        db.schedule(id, message);
        EXPECT_TRUE(TitleDatabase::ended(id));
        return global_clock->monotonic_now() - before;
    }
    int turn_starts() {
        int n = 0;
        for (const json& r : records()) {
            // The object check comes before value(), which throws when called on anything but an
            // object.
            if (r["kind"] == "received" && r["message"].is_object() && r["message"].value("method", "") == "turn/start") ++n;
        }
        return n;
    }

    TitleDatabase db{dir_.path()};
    std::shared_ptr<platform::async::ManualClock> global_clock = std::make_shared<platform::async::ManualClock>();
    std::shared_ptr<TitleRegistry> registry = std::make_shared<TitleRegistry>();
};

TEST_F(CodexSessionTitle, TheCleanedReplyOfLunaBecomesTheGeneratedTitle) {
    start_with_reply("Title: Fix flaky tests.");
    db.insert("c1", "codex", "Fresh chat", "placeholder");
    generate("c1", "make the flaky tests pass");
    // Reached 1002 by the same two writes as a Claude session: provisional, then generated.
    EXPECT_EQ(db.title_of("c1"), std::make_tuple(std::string("Fix flaky tests"), std::string("generated"), 1002));
    ASSERT_EQ(db.updates().size(), 2u);
    EXPECT_EQ(db.updates()[1]["name"], "Fix flaky tests");
    // Returns the messages up to the thread start, so the loop has to pick that one out before
    // reading its model.
    auto turn = received_until([](const json& m) { return m.value("method", "") == "thread/start"; });
    bool saw_model = false;
    for (const json& m : turn) {
        if (m.value("method", "") == "thread/start") saw_model = m["params"]["model"] == "gpt-5.6-luna";
    }
    EXPECT_TRUE(saw_model);
    const std::string log = platform::log::capture_peek();
    EXPECT_EQ(count_warnings(log, kLifecycleWarning), 0u) << log;
    EXPECT_EQ(count_warnings(log, kLunaWarning), 0u) << log;
}

TEST_F(CodexSessionTitle, ANetworkErrorIsRetriedAfterTwoThenEightSeconds) {
    start_with_reply("Release checklist");
    // Two failed starts use up both waits, and the third attempt gets the client.
    registry->failures_left = 2;
    db.insert("c2", "codex", "Fresh chat", "placeholder");
    const auto moved = generate("c2", "write the release checklist");
    EXPECT_EQ(std::get<0>(db.title_of("c2")), "Release checklist");
    // The waits add up to 2 + 8 = 10 seconds on the manual clock. The clock moves in steps and
    // other work takes time too, so only the lower bound is exact.
    EXPECT_GE(moved, 10s);
    const std::string log = platform::log::capture_peek();
    EXPECT_EQ(count_warnings(log, "Luna session title attempt 1 failed for session 'c2'; retrying in 2 seconds:"), 1u) << log;
    EXPECT_EQ(count_warnings(log, "Luna session title attempt 2 failed for session 'c2'; retrying in 8 seconds:"), 1u) << log;
    // One warning per failed attempt and none for the third. As the retries succeeded in the end,
    // the lifecycle neither warns nor records an error.
    EXPECT_EQ(count_warnings(log, kLunaWarning), 2u);
    EXPECT_EQ(count_warnings(log, kLifecycleWarning), 0u);
    EXPECT_TRUE(db.error_rows().empty());
}

TEST_F(CodexSessionTitle, AnUnusableReplyIsNotRetriedAndKeepsTheProvisionalTitle) {
    // Nothing but asterisks, quotes and blanks, so cleaning leaves no title at all.
    start_with_reply("** \"\" **");
    db.insert("c3", "codex", "Fresh chat", "placeholder");
    generate("c3", "tidy the build scripts");
    EXPECT_EQ(db.title_of("c3"), std::make_tuple(std::string("tidy the build scripts"), std::string("placeholder"), 1001));
    // A single turn shows that an unusable answer ends the generation, unlike the network errors
    // above. This is why the retry module logs nothing and the lifecycle logs once.
    EXPECT_EQ(turn_starts(), 1);
    const std::string log = platform::log::capture_peek();
    EXPECT_EQ(count_warnings(log, kLifecycleWarning), 1u) << log;
    EXPECT_EQ(count_warnings(log, kLunaWarning), 0u) << log;
    EXPECT_EQ(count_warnings(log, "Session title generation failed for session 'c3'; keeping provisional title: "
                                  "Invalid response: Luna returned an unusable session title"),
              1u);
    ASSERT_TRUE(tovalo::testing::eventually([&] { return db.error_rows().size() == 1; }));
    const auto [context, message, metadata] = db.error_rows()[0];
    EXPECT_EQ(context, "session_title_generation");
    EXPECT_EQ(metadata["sessionId"], "c3");
    EXPECT_EQ(metadata["keptProvisionalTitle"], true);
}

} // namespace
} // namespace tovalo::chat::sessions::titles::lifecycle
