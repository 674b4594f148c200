// The stored snapshot of a session: the shared load with its conditional
// delete, and publishing a run's report, on a real database file.
#include "chat/context_usage/context_usage.hpp"
#include "chat/context_usage/store.hpp"

#include "platform/async/runtime.hpp"
#include "platform/log/log.hpp"
#include "support/db_test.hpp"
#include "support/fake_shell.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <tuple>

namespace tovalo::chat::context_usage {
namespace {

using namespace std::chrono_literals;

// Loaded and written again, this must give the same text, so key order and spacing matter.
constexpr const char* kStored =
    R"({"agent":"codex","model":"m","usedTokens":1,"windowTokens":2,"rows":[],"groups":[],"measuredAt":3})";
// A complete snapshot with one key too many. The decoder refuses unknown keys, and its message
// names `x`, which the log test looks for.
constexpr const char* kUndecodable =
    R"({"agent":"codex","model":"m","usedTokens":1,"windowTokens":2,"rows":[],"groups":[],"measuredAt":3,"x":1})";

// Drives a task to its end on the global runtime while the test thread waits. The hang guard
// limits the wait, and running out of time throws, so a stuck task becomes a failed test and not a
// stuck test program.
template <class T>
T run(platform::async::Task<T> task) {
    auto r = platform::async::block_on(platform::async::Runtime::global(), std::move(task), tovalo::testing::kHangGuard);
    if (!r) throw std::runtime_error("the task did not finish in 5 s");
    return std::move(*r);
}

// A successful load that found no snapshot.
void expect_none(const Result<std::optional<ChatContextUsage>>& loaded) {
    // ASSERT leaves just this helper, not the calling test, but that is enough to keep the next
    // line from reading a failed result.
    ASSERT_TRUE(loaded) << loaded.error().to_string();
    EXPECT_FALSE(*loaded);
}

// Calls the store's functions directly, without the dispatcher, with the pool managed by a fake
// shell that also records the emitted events.
class ContextUsageStoreTest : public tovalo::testing::DbTest {
protected:
    void SetUp() override {
        DbTest::SetUp();
        shell = tovalo::testing::FakeShell::create(dir_.path());
        shell->manage<platform::sql::Pool>(pool_);
        // The only session row: `s2` and `ghost` below have none, and the publish test relies on
        // that for its failing write.
        insert_session_row("s1");
    }
    void TearDown() override {
        // The hook, the log filter and the capture all outlive a fixture, so each is put back here
        // for the next test. The hook must go in any case, since one test's lambda captures
        // `this`.
        store::set_before_delete_hook_for_tests({});
        platform::log::set_filter(platform::log::kDefaultFilter);
        platform::log::capture_take();
    }
    void store_text(std::string_view id, std::string_view text) {
        exec("INSERT OR REPLACE INTO chat_context_usage VALUES (?, ?, 3)", {id, text});
    }
    // The outer check is whether the query worked, the inner one whether it found a row. A failed
    // query also returns nullopt, but it marks the test as failed first, so it cannot pass for a
    // missing row.
    std::optional<std::string> stored(std::string_view id) {
        auto row = pool_->query_optional("SELECT snapshot_json FROM chat_context_usage WHERE app_session_id = ?", {id});
        EXPECT_TRUE(row);
        return row && *row ? std::optional((*row)->text("snapshot_json").value()) : std::nullopt;
    }

    std::shared_ptr<tovalo::testing::FakeShell> shell;
};

TEST(ContextUsageMeasuredSessions, OnlyBaseSessions) {
    // The suffix counts only as a whole segment: `::skills-agent` must end the id or be followed
    // by another `::`. With `x` directly after it, the session is an ordinary one.
    EXPECT_TRUE(store::is_measured_session("s1"));
    EXPECT_TRUE(store::is_measured_session("s1::skills-agentx"));
    EXPECT_FALSE(store::is_measured_session("s1::skills-agent"));
    EXPECT_FALSE(store::is_measured_session("s1::skills-agent::x"));
}

TEST_F(ContextUsageStoreTest, AReadableRowIsAnsweredAsStored) {
    store_text("s1", kStored);
    auto usage = run(load(shell, "s1"));
    ASSERT_TRUE(usage) << usage.error().to_string();
    ASSERT_TRUE(*usage);
    EXPECT_EQ(to_json_text(**usage), kStored);
    // A session without a row is a success with nothing in it, not an error.
    expect_none(run(load(shell, "s2")));
}

TEST_F(ContextUsageStoreTest, SkillsAgentSessionsAreNotLookedUp) {
    store_text("s1", kStored);
    // The new shell manages no pool, so a load that asks for one must fail. The skills-agent
    // session still succeeds with no snapshot, which shows that its id is checked before the pool
    // is fetched; `s1` then gets DATABASE_ERROR from the same shell.
    shell = tovalo::testing::FakeShell::create(dir_.path());  // no database at all
    expect_none(run(load(shell, "s1::skills-agent")));
    auto unmanaged = run(load(shell, "s1"));
    ASSERT_FALSE(unmanaged);
    EXPECT_EQ(unmanaged.error().code(), "DATABASE_ERROR");
}

TEST_F(ContextUsageStoreTest, AnUndecodableRowIsLoggedAndDeleted) {
    store_text("s1", kUndecodable);
    platform::log::capture_start();
    expect_none(run(load(shell, "s1")));
    const std::string logged = platform::log::capture_take();
    EXPECT_NE(logged.find("WARN app::chat::context_usage::store: Deleting the stored context usage of session s1: "
                          "it does not decode: unknown field `x`"),
              std::string::npos)
        << logged;
    // The second warning belongs to a failed delete and must stay out when the delete worked.
    EXPECT_EQ(logged.find("Could not delete"), std::string::npos) << logged;
    EXPECT_EQ(stored("s1"), std::nullopt);
}

TEST_F(ContextUsageStoreTest, ARowReplacedBeforeTheDeleteSurvives) {
    store_text("s1", kUndecodable);
    // Swaps the row in the gap between select and delete. The delete has to match the text that
    // was read, not just the session, or it would throw away a good snapshot. This load still
    // reports none, and the next one finds the new row.
    store::set_before_delete_hook_for_tests([this] { store_text("s1", kStored); });
    expect_none(run(load(shell, "s1")));
    EXPECT_EQ(stored("s1"), std::optional<std::string>(kStored));
    store::set_before_delete_hook_for_tests({});
    auto next = run(load(shell, "s1"));
    ASSERT_TRUE(next && *next);
    EXPECT_EQ(to_json_text(**next), kStored);
}

TEST_F(ContextUsageStoreTest, AFailingDeleteLogsBothWarnings) {
    store_text("s1", kUndecodable);
    // The trigger aborts the delete with the text `kept`, which has to reach the second warning as
    // its cause. The load still succeeds with no snapshot, and the bad row stays in the table.
    exec("CREATE TRIGGER keep_usage BEFORE DELETE ON chat_context_usage BEGIN SELECT RAISE(ABORT, 'kept'); END");
    platform::log::capture_start();
    expect_none(run(load(shell, "s1")));
    const std::string logged = platform::log::capture_take();
    EXPECT_NE(logged.find("Deleting the stored context usage of session s1"), std::string::npos) << logged;
    EXPECT_NE(logged.find("WARN app::chat::context_usage::store: Could not delete the stored context usage of session s1: "),
              std::string::npos)
        << logged;
    EXPECT_NE(logged.find("kept"), std::string::npos) << logged;
    EXPECT_EQ(stored("s1"), std::optional<std::string>(kUndecodable));
}

TEST_F(ContextUsageStoreTest, AFailingSelectIsTheDatabaseError) {
    // A query that fails is passed on as an error; only a missing or undecodable row becomes
    // "none".
    exec("DROP TABLE chat_context_usage");
    auto usage = run(load(shell, "s1"));
    ASSERT_FALSE(usage);
    EXPECT_EQ(usage.error().code(), "SQL_ERROR");
    EXPECT_NE(usage.error().detail().find("chat_context_usage"), std::string::npos) << usage.error().detail();
}

// The agent is left at its default, which the stored text shows as `codex`. All used tokens count
// as new input, so the zero rows for cached input and last response drop out, and with a window of
// 200 a report of 45 leaves 155 free.
facts::ContextUsageFacts report(std::uint64_t used) {
    facts::ContextUsageFacts facts;
    facts.model = "gpt";
    facts.used_tokens = used;
    facts.window_tokens = 200;
    facts.breakdown = facts::TokenBreakdown{0, used, 0};
    facts.measured_at = 1000;
    return facts;
}

// The runtime events the page received, as (session, run, used tokens).
std::vector<std::tuple<std::string, std::string, nlohmann::json>> runtime_events(const tovalo::testing::FakeShell& shell) {
    std::vector<std::tuple<std::string, std::string, nlohmann::json>> out;
    for (const auto& emit : shell.emitted()) {
        // Other events, and other kinds of stream event, are skipped, so the result holds the
        // runtime events in the order they were emitted.
        if (emit.event != "chat:stream") continue;
        auto payload = nlohmann::json::parse(emit.payload_json);
        if (payload["event"] != "runtime") continue;
        EXPECT_TRUE(emit.label.empty()) << "runtime events go to every window";
        EXPECT_TRUE(payload["threadId"].is_null());
        out.emplace_back(payload["appSessionId"], payload["runId"], payload["runtime"]["contextUsedTokens"]);
    }
    return out;
}

TEST_F(ContextUsageStoreTest, PublishStoresMeasuredSessionsAndThenEmits) {
    ASSERT_TRUE(run(publish(shell, "s1", "run-1", report(45), std::nullopt)));
    EXPECT_EQ(stored("s1"), std::optional<std::string>(
                                R"({"agent":"codex","model":"gpt","usedTokens":45,"windowTokens":200,"rows":[)"
                                R"({"label":"New input","tokens":45,"kind":"used"},{"label":"Free space","tokens":155,)"
                                R"("kind":"free"}],"groups":[],"measuredAt":1000})"));
    // A second report for the same session replaces its row instead of adding one, while the page
    // gets an event for each report.
    ASSERT_TRUE(run(publish(shell, "s1", "run-1", report(50), std::nullopt)));
    EXPECT_EQ(count("SELECT COUNT(*) FROM chat_context_usage"), 1);
    EXPECT_NE(stored("s1")->find(R"("usedTokens":50)"), std::string::npos);
    using Event = std::tuple<std::string, std::string, nlohmann::json>;
    const std::vector<Event> expected = {{"s1", "run-1", 45}, {"s1", "run-1", 50}};
    EXPECT_EQ(runtime_events(*shell), expected);

    // Succeeds although this session has no row in the session table, because nothing is written
    // for it. The comparison at the end of the test shows that no event went out either.
    ASSERT_TRUE(run(publish(shell, "s1::skills-agent", "run-2", report(45), std::nullopt)));
    EXPECT_EQ(count("SELECT COUNT(*) FROM chat_context_usage"), 1);
    // No session row: the write fails and nothing is emitted.
    auto failed = run(publish(shell, "ghost", "run-3", report(45), std::nullopt));
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().code(), "SQL_ERROR");
    // Still just the two events of `s1`. Had the event been sent before the write, `run-3` would
    // be in the list, and the page would show numbers that were never stored.
    EXPECT_EQ(runtime_events(*shell), expected);
}

} // namespace
} // namespace tovalo::chat::context_usage
