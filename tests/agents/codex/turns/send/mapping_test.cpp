// The Codex target of a send: the session's link, an explicit thread, the
// recorded history sources, the history route through the fake app-server,
// and the project directory of the send.
#include "agents/codex/turns/send/mapping.hpp"

#include "agents/codex/turns/send/preparation.hpp"
#include "agents/codex/turns/send/send_testing.hpp"
#include "db_utils/session_repository.hpp"

#include <fstream>

namespace tovalo::agents::codex::turns::send::mapping {
namespace {

using namespace testing_support;

class SendMappingTest : public SendFixture {
protected:
    // Gives either the mapping or an error text, so tests can compare both outcomes with `==`
    // against a `SendMappingResolution`.
    SendMappingResolution resolve(std::string session, std::optional<std::string> thread) {
        return on_caller(resolve_send_mapping(app_, settings_, std::move(session), std::move(thread)));
    }
};

// `fresh_thread` is derived from the thread instead of being passed: it is true exactly when no
// thread id is given, so an expected value cannot contradict itself.
ResolvedSendMapping mapped(std::optional<std::string> thread, std::optional<std::string> profile,
                           std::optional<std::string> path) {
    ResolvedSendMapping m;
    m.fresh_thread = !thread.has_value();
    m.codex_thread_id = std::move(thread);
    m.profile_id = std::move(profile);
    m.rollout_path = std::move(path);
    return m;
}

// The status of the link affects only the profile. "s-waiting" has the same thread and path as
// "s-root", but its "profile_required" leaves the profile empty while both others are kept.
TEST_F(SendMappingTest, TheSessionsLinkDecidesWithoutAnExplicitThread) {
    mappings_->links["s-root"] = link_of("t1", "/h/t1.jsonl");
    mappings_->links["s-waiting"] = link_of("t1", "/h/t1.jsonl", "profile_required");
    const struct {
        const char* name;
        const char* session;
        std::optional<std::string> thread;
        ResolvedSendMapping expected;
    } cases[] = {
        {"no link: a fresh thread without profile", "s-none", std::nullopt, mapped(std::nullopt, std::nullopt, std::nullopt)},
        {"the root thread with its profile", "s-root", std::nullopt, mapped("t1", "p1", "/h/t1.jsonl")},
        {"a blank explicit thread counts as none", "s-root", std::string(" \t "), mapped("t1", "p1", "/h/t1.jsonl")},
        {"a link waiting for a profile gives none", "s-waiting", std::nullopt, mapped("t1", std::nullopt, "/h/t1.jsonl")},
        {"a scoped session reads its base session's link", "s-root::skills-agent::x", std::nullopt,
         mapped("t1", "p1", "/h/t1.jsonl")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto m = resolve(c.session, c.thread);
        // A failed assertion leaves the test here, before `*m` would be read from a result that
        // holds an error.
        ASSERT_TRUE(m) << m.error();
        EXPECT_EQ(*m, c.expected);
    }
    // The last row asked for "s-root::skills-agent::x", but the service saw "s-root": the scope is
    // cut off before the link is looked up.
    EXPECT_EQ(mappings_->resolved.back(), "s-root");
    // Five rows give five validations, so the session without a link is validated too.
    EXPECT_EQ(mappings_->validated, 5);
}

// An explicit thread id is trimmed, then compared with the root thread, then looked for among the
// recorded sources. A match there brings its own path: "  t2" gives "/h/t2.jsonl", not the root's
// "/h/t1.jsonl".
TEST_F(SendMappingTest, AnExplicitThreadIsTheRootOrARecordedSource) {
    mappings_->links["base"] = link_of("t1", "/h/t1.jsonl");
    record_source("child", "base", "t2", "/h/t2.jsonl");
    record_source("other-child", "base", "t3", "relative/t3.jsonl");

    auto root = resolve("base", " t1 ");
    ASSERT_TRUE(root) << root.error();
    EXPECT_EQ(*root, mapped("t1", "p1", "/h/t1.jsonl"));

    auto source = resolve("base", "  t2");
    ASSERT_TRUE(source) << source.error();
    EXPECT_EQ(*source, mapped("t2", "p1", "/h/t2.jsonl"));

    // An unknown thread is an error and never turns into a fresh thread, which would silently
    // leave the conversation that was asked for. The message quotes the trimmed id, 't9' for " t9
    // ".
    EXPECT_EQ(resolve("base", " t9 "),
              SendMappingResolution(std::unexpected(
                  std::string("Codex source is missing: thread 't9' needs an explicit JSONL attachment"))));
    // A recorded source without an absolute path is no source.
    EXPECT_EQ(resolve("base", "t3"),
              SendMappingResolution(std::unexpected(
                  std::string("Codex source is missing: thread 't3' needs an explicit JSONL attachment"))));
}

TEST_F(SendMappingTest, FailuresAreTexts) {
    // An explicit thread needs a linked root; the base session is named.
    EXPECT_EQ(resolve("lonely::skills-agent", "t1"),
              SendMappingResolution(std::unexpected(std::string(
                  "Session 'lonely' has no linked Codex root thread. Start a new chat without threadId."))));
    // The refusal comes before validation: without a linked root there is nothing to validate.
    EXPECT_EQ(mappings_->validated, 0);

    mappings_->links["base"] = link_of("t1", "/h/t1.jsonl");
    // The resolution holds the error as plain text, with the prefix "Codex source error: " put
    // before this message.
    mappings_->validate_failure = AppError::codex_source_error(
        "Codex source is missing: JSONL '/h/t1.jsonl' is not available for session 'base'");
    EXPECT_EQ(resolve("base", std::nullopt),
              SendMappingResolution(std::unexpected(std::string(
                  "Codex source error: Codex source is missing: JSONL '/h/t1.jsonl' is not available for session 'base'"))));

    // `validate_failure` is still set, so the database error in the result shows that the link is
    // read first and that a failed read ends the resolution before validation.
    mappings_->resolve_failure = AppError::database_error("links unreadable");
    EXPECT_EQ(resolve("base", std::nullopt),
              SendMappingResolution(std::unexpected(std::string("Database error: links unreadable"))));
}

// `bare` is a new app handle on which this test registers no mapping service, so the result
// depends on what the database holds for session "s".
TEST_F(SendMappingTest, WithoutARegisteredServiceTheLinkIsReadFromTheDatabase) {
    auto bare = std::make_shared<tovalo::testing::RecordingAppHandle>(dir_.path());
    auto m = on_caller(resolve_send_mapping(bare, settings_, "s", std::nullopt));
    EXPECT_EQ(m, SendMappingResolution(ResolvedSendMapping{}));
    // A link now exists, but its path is not absolute. The send must fail instead of falling back
    // to the default mapping that the same call returned above.
    record_source("s", "s", "t-db", "relative.jsonl");
    m = on_caller(resolve_send_mapping(bare, settings_, "s", std::nullopt));
    EXPECT_EQ(m, SendMappingResolution(std::unexpected(std::string(
                     "Codex source error: Codex source is missing: session 's' needs an explicit JSONL attachment"))));
}

// Routes are resolved against a fake app-server that answers "thread/read" for four threads, each
// with a different history mode: "paginated", "legacy", none at all, and the unknown "streamed".
class HistoryRouteTest : public SendFixture {
protected:
    void SetUp() override {
        SendFixture::SetUp();
        fs::create_directories(home() / "sessions" / "2026");
        fs::create_directories(home() / "archived_sessions");
        fs::create_directories(dir_.path() / "outside");
        // The three files are really written because a missing path does not count as owned by the
        // runtime, whatever folder it names.
        for (auto p : {owned(), archived(), outside()}) std::ofstream(p) << "{}\n";
        scenario(json::array({
            {{"method", "thread/read"}, {"params", {{"threadId", "t-paginated"}}},
             {"actions", {{{"reply", {{"thread", {{"id", "t-paginated"}, {"historyMode", "paginated"}}}}}}}}},
            {{"method", "thread/read"}, {"params", {{"threadId", "t-legacy"}}},
             {"actions", {{{"reply", {{"thread", {{"id", "t-legacy"}, {"historyMode", "legacy"}}}}}}}}},
            {{"method", "thread/read"}, {"params", {{"threadId", "t-unsaid"}}},
             {"actions", {{{"reply", {{"thread", {{"id", "t-unsaid"}}}}}}}}},
            {{"method", "thread/read"}, {"params", {{"threadId", "t-odd"}}},
             {"actions", {{{"reply", {{"thread", {{"id", "t-odd"}, {"historyMode", "streamed"}}}}}}}}},
        }));
        client_ = start_client();
        // `route` dereferences `client_`. A fatal failure in `SetUp` keeps the test body from
        // running, so it is not reached with a null client.
        ASSERT_TRUE(client_);
    }
    fs::path home() const { return layout_.runtime.storage_home; }
    std::string owned() const { return (home() / "sessions" / "2026" / "r.jsonl").string(); }
    std::string archived() const { return (home() / "archived_sessions" / "a.jsonl").string(); }
    std::string outside() const { return (dir_.path() / "outside" / "o.jsonl").string(); }
    // The profile is always "p1" on the way in and is expected unchanged in every mapping that
    // comes out.
    SendMappingResolution route(std::optional<std::string> thread, std::optional<std::string> path) {
        return on_caller(resolve_send_history_route(mapped(std::move(thread), "p1", std::move(path)), layout_.runtime,
                                                    *client_));
    }
    std::shared_ptr<app_server::CodexAppServerClient> client_;
};

// For a path inside the runtime's home the thread's history mode decides. "paginated" drops the
// path and leaves the thread id to identify the history; "legacy" keeps it; a reply without a mode
// is handled like "legacy". The archived folder counts as owned just as the sessions folder does.
TEST_F(HistoryRouteTest, AnOwnedPathTravelsOnlyWithLegacyHistory) {
    EXPECT_EQ(route("t-paginated", owned()), mapped("t-paginated", "p1", std::nullopt));
    EXPECT_EQ(route("t-legacy", owned()), mapped("t-legacy", "p1", owned()));
    EXPECT_EQ(route("t-unsaid", archived()), mapped("t-unsaid", "p1", archived()));
    // Each owned path costs one "thread/read", so three routes make three requests.
    EXPECT_EQ(count_received("thread/read"), 3);
    // An unknown mode is refused and not taken for "legacy", since nothing tells whether the path
    // may travel with it.
    EXPECT_EQ(route("t-odd", owned()),
              SendMappingResolution(std::unexpected(
                  std::string("Compatibility error: Codex thread 't-odd' uses unsupported history mode 'streamed'"))));
}

// These cases use "t-paginated" on purpose: had the server been asked, its answer would have
// removed the path, so a path that survives shows the route was settled locally.
TEST_F(HistoryRouteTest, AnExternalPathOrNoThreadAsksNothing) {
    EXPECT_EQ(route("t-paginated", outside()), mapped("t-paginated", "p1", outside()));
    // A file that does not exist cannot be owned by the runtime either.
    const auto missing = (home() / "sessions" / "gone.jsonl").string();
    EXPECT_EQ(route("t-paginated", missing), mapped("t-paginated", "p1", missing));
    EXPECT_EQ(route("t-paginated", std::nullopt), mapped("t-paginated", "p1", std::nullopt));
    // Without a thread there is nothing to read, so even an owned path stays in the mapping.
    EXPECT_EQ(route(std::nullopt, owned()), mapped(std::nullopt, "p1", owned()));
    EXPECT_EQ(count_received("thread/read"), 0);

    // An external source needs both a path and a location outside the runtime's storage. The
    // mapping without a path is therefore not external.
    EXPECT_TRUE(send_history_route_is_external_exact_source(layout_.runtime, mapped("t", "p1", outside())));
    EXPECT_FALSE(send_history_route_is_external_exact_source(layout_.runtime, mapped("t", "p1", owned())));
    EXPECT_FALSE(send_history_route_is_external_exact_source(layout_.runtime, mapped("t", "p1", std::nullopt)));
}

// These cases need no app, database or server: the mapping follows from the link alone.
TEST(SendMappingFromResolution, FollowsTheLinksStatus) {
    EXPECT_EQ(resolve_send_mapping_from_read_resolution(link_of("t", "/r", "available")), mapped("t", "p1", "/r"));
    EXPECT_EQ(resolve_send_mapping_from_read_resolution(link_of("t", "/r", "profile_required")),
              mapped("t", std::nullopt, "/r"));
    // The profile does not depend on a thread: an available link without one still gives "p1", and
    // the mapping asks for a fresh thread.
    EXPECT_EQ(resolve_send_mapping_from_read_resolution(link_of(std::nullopt, std::nullopt, "available")),
              mapped(std::nullopt, "p1", std::nullopt));
    EXPECT_EQ(resolve_send_mapping_from_read_resolution({}), mapped(std::nullopt, std::nullopt, std::nullopt));
    // The status is compared exactly, so "Available" does not release the profile.
    EXPECT_FALSE(available_profile_id(link_of("t", "/r", "Available")));
}

class SendProjectDirectoryTest : public SendFixture {
protected:
    void SetUp() override {
        SendFixture::SetUp();
        // The repository uses the fixture's pool, so it reads the row inserted just below.
        app_->manage<db_utils::SessionRepository>(std::make_shared<db_utils::SessionRepository>(pool_));
        // The stored directory has blanks around it, while the results are expected without them.
        ASSERT_TRUE(pool_->execute("INSERT INTO sessions (id, name, project_directory, project_root_directory, "
                                   "project_hash, created_at, updated_at) VALUES ('base', 'n', '  /work/p  ', '/work/p', "
                                   "'h', 500, 1000)"));
    }
    std::optional<std::string> directory(std::string session, std::optional<std::string> requested) {
        return on_caller(preparation::resolve_send_project_directory(app_, std::move(session), std::move(requested)));
    }
};

// A requested directory wins once it is trimmed and not empty: "  /elsewhere " gives "/elsewhere",
// while "   " counts as no request and leads to the session's own directory.
TEST_F(SendProjectDirectoryTest, TheRequestedOneElseTheStoredOne) {
    EXPECT_EQ(directory("base", "  /elsewhere "), "/elsewhere");
    EXPECT_EQ(directory("base", "   "), "/work/p");
    EXPECT_EQ(directory("base", std::nullopt), "/work/p");
    // Only "base" has a row; the scoped session finds the directory through its base id.
    EXPECT_EQ(directory("base::skills-agent", std::nullopt), "/work/p");
    // A session without a row gives no directory, not an error, so callers must handle the empty
    // result.
    EXPECT_EQ(directory("gone", std::nullopt), std::nullopt);
}

} // namespace
} // namespace tovalo::agents::codex::turns::send::mapping
