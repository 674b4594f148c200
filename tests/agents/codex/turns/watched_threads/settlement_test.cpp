// The settlement of a watched thread's live overlay when its turn completes:
// real SQLite overlay rows, the program's registry leasing a scripted client
// (or failing to start one), and a scripted canonical identity lookup.
#include "agents/codex/turns/watched_threads/settlement.hpp"

#include "agents/codex/app_server/registry/lifecycle_fixture.hpp"
#include "agents/codex/turns/watched_threads/watched_leases.hpp"
#include "chat/runs/live_timeline/overlay/live_rows.hpp"
#include "chat/runs/live_timeline/overlay/recording/overlay_fixture.hpp"

#include <gtest/gtest.h>

namespace tovalo::agents::codex::turns::watched_threads::settlement {
namespace {

namespace lr = tovalo::testing::live_rows;
using chat::presentation::models::blocks::ChatPresentationActivityKind;
using db_utils::live_timeline_overlay_repository::LiveTimelineOverlayBlock;
using tovalo::testing::watched::ScriptedExactIdentities;
using Registry = app_server::registry::lifecycle_testing::LifecycleRegistry;
namespace persistence = chat::runs::live_timeline::overlay::recording::persistence;

// Each test fills the thread's overlay, scripts the lookup's answer, and runs settle(), which
// drives the reconciliation to its end on the fixture's runtime. The outcome is read from the rows
// left in the overlay, the calls the lookup recorded and the registry's spawn count. Rows pass
// through the overlay's own preparation step, so their identity keys are computed and not written
// by hand. The lookup's during hook runs after the settlement has read the overlay and before it
// writes, which is how the conflict tests make its snapshot stale.
constexpr const char* kThread = "child-1";

// Prepares a single row for kThread and returns the first block of the result, with its wire JSON,
// block id and identity key filled in. Passing mirror = true gives a row that the settlement
// leaves out of the lookup.
LiveTimelineOverlayBlock watched_block(lr::ChatTimelineBlock row, bool mirror = false) {
    auto blocks = persistence::prepare_live_overlay_incoming({std::move(row)}, kThread, mirror, std::nullopt);
    EXPECT_TRUE(blocks) << blocks.error().to_string();
    return blocks->at(0);
}

// The run id defaults to the thread's own id, which is what makes a row belong to the thread;
// another run id gives a row the settlement must leave alone. Calling this twice with one id gives
// the same identity key, so tests can script the lookup from a fresh block.
LiveTimelineOverlayBlock event_block(std::string id, std::optional<std::string> run = kThread) {
    return watched_block(lr::ChatTimelineBlock{lr::activity(std::move(id), ChatPresentationActivityKind::Event, 1,
                                                            std::move(run))});
}

// Keeps the stored order, so comparisons with the result check the order of the rows as well as
// their presence.
std::vector<std::string> block_ids(const std::vector<LiveTimelineOverlayBlock>& blocks) {
    std::vector<std::string> out;
    for (const auto& b : blocks) out.push_back(b.settlement.block_id);
    return out;
}

class WatchedChildSettlement : public tovalo::testing::OverlayTest {
protected:
    void SetUp() override {
        OverlayTest::SetUp();
        // The mark is program-wide state and not part of this fixture's registry, so one left by
        // an earlier test in the process would reach this one.
        app_server::registry::reset_codex_shutdown_mark_for_tests();
        // The template argument names the base type: the code under test asks the application for
        // that type, not for the scripted subclass.
        app->manage<app_server::registry::CodexAppServerRegistry>(registry);
        app->manage<auth::CodexAuthService>(
            std::make_shared<tovalo::testing::watched::ScriptedWatchedAuth>(app_server::registry::testing_support::runtime_of("p", "p")));
        std::lock_guard lock(watched->mutex);
        watched->authorized.insert({session, kThread, kThread, kThread});
    }
    // The clients are shut down while the runtime still exists to run the shutdown, then the mark
    // is cleared for the next test, and the base fixture goes last.
    void TearDown() override {
        (void)tovalo::testing::run(*rt, app_server::registry::shutdown::shutdown_registered_clients(
                                             registry, app_server::registry::shutdown::Selection{}));
        app_server::registry::reset_codex_shutdown_mark_for_tests();
        OverlayTest::TearDown();
    }

    // Writes against the revision just loaded, so it can be called again within a test whatever
    // revision earlier steps left. An ASSERT here returns from this helper, not from the calling
    // test.
    void store(std::vector<LiveTimelineOverlayBlock> blocks) {
        auto current = repository.load(session, kThread);
        ASSERT_TRUE(current);
        ASSERT_TRUE(repository.replace(session, kThread, current->revision, std::move(blocks)));
    }
    // Another writer replaces the overlay with what it holds: the settlement's snapshot is stale.
    void touch() {
        // The same blocks go back, so the rows look unchanged, yet the write makes any revision
        // read earlier out of date.
        auto current = repository.load(session, kThread);
        ASSERT_TRUE(current);
        ASSERT_TRUE(repository.replace(session, kThread, current->revision, current->blocks));
    }
    // Waits for the coroutine to finish, so a test can read the overlay right after it returns.
    Result<void> settle() {
        return tovalo::testing::run(*rt, reconcile_watched_thread_turn(app, session, kThread, std::string("/p")));
    }

    std::shared_ptr<Registry> registry = std::make_shared<Registry>(*rt);
    std::shared_ptr<ScriptedExactIdentities> lookup = std::make_shared<ScriptedExactIdentities>();
    // Declared after lookup because it is initialised from it; destruction runs in reverse, so the
    // lookup is uninstalled before the fixture lets go of it.
    tovalo::testing::watched::InstalledExactIdentities installed_lookup{lookup};
};

// Of the eight blocks only the ids "shown" and "plain" give keys. The other run's row, the
// thinking row, the compacting marker, the mirrored row and the row with an approval are left out,
// and the second "shown" collapses into the first because the keys form a set.
TEST_F(WatchedChildSettlement, OnlyTheThreadsOwnOrdinaryRowsAreLookedUp) {
    auto compacting = lr::activity("compacting", ChatPresentationActivityKind::Event, 1, std::string(kThread));
    // The marker alone excludes this row: its kind and run id are those of an ordinary row.
    compacting.activity.marker_kind = chat::contracts::ChatTimelineActivityMarkerKind::ContextCompacting;
    std::vector<LiveTimelineOverlayBlock> blocks = {
        event_block("shown"),
        event_block("other-run", std::string("run-9")),
        watched_block(lr::ChatTimelineBlock{lr::thinking(kThread, 1)}),
        watched_block(lr::ChatTimelineBlock{compacting}),
        watched_block(lr::ChatTimelineBlock{lr::activity("mirror", ChatPresentationActivityKind::Event, 1,
                                                         std::string(kThread))},
                      true),
        event_block("shown"),
    };
    auto with_approval = event_block("asked");
    // An approval object on the wire form keeps the row out of the lookup.
    with_approval.wire["approval"] = nlohmann::json{{"requestId", "r1"}};
    blocks.push_back(with_approval);
    auto null_approval = event_block("plain");
    // A null approval counts as none, so this row is still looked up.
    null_approval.wire["approval"] = nullptr;
    blocks.push_back(null_approval);

    std::set<std::string, std::less<>> expected;
    expected.insert(blocks[0].settlement.identity_key);
    expected.insert(null_approval.settlement.identity_key);
    EXPECT_EQ(watched_child_identity_keys(blocks, kThread), expected);
    // Each key is paired with the thread id, the form in which canonical rows are handed to the
    // overlay's settlement.
    EXPECT_EQ(watched_child_canonical_identity_pairs(kThread, {"k1", "k2"}),
              (chat::runs::live_timeline::overlay::recording::settlement::CanonicalRowKeys{{kThread, "k1"}, {kThread, "k2"}}));
}

// With no rows to settle, the reconciliation succeeds before it starts a client or asks for
// history.
TEST_F(WatchedChildSettlement, NoOverlayIsSettledWithoutALease) {
    EXPECT_TRUE(settle());
    EXPECT_EQ(registry->spawns.load(), 0);
    EXPECT_TRUE(lookup->asked.empty());
}

TEST_F(WatchedChildSettlement, RowsTheHistoryShowsGoAndTheOthersStay) {
    store({event_block("shown"), event_block("pending"), watched_block(lr::ChatTimelineBlock{lr::thinking(kThread, 1)})});
    // Only "shown" is reported as present in the history, so "pending" has to survive the
    // settlement.
    lookup->answer = ScriptedExactIdentities::Lookup{{event_block("shown").settlement.identity_key}, 1};
    ASSERT_TRUE(settle());
    EXPECT_EQ(block_ids(load(kThread).blocks), std::vector<std::string>{"pending"});
    ASSERT_EQ(lookup->asked.size(), 1u);
    // The keys of "shown" and "pending"; the thinking row is removed without being asked about.
    EXPECT_EQ(lookup->asked[0].size(), 2u);
    // The settlement supplies the part before the slash, and the scripted lookup appends the
    // thread id.
    EXPECT_EQ(lookup->labels, std::vector<std::string>{std::string("watched-child-completion/") + kThread});
    EXPECT_EQ(registry->spawns.load(), 1);
}

// Neither row gives a key, so the lookup is skipped, but the overlay is still rewritten.
TEST_F(WatchedChildSettlement, WithoutIdentityKeysNothingIsLookedUp) {
    store({watched_block(lr::ChatTimelineBlock{lr::thinking(kThread, 1)}), event_block("other", std::string("run-9"))});
    ASSERT_TRUE(settle());
    EXPECT_TRUE(lookup->asked.empty());
    // The thread's ephemeral row went; the other run's row stays.
    EXPECT_EQ(block_ids(load(kThread).blocks), std::vector<std::string>{"other"});
}

// A failure leaves no evidence that "shown" reached the history, so it stays, while the thinking
// row goes as it needs no such evidence.
TEST_F(WatchedChildSettlement, ALeaseOrLookupFailureStillSettlesWithoutCanonicalRows) {
    for (const bool lease_fails : {true, false}) {
        store({event_block("shown"), watched_block(lr::ChatTimelineBlock{lr::thinking(kThread, 1)})});
        registry->start = lease_fails ? Registry::Start::Fail : Registry::Start::Scripted;
        lookup->answer = Err(AppError::external_service_error("history is unreadable"));
        // Both passes share one lookup object, so the first pass's calls must not count in the
        // second.
        lookup->asked.clear();
        ASSERT_TRUE(settle()) << lease_fails;
        // A failed lease ends the attempt before the lookup; a failed lookup is asked once and not
        // repeated.
        EXPECT_EQ(lookup->asked.size(), lease_fails ? 0u : 1u);
        EXPECT_EQ(block_ids(load(kThread).blocks), std::vector<std::string>{"shown"}) << lease_fails;
    }
}

// Three attempts in all, each with its own lookup. Two conflicts leave the third attempt to
// succeed; a third conflict uses up the attempts and is returned to the caller.
TEST_F(WatchedChildSettlement, ConflictsAreRetriedTwice) {
    struct Case {
        int conflicts;
        bool settled;
        std::size_t lookups;
    };
    for (const auto& c : {Case{2, true, 3}, Case{3, false, 3}}) {
        store({event_block("shown"), event_block("pending")});
        lookup->asked.clear();
        lookup->answer = ScriptedExactIdentities::Lookup{{event_block("shown").settlement.identity_key}, 0};
        int left = c.conflicts;
        // With conflicts = 2 the counter goes 2, 1, 0: the first two lookups touch the overlay and
        // the third does not.
        lookup->during = [&] {
            if (left-- > 0) touch();
        };
        auto result = settle();
        // The hook refers to the loop's local counter, so it must be cleared before that counter
        // goes out of scope.
        lookup->during = nullptr;
        EXPECT_EQ(lookup->asked.size(), c.lookups) << c.conflicts;
        if (c.settled) {
            EXPECT_TRUE(result) << result.error().to_string();
            EXPECT_EQ(block_ids(load(kThread).blocks), std::vector<std::string>{"pending"});
        } else {
            ASSERT_FALSE(result);
            EXPECT_EQ(result.error().code(), "CONFLICT");
            // A settlement that gives up removes nothing, not even the row the history already
            // shows.
            EXPECT_EQ(block_ids(load(kThread).blocks), (std::vector<std::string>{"shown", "pending"}));
        }
    }
}

// The hook empties the overlay, so the first write conflicts. The next attempt finds nothing left
// to settle and succeeds without a second lookup.
TEST_F(WatchedChildSettlement, AnOverlayGoneAfterAConflictIsSettled) {
    store({event_block("shown")});
    lookup->during = [&] {
        auto current = repository.load(session, kThread);
        ASSERT_TRUE(current);
        ASSERT_TRUE(repository.replace(session, kThread, current->revision, {}));
    };
    EXPECT_TRUE(settle());
    EXPECT_EQ(lookup->asked.size(), 1u);
}

} // namespace
} // namespace tovalo::agents::codex::turns::watched_threads::settlement
