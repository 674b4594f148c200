// The Codex thread a chat control acts on: refused for a Claude session
// before any lease, leased from the link's profile or the storage-neutral
// runtime, and marked as an external exact source when its file lies outside
// the leased runtime's folders.
#include "agents/codex/session/thread_controls.hpp"

#include "agents/codex/session/links_testing.hpp"
#include "agents/codex/turns/send/send_testing.hpp"
#include "db_utils/session_repository.hpp"

#include <gtest/gtest.h>

namespace tovalo::agents::codex::session::thread_controls {
namespace {

using namespace app_server::testing_support;
using namespace testing_support;
using turns::send::testing_support::ClientRegistry;

// Each test gets two sessions, "claude" and "codex", and a registry that lends out the fake client
// and counts its leases. The tests add the links themselves, so right after SetUp neither session
// has a thread.
class CodexThreadResolution : public FakeClientTest {
protected:
    void SetUp() override {
        FakeClientTest::SetUp();
        scenario(json::array());
        registry_->client = start_client();
        ASSERT_TRUE(registry_->client);
        // The resolver is handed the app and the settings but neither of these objects, so the
        // registry that counts leases and the repository over the test's pool are placed on the
        // app before the first resolve.
        world_.app()->manage<app_server::registry::CodexAppServerRegistry>(registry_);
        world_.app()->manage<db_utils::SessionRepository>(std::make_shared<db_utils::SessionRepository>(world_.pool()));
        home_a_ = world_.home(kProfileA);
        home_b_ = world_.home(kProfileB);
        world_.add_session("claude");
        world_.exec("UPDATE sessions SET chat_agent = 'claude' WHERE id = 'claude'");
        world_.add_session("codex");
    }
    void TearDown() override {
        // The registry is a member and outlives TearDown, so its reference to the client is
        // dropped here, before the base fixture takes its own parts down.
        registry_->client.reset();
        FakeClientTest::TearDown();
    }

    // Runs the resolution to its end and hands back the result with whatever lease it holds: the
    // lease lives as long as the caller keeps the value. Without a thread argument the thread has
    // to come from the session's link.
    Result<ResolvedCodexThread> resolve(const std::string& session, std::optional<std::string> thread = std::nullopt) {
        return on_actor_runtime(resolve_codex_thread_for_chat(world_.app(), world_.settings(), session, std::move(thread)));
    }
    static std::string text_of(const Result<ResolvedCodexThread>& r) { return r ? "(ok)" : r.error().to_string(); }

    CodexLinkWorld world_{dir_.path() / "world"};
    std::shared_ptr<ClientRegistry> registry_ = std::make_shared<ClientRegistry>();
    fs::path home_a_;
    fs::path home_b_;
};

TEST_F(CodexThreadResolution, AClaudeSessionIsRefusedWithoutALease) {
    const auto path = CodexLinkWorld::file(home_a_ / "sessions" / "c.jsonl");
    world_.link("claude", "claude", kProfileA, "T-claude", path, "available");
    EXPECT_EQ(text_of(resolve("claude")), "Validation error: This Codex control is not available for a Claude session.");
    // The sessions table has no row with this scoped id, so the refusal shows that the part before
    // "::" decides which agent the session belongs to.
    EXPECT_EQ(text_of(resolve("claude::skills-agent::x")),
              "Validation error: This Codex control is not available for a Claude session.");
    // `taken` counts leases ever granted, `held` those still out. Zero taken proves that the
    // refusal came before the lease, which `held` alone could not tell from a lease given back.
    EXPECT_EQ(registry_->count->taken.load(), 0);
    EXPECT_EQ(text_of(resolve("missing")), "Validation error: The chat session does not exist.");
}

TEST_F(CodexThreadResolution, ASessionWithoutAThreadIsRefusedAfterItsLeaseWhichIsReleased) {
    EXPECT_EQ(text_of(resolve("codex")), "Validation error: No Codex thread is attached to this chat yet.");
    EXPECT_EQ(world_.runtimes().neutral_runtimes.load(), 1);
    // One lease taken and none held: the missing thread is noticed after leasing, and the error
    // path gives the lease back.
    EXPECT_EQ(registry_->count->taken.load(), 1);
    EXPECT_EQ(registry_->count->held.load(), 0);

    // A failed runtime is reported first.
    world_.runtimes().failure = AppError::validation_error(std::string(auth::kSelectCodexProfileMessage));
    // The session still has no thread, so two errors are possible here; the runtime's wins.
    // `taken` stays at 1 because the failed runtime led to no second lease.
    EXPECT_EQ(text_of(resolve("codex")), "Validation error: Select a Codex profile before using Codex.");
    EXPECT_EQ(registry_->count->taken.load(), 1);
}

TEST_F(CodexThreadResolution, TheLeaseComesFromTheLinkProfileAndTheFlagMarksExternalFiles) {
    struct Case {
        std::string name;
        std::string path;
        std::string status;
        std::string leased_profile;
        bool external;
    };
    const std::vector<Case> cases{
        {"owned by its profile", CodexLinkWorld::file(home_b_ / "sessions" / "2026" / "b.jsonl"), "available",
         std::string(kProfileB), false},
        {"archived", CodexLinkWorld::file(home_b_ / "archived_sessions" / "b.jsonl"), "available",
         std::string(kProfileB), false},
        {"outside every home", CodexLinkWorld::file(world_.root() / "elsewhere" / "e.jsonl"), "available",
         std::string(kProfileB), true},
        {"in a sibling of sessions", CodexLinkWorld::file(home_b_ / "sessions-old" / "o.jsonl"), "available",
         std::string(kProfileB), true},
        // Without an available profile the storage-neutral runtime (profile A) serves it.
        {"another profile's folder", CodexLinkWorld::file(home_b_ / "sessions" / "u.jsonl"), "unavailable",
         std::string(kProfileA), true},
    };
    for (const auto& c : cases) {
        // Each row needs a link table holding its own link and an empty list of leased profiles,
        // since the list is compared as a whole below: a leftover entry would fail the next row.
        world_.exec("DELETE FROM codex_session_links");
        world_.link("codex", "codex", kProfileB, "T-codex", c.path, c.status);
        registry_->leased_profiles.clear();
        auto got = resolve("codex::skills-agent::x");
        if (c.status != "available") {
            // A send refuses an unavailable link; the control reports it.
            EXPECT_EQ(text_of(got), "Validation error: Validation error: Codex session 'codex' is not available for sending")
                << c.name;
            continue;
        }
        ASSERT_TRUE(got) << c.name << ": " << text_of(got);
        EXPECT_EQ(got->thread_id, "T-codex") << c.name;
        EXPECT_EQ(got->exact_jsonl_source, c.external) << c.name;
        EXPECT_EQ(got->server.client, registry_->client) << c.name;
        EXPECT_EQ(registry_->leased_profiles, std::vector<std::string>{c.leased_profile}) << c.name;
        // `got` is still alive here and owns the one lease. It is destroyed at the end of each
        // pass, which is why the count is back at 0 after the loop.
        EXPECT_EQ(registry_->count->held.load(), 1) << c.name;
    }
    EXPECT_EQ(registry_->count->held.load(), 0) << "dropping the result releases the lease";
}

} // namespace
} // namespace tovalo::agents::codex::session::thread_controls
