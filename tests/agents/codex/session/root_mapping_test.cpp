// The target of a Codex chat load: a link to a child thread loads its root,
// asked of the scripted app-server's thread store; external and recovered
// sources load as they are, without a lease.
#include "agents/codex/session/root_mapping.hpp"

#include "agents/codex/app_server/client/conversation/threads.hpp"
#include "agents/codex/session/links_testing.hpp"
#include "agents/codex/turns/send/send_testing.hpp"
#include "platform/log/log.hpp"

#include <gtest/gtest.h>

namespace tovalo::agents::codex::session::root_mapping {
namespace {

using namespace app_server::testing_support;
using namespace testing_support;
using turns::send::testing_support::ClientRegistry;
using LoadTarget = std::optional<RootCodexLoadTarget>;

// Gives "(ok)" for a success, even one that holds no target, so tests check the target itself
// separately.
std::string text_of(const Result<LoadTarget>& r) { return r ? "(ok)" : r.error().to_string(); }

// Goes on one character after each hit, so overlapping matches count: "aa" occurs twice in "aaa".
std::size_t occurrences(const std::string& haystack, const std::string& needle) {
    std::size_t n = 0;
    for (auto at = haystack.find(needle); at != std::string::npos; at = haystack.find(needle, at + 1)) ++n;
    return n;
}

// Joins the fake app-server of FakeClientTest with a CodexLinkWorld: links come from the database,
// thread ancestry from the scripted store, and the registry records which leases were taken.
class RootCodexLoads : public FakeClientTest {
protected:
    void SetUp() override {
        FakeClientTest::SetUp();
        // Threads by id. "grandchild" leads to "child" and that to "root", which has no parent.
        // The parent id " root " has spaces around it, so the walk finds the root only if it trims
        // them.
        json threads = {
            {"root", {{"cwd", "/p"}, {"path", "/h/sessions/root.jsonl"}}},
            {"child", {{"parentThreadId", " root "}, {"historyMode", "paginated"}}},
            {"grandchild", {{"parentThreadId", "child"}, {"historyMode", "legacy"}}},
            {"loop-a", {{"parentThreadId", "loop-b"}}},
            {"loop-b", {{"parentThreadId", "loop-a"}}},
            {"odd", {{"historyMode", "streamed"}}},
        };
        // A chain of 17 threads: the walk gives up after 16 reads.
        for (int i = 1; i <= 17; ++i) {
            // An explicit object, because the last thread gets no fields and a default json value
            // would be written as null.
            json thread = json::object();
            // deep1 points to deep2 and so on up to deep16, which points to deep17; deep17 has no
            // parent. The chain does have a root, but it lies one read beyond the limit.
            if (i < 17) thread["parentThreadId"] = "deep" + std::to_string(i + 1);
            threads["deep" + std::to_string(i)] = thread;
        }
        // Writes the scenario file, which is then read back and given the threads. The file must
        // be complete before the client is started.
        scenario(json::array());
        const auto file = layout_.runtime.storage_home / "fake-scenario.json";
        json all = json::parse(std::ifstream(file));
        all["threads"] = threads;
        std::ofstream(file, std::ios::trunc) << all.dump();

        registry_->client = start_client();
        // A fatal failure in SetUp keeps the test body from running, so the tests may use the
        // client without checking it.
        ASSERT_TRUE(registry_->client);
        world_.app()->manage<app_server::registry::CodexAppServerRegistry>(registry_);
        home_ = world_.home(kProfileA);
    }
    void TearDown() override {
        // The client is let go while what the base fixture set up is still in place.
        registry_->client.reset();
        FakeClientTest::TearDown();
    }

    // Takes the whole way from the session id to the load target, as a chat load does.
    Result<LoadTarget> load(const std::string& session) {
        return on_actor_runtime(resolve_root_codex_session_mapping_for_load(world_.app(), world_.settings(), session));
    }
    int thread_reads() {
        int n = 0;
        for (const json& r : records()) {
            // The type is checked first because value() throws on anything but an object.
            if (r["kind"] == "received" && r["message"].is_object() && r["message"].value("method", "") == "thread/read") ++n;
        }
        return n;
    }

    CodexLinkWorld world_{dir_.path() / "world"};
    std::shared_ptr<ClientRegistry> registry_ = std::make_shared<ClientRegistry>();
    fs::path home_;
};

// Checks the scripted store itself, so that a failure in the load tests below can be told from a
// store that answers wrongly.
TEST_F(RootCodexLoads, TheThreadStoreAnswersHistoryModes) {
    using app_server::client::conversation::threads::CodexThreadHistoryMode;
    auto& client = *registry_->client;
    // "root" names no history mode, which reads as legacy; "grandchild" says so outright.
    EXPECT_EQ(on_actor_runtime(client.thread_history_mode("root")), CodexThreadHistoryMode::Legacy);
    EXPECT_EQ(on_actor_runtime(client.thread_history_mode("grandchild")), CodexThreadHistoryMode::Legacy);
    EXPECT_EQ(on_actor_runtime(client.thread_history_mode("child")), CodexThreadHistoryMode::Paginated);
    // An unknown mode is an error and is not taken for legacy.
    auto odd = on_actor_runtime(client.thread_history_mode("odd"));
    ASSERT_FALSE(odd);
    EXPECT_EQ(odd.error().code(), "COMPATIBILITY_ERROR");
    auto read = on_actor_runtime(client.read_thread("root", false));
    ASSERT_TRUE(read);
    EXPECT_EQ(*read, (json{{"id", "root"}, {"cwd", "/p"}, {"path", "/h/sessions/root.jsonl"}}));
    auto unknown = on_actor_runtime(client.read_thread("nobody", false));
    ASSERT_FALSE(unknown);
    EXPECT_NE(unknown.error().to_string().find("thread not found: nobody"), std::string::npos);
}

// Having nothing to load is a success with an empty target. It is settled from the database alone,
// so no app-server is bothered for it.
TEST_F(RootCodexLoads, SessionsWithoutAThreadLoadNothingWithoutALease) {
    world_.link("threadless", "threadless", kProfileA, " ", std::nullopt, "unavailable");
    for (const char* session : {"nobody", "threadless"}) {
        auto got = load(session);
        ASSERT_TRUE(got) << session << ": " << text_of(got);
        EXPECT_EQ(*got, std::nullopt) << session;
    }
    EXPECT_EQ(registry_->count->taken.load(), 0);
}

// The walk goes from "grandchild" over "child" to "root". Only the thread id is replaced; the
// rollout path stays the link's own.
TEST_F(RootCodexLoads, AnOwnedAvailableLinkToAChildLoadsTheRootOnce) {
    const auto path = CodexLinkWorld::file(home_ / "sessions" / "2026" / "child.jsonl");
    world_.link("s-child", "s-child", kProfileA, "grandchild", path, "available");
    // Started right before the load, so the captured text holds nothing from the setup.
    platform::log::capture_start();
    auto got = load("s-child");
    const std::string log = platform::log::capture_take();
    ASSERT_TRUE(got) << text_of(got);
    EXPECT_EQ(*got, (RootCodexLoadTarget{"root", path, std::string(kProfileA)}));
    // One warning for the whole walk, though it takes two steps up, and it names the first and the
    // last thread but not "child".
    EXPECT_EQ(occurrences(log, "chat_load_command: session 's-child' was linked to child Codex thread 'grandchild'; "
                               "loading root thread 'root' instead"),
              1u)
        << log;
    EXPECT_NE(log.find(std::string(kRootMappingLogTarget)), std::string::npos) << log;
    // A single entry: the one lease, for the link's profile, serves all reads of the walk.
    EXPECT_EQ(registry_->leased_profiles, std::vector<std::string>{std::string(kProfileA)});
    EXPECT_EQ(registry_->count->held.load(), 0) << "the lease ends with the lookup";

    // A root thread is loaded as it is, without a warning.
    const auto root_path = CodexLinkWorld::file(home_ / "archived_sessions" / "root.jsonl");
    world_.link("s-root", "s-root", kProfileA, "root", root_path, "available");
    platform::log::capture_start();
    auto root = load("s-root");
    // The capture is ended before the result is checked, so a failing check does not leave it
    // running.
    EXPECT_EQ(platform::log::capture_take().find("chat_load_command"), std::string::npos);
    ASSERT_TRUE(root) << text_of(root);
    EXPECT_EQ(*root, (RootCodexLoadTarget{"root", root_path, std::string(kProfileA)}));
}

// "child" has a parent in the store, so a lookup would turn it into "root". The id coming back
// unchanged shows that no lookup took place, and the target names no profile.
TEST_F(RootCodexLoads, ExternalAndRecoveredSourcesLoadAsTheyAre) {
    const auto outside = CodexLinkWorld::file(world_.root() / "elsewhere" / "child.jsonl");
    const auto inside = CodexLinkWorld::file(home_ / "sessions" / "rec.jsonl");
    const auto compressed = CodexLinkWorld::file(home_ / "sessions" / "old.jsonl.zst");
    // Available and with a real profile, but its file lies outside that profile's folders.
    world_.link("external", "external", kProfileA, "child", outside, "available");
    // The file lies in profile A's folder, but the link is not claimed, so the place alone does
    // not make it owned.
    world_.link("recovered", "recovered", kNilProfile, "child", inside, "profile_required");
    world_.link("compressed", "compressed", kProfileB, "child", compressed, "unavailable");
    // Compared with the count after the loads, so reads made earlier do not matter.
    const int reads_before = thread_reads();
    EXPECT_EQ(load("external"), Result<LoadTarget>(RootCodexLoadTarget{"child", outside, std::nullopt}));
    EXPECT_EQ(load("recovered"), Result<LoadTarget>(RootCodexLoadTarget{"child", inside, std::nullopt}));
    EXPECT_EQ(load("compressed"), Result<LoadTarget>(RootCodexLoadTarget{"child", compressed, std::nullopt}));
    EXPECT_EQ(registry_->count->taken.load(), 0);
    EXPECT_EQ(thread_reads(), reads_before);
}

TEST_F(RootCodexLoads, ALinkWithoutAnExistingFileIsRefusedBeforeAnyLease) {
    world_.link("pathless", "pathless", kProfileA, "child", std::nullopt, "available");
    // The path is only put together here; the file is never created.
    world_.link("gone", "gone", kProfileA, "grandchild", (home_ / "sessions" / "gone.jsonl").string(), "available");
    EXPECT_EQ(text_of(load("pathless")),
              "Codex source error: Codex source is missing: session 'pathless' needs an explicit JSONL attachment");
    EXPECT_EQ(text_of(load("gone")), "Codex source error: Codex source is missing: JSONL '" +
                                         (home_ / "sessions" / "gone.jsonl").string() +
                                         "' is not available for session 'gone'");
    // The source is checked before the ancestry, so a link that cannot be loaded costs no lease.
    EXPECT_EQ(registry_->count->taken.load(), 0);
}

// A walk that finds no root fails the load instead of settling for some thread on the way.
TEST_F(RootCodexLoads, AncestryFailuresFailTheLoad) {
    const auto a = CodexLinkWorld::file(home_ / "sessions" / "a.jsonl");
    const auto b = CodexLinkWorld::file(home_ / "sessions" / "b.jsonl");
    world_.link("cycle", "cycle", kProfileA, "loop-a", a, "available");
    world_.link("deep", "deep", kProfileA, "deep1", b, "available");
    // loop-a leads to loop-b and back to loop-a; the error names the thread that was met a second
    // time.
    EXPECT_EQ(text_of(load("cycle")), "Validation error: Codex thread ancestry contains a cycle at 'loop-a'");
    // The message names deep1, where the walk began, and not the thread where it stopped.
    EXPECT_EQ(text_of(load("deep")),
              "External service error: Codex thread ancestry exceeded the supported depth for 'deep1'");
    // The leases are given back after a failed walk too.
    EXPECT_EQ(registry_->count->held.load(), 0);

    // Now the lease itself fails, so the same link reports that error and the cycle is never
    // reached.
    registry_->failure = AppError::external_service_error("no app-server");
    EXPECT_EQ(text_of(load("cycle")), "External service error: no app-server");
}

// The helper has no row, so both steps work together: the base session's link is used first, and
// then its child thread is replaced by the root.
TEST_F(RootCodexLoads, ASessionWithoutItsOwnLinkTakesItsBaseSessionsRoot) {
    const auto path = CodexLinkWorld::file(home_ / "sessions" / "base.jsonl");
    world_.link("base", "base", kProfileA, "child", path, "available");
    auto got = load("base::skills-agent::helper");
    ASSERT_TRUE(got) << text_of(got);
    EXPECT_EQ(*got, (RootCodexLoadTarget{"root", path, std::string(kProfileA)}));
}

// Calls the lookup step directly, because a full load refuses a link without a path before it gets
// this far.
TEST_F(RootCodexLoads, APathlessLinkAsksTheChatSessionsAppServer) {
    mapping::CodexSessionMappingResolution pathless;
    pathless.profile_id = std::string(kProfileA);
    pathless.codex_thread_id = "child";
    pathless.status = "available";
    pathless.app_session_id = "s";
    // The chat session's runtime is the scripted one; its failure shows which lease was asked for.
    world_.runtimes().failure = AppError::validation_error("no chat session runtime");
    auto got = on_actor_runtime(resolve_linked_root_codex_session_mapping(pathless, world_.app(), "s", "child"));
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().to_string(), "Validation error: no chat session runtime");
    EXPECT_EQ(world_.runtimes().session_runtimes.load(), 1);
    // The registry, which leases by profile, was not asked; the request went to the auth service
    // for this session.
    EXPECT_EQ(registry_->count->taken.load(), 0);

    // An external source comes back unchanged, asking nobody.
    auto external = pathless;
    // A file outside the profile's folders. The runtime failure is still set, so success here
    // shows that no runtime was asked for.
    external.rollout_path = CodexLinkWorld::file(world_.root() / "elsewhere" / "x.jsonl");
    auto same = on_actor_runtime(resolve_linked_root_codex_session_mapping(external, world_.app(), "s", "child"));
    ASSERT_TRUE(same);
    EXPECT_EQ(*same, external);
}

// The profile is passed on only if the link is owned, is "available" and has a profile. The test
// takes these away one at a time and expects no value rather than an error.
TEST(IndexedProfileForLoad, OnlyAnOwnedAvailableLinkNamesItsProfile) {
    mapping::CodexSessionMappingResolution r;
    r.profile_id = "p";
    r.status = "available";
    EXPECT_EQ(indexed_profile_id_for_load(r, true), "p");
    EXPECT_EQ(indexed_profile_id_for_load(r, false), std::nullopt);
    r.status = "profile_required";
    EXPECT_EQ(indexed_profile_id_for_load(r, true), std::nullopt);
    // Put back to "available", so that the missing profile is the only thing left to cause the
    // empty answer.
    r.status = "available";
    r.profile_id.reset();
    EXPECT_EQ(indexed_profile_id_for_load(r, true), std::nullopt);
}

} // namespace
} // namespace tovalo::agents::codex::session::root_mapping
