// A turn taken up from a snapshot: its saved entries read page by page through
// the scripted app-server, identity items taken from the saved history only,
// user messages settled in a real outbox and ledger, command output stored and
// the items replayed into the live timeline.
#include "agents/codex/turns/lifecycle/live_event_handler/snapshot_reconciliation.hpp"

#include "agents/codex/app_server/client/conversation/turns.hpp"
#include "agents/codex/turns/lifecycle/recovery/rejoin_fixture.hpp"

#include <fstream>
#include <sstream>

namespace tovalo::agents::codex::turns::lifecycle::live_event_handler::snapshot_reconciliation {
namespace {

using namespace recovery::testing_support;

// Wraps an item the way the saved history lists it, next to the id of its turn. A null `created`
// leaves `createdAtMs` out altogether instead of storing a null, and the json type lets a test
// pass a fraction or an unsigned number as the time.
json entry(const std::string& turn, json item, json created = nullptr) {
    json e = {{"turnId", turn}, {"item", std::move(item)}};
    if (!created.is_null()) e["createdAtMs"] = std::move(created);
    return e;
}
// An empty `client_id` leaves the key out, so the message then names no operation to settle.
json user_message(const std::string& id, const std::string& client_id) {
    json item = {{"id", id}, {"type", "userMessage"}, {"content", json::array()}};
    if (!client_id.empty()) item["clientId"] = client_id;
    return item;
}
// No output and an empty output are different inputs: `std::nullopt` leaves `aggregatedOutput`
// absent, while "" writes the key with an empty string. The replay test uses both for running
// commands.
json command(const std::string& id, const std::string& status, std::optional<std::string> output) {
    json item = {{"id", id}, {"type", "commandExecution"}, {"command", "ls"}, {"status", status}};
    if (output) item["aggregatedOutput"] = *output;
    return item;
}
// Keeps the order of the items, so comparing the result checks order as well as membership. An
// item without an id shows up as "?" rather than being skipped.
std::vector<std::string> ids_of(const json& items) {
    std::vector<std::string> out;
    for (const auto& item : items) out.push_back(item.value("id", "?"));
    return out;
}

TEST(SavedIdentity, IdentityItemsComeOnlyFromSavedEntriesAndOtherItemsOnlyFromTheSnapshot) {
    // The entries cover user and agent messages, two reasoning items and a command. The times 5,
    // 10 and 11 are usable; 1.5 and the unsigned 64-bit maximum are not, yet the items `r` and
    // `big` that carry them are still expected in the result.
    const std::vector<json> saved = {
        entry("u", user_message("saved-user", "op-1"), 5),
        entry("u", agent_message("saved-m", "Saved."), 10),
        entry("u", {{"id", "r"}, {"type", "reasoning"}}, 1.5),
        entry("u", {{"id", "big"}, {"type", "reasoning"}}, json(std::numeric_limits<std::uint64_t>::max())),
        entry("u", command("saved-c", "completed", "x"), 11),
    };
    // `snap-m` and `snap-user` are identity items and must give way to their saved counterparts.
    // The item without a type is dropped too, which leaves `c` and `p` to be taken from here.
    const json snapshot = {{"id", "u"},
                           {"status", "inProgress"},
                           {"items",
                            {agent_message("snap-m", "Snap."), command("c", "completed", "out"), {{"id", "typeless"}},
                             user_message("snap-user", "op-9"), {{"id", "p"}, {"type", "plan"}}}}};
    const auto recovered = saved_identity::with_saved_identity(snapshot, saved);
    // Saved identity items come first in saved order, followed by the remaining snapshot items in
    // theirs. `saved-c` is missing because a command is not taken from the saved entries, although
    // its time is still kept in `item_times`.
    EXPECT_EQ(ids_of(recovered.turn["items"]), (std::vector<std::string>{"saved-user", "saved-m", "r", "big", "c", "p"}));
    EXPECT_EQ(recovered.turn["status"], "inProgress");
    EXPECT_EQ(recovered.item_times,
              (timeline::live_timeline::recovery::ItemTimes{{"saved-user", 5}, {"saved-m", 10}, {"saved-c", 11}}))
        << "a fraction or a number past the signed 64-bit range gives no time";

    // With no saved entries there is no fallback to the snapshot's own messages: they are left
    // out, and the command and the plan remain.
    const auto without_saved = saved_identity::with_saved_identity(snapshot, {});
    EXPECT_EQ(ids_of(without_saved.turn["items"]), (std::vector<std::string>{"c", "p"}));
}

TEST(SavedIdentity, ATurnsRunOfEntriesEndsAtTheFirstEntryOfAnotherTurnAfterIt) {
    // Pages list the newest entry first. `done` is true once an entry of another turn follows a
    // collected one: in the first case two entries are taken, `older` ends the run, and the `u`
    // after it is ignored. A page that ends inside the run, or before it starts, asks for another
    // page. An entry whose `turnId` is not a string is passed over, and a page that is not an
    // array yields nothing.
    struct Case {
        json page;
        bool done;
        std::size_t collected;
    } cases[] = {
        {json::array({entry("newer", {}), entry("u", {}), entry("u", {}), entry("older", {}), entry("u", {})}), true, 2},
        {json::array({entry("newer", {}), entry("u", {})}), false, 1},
        {json::array({entry("newer", {})}), false, 0},
        {json::array({{{"turnId", 4}}, entry("u", {})}), false, 1},
        {json::object(), false, 0},
    };
    for (const auto& c : cases) {
        std::vector<json> collected;
        EXPECT_EQ(saved_identity::collect_turn_entries(c.page, "u", collected), c.done) << c.page.dump();
        EXPECT_EQ(collected.size(), c.collected) << c.page.dump();
    }
    // The run may end exactly at a page boundary. The new page holds no entry of `u`, so the
    // earlier content of the output vector is what tells "the run is over" from "the run has not
    // begun".
    std::vector<json> earlier = {entry("u", {})};
    EXPECT_TRUE(saved_identity::collect_turn_entries(json::array({entry("older", {})}), "u", earlier))
        << "an entry collected on an earlier page counts";
}

// Adds command output storage to the rejoin fixture, with a scripted stager and a scripted store,
// plus helpers that seed and read back the outbox and the operation ledger for `session_`.
class SnapshotReconciliation : public RejoinTest {
protected:
    void SetUp() override {
        RejoinTest::SetUp();
        std::filesystem::create_directories(dir_.path() / "stages");
        stager_ = std::make_shared<tovalo::testing::live_timeline_test_support::ScriptedStager>(dir_.path() / "stages");
        command_output::staged::install_command_output_stager(stager_);
        // The store is registered under its base type, while `store_` keeps the scripted type.
        // Both point to one object, so the tests see what the code under test wrote.
        app_->manage<command_output::CommandOutputStore>(std::shared_ptr<command_output::CommandOutputStore>(store_));
    }
    void TearDown() override {
        // The stager is installed through a free function rather than held by the fixture, so it
        // has to be taken out again; otherwise it would outlast this test while its directory lies
        // under this test's `dir_`.
        command_output::staged::install_command_output_stager(nullptr);
        RejoinTest::TearDown();
    }
    std::expected<std::vector<json>, std::string> saved_entries(const std::shared_ptr<CodexAppServerClient>& client) {
        return pumped(saved_identity::saved_turn_entries(client, "t", std::nullopt, "u"));
    }
    // Builds one scripted step: a list request for thread `t` and the single reply to it. Callers
    // name just the params that matter to them, so some give a limit and others no more than the
    // cursor.
    json items_page(json params, json reply) {
        params["threadId"] = "t";
        return {{"method", "thread/items/list"}, {"params", std::move(params)}, {"actions", {{{"reply", std::move(reply)}}}}};
    }

    void queue_operation(const std::string& operation_id) {
        auto queued = chat::outbox::testing::queued_entry("q-" + operation_id, operation_id);
        queued.session_id = session_;
        queued.selection_snapshot = runtime::SessionChatSettingsPair{"gpt-5", "high"};
        // The change is a function from the current entries to the new ones, so the operation is
        // appended and entries queued before it stay. `queued` is captured by value, which keeps
        // the lambda independent of this function's locals.
        auto written = on_caller(chat::outbox::storage::persistence::mutate_session_entries_by(
            app_, session_, true, [queued](auto entries) {
                entries.push_back(queued);
                return entries;
            }));
        // A failed ASSERT returns from the function it stands in, which must therefore return
        // void. The helpers below that return a value use EXPECT and a fallback result instead.
        ASSERT_TRUE(written) << written.error().to_string();
    }
    // Writes a row with a status and a time but no item id, so an item id found later for this
    // operation must have come from the reconciliation.
    void seed_ledger(const std::string& operation_id, std::string status) {
        chat::contracts::ChatOperationLedgerEntry ledger_entry;
        ledger_entry.status = std::move(status);
        ledger_entry.updated_at = 5;
        auto written = chat::operation_ledger::repository::persist_operation_ledger_entry(*settings_, session_,
                                                                                         operation_id, ledger_entry);
        ASSERT_TRUE(written) << written.error();
    }
    // A failed read reports a test failure and then counts as "not held". The streamed `error()`
    // is evaluated only when the expectation fails, so it is not touched on a successful result.
    bool outbox_holds(const std::string& operation_id) {
        auto held = on_caller(
            chat::outbox::storage::persistence::session_outbox_contains_operation(app_, session_, operation_id));
        EXPECT_TRUE(held) << held.error().to_string();
        return held && *held;
    }
    // "(none)" stands for an operation without a ledger row, which keeps it apart from every real
    // status a test compares with.
    std::string ledger_status(const std::string& operation_id) {
        auto found = chat::operation_ledger::repository::load_operation_ledger_entry(*settings_, session_, operation_id);
        EXPECT_TRUE(found) << found.error();
        return found && *found ? (*found)->status : std::string("(none)");
    }
    // "(none)" covers both an operation without a ledger row and a row that has no item id. Check
    // `ledger_status` as well to tell them apart, as the replay test does for `op-3` and `op-4`.
    std::string recorded_item(const std::string& operation_id) {
        auto item = chat::operation_ledger::repository::durable_user_message_item_id(*settings_, session_, operation_id);
        EXPECT_TRUE(item) << item.error();
        return item && *item ? **item : std::string("(none)");
    }

    // Created in `SetUp`, since it needs a directory under `dir_`; the store below needs no path
    // and is made together with the fixture.
    std::shared_ptr<tovalo::testing::live_timeline_test_support::ScriptedStager> stager_;
    std::shared_ptr<tovalo::testing::live_timeline_test_support::ScriptedCommandOutputStore> store_ =
        std::make_shared<tovalo::testing::live_timeline_test_support::ScriptedCommandOutputStore>();
};

TEST_F(SnapshotReconciliation, ATurnAcrossTwoPagesIsCollectedOldestFirstAndTheReadStopsAtAnotherTurn) {
    json first = json::array(), second = json::array();
    // The first page holds e199 down to e100. The second goes on with e99 down to e50 and then
    // fifty entries of `older`, so the turn has 100 + 50 = 150 entries and its run ends in the
    // middle of a page.
    for (int i = 199; i >= 100; --i) first.push_back(entry("u", {{"id", "e" + std::to_string(i)}}));
    for (int i = 99; i >= 50; --i) second.push_back(entry("u", {{"id", "e" + std::to_string(i)}}));
    for (int i = 49; i >= 0; --i) second.push_back(entry("older", {{"id", "o" + std::to_string(i)}}));
    // The steps are told apart by their cursor, not by their place in the list: the request with
    // the null cursor comes first although its step is written second. The second page still
    // offers `c2`, for which no step exists, so the reader has to stop on its own.
    scenario(json::array({items_page({{"cursor", "c1"}, {"limit", 100}}, {{"data", second}, {"nextCursor", "c2"}}),
                          items_page({{"cursor", nullptr}, {"limit", 100}}, {{"data", first}, {"nextCursor", "c1"}})}));
    auto client = start_client();
    ASSERT_TRUE(client);
    auto saved = saved_entries(client);
    ASSERT_TRUE(saved) << saved.error();
    ASSERT_EQ(saved->size(), 150u);
    // The pages arrive newest first, so e50 in front shows that the collected entries were
    // reversed as a whole, not page by page.
    EXPECT_EQ(saved->front()["item"]["id"], "e50");
    EXPECT_EQ(saved->back()["item"]["id"], "e199");
    EXPECT_EQ(received_count("thread/items/list"), 2) << "no page after the turn's run ended";
}

// A turn the saved history does not hold is looked for within the page bound
// and found nowhere, not through the whole thread.
TEST_F(SnapshotReconciliation, AMissingTurnIsLookedForWithinThePageBound) {
    // Five pages more than the bound, so the history cannot run out first. A request count equal
    // to the bound then proves that the bound ended the read.
    constexpr std::size_t kPages = saved_identity::kSavedItemsPageLimit + 5;
    json stored = json::array();
    for (std::size_t i = 0; i < kPages * saved_identity::kSavedItemsPageSize; ++i) {
        stored.push_back(entry("older", {{"id", "o" + std::to_string(i)}}));
    }
    scenario(json::array());
    const auto file = layout_.runtime.storage_home / "fake-scenario.json";
    // The stored history is merged into the scenario file that `scenario` set up. Both streams are
    // temporaries that close at the end of their statement, so the file is complete before the
    // client starts.
    json all;
    std::ifstream(file) >> all;
    all["thread_items"] = {{"t", {{"envelopes", std::move(stored)}}}};
    std::ofstream(file, std::ios::trunc) << all.dump();
    auto client = start_client();
    ASSERT_TRUE(client);
    auto saved = saved_entries(client);
    ASSERT_TRUE(saved) << saved.error();
    EXPECT_TRUE(saved->empty());
    EXPECT_EQ(received_count("thread/items/list"), static_cast<int>(saved_identity::kSavedItemsPageLimit));
}

TEST_F(SnapshotReconciliation, ARepeatedCursorOrAPageWithoutDataFailsTheRead) {
    // The null cursor leads to `c1`, whose page names `c1` again. Both pages hold entries of `u`
    // alone, so the run never ends and the repeated cursor is what stops the read. The last step
    // has no params and answers the read of `other-thread` below, which the steps tied to thread
    // `t` do not fit.
    scenario(json::array({items_page({{"cursor", "c1"}}, {{"data", json::array({entry("u", {})})}, {"nextCursor", "c1"}}),
                          items_page({{"cursor", nullptr}}, {{"data", json::array({entry("u", {})})}, {"nextCursor", "c1"}}),
                          {{"method", "thread/items/list"}, {"actions", {{{"reply", {{"nextCursor", "c1"}}}}}}}}));
    auto client = start_client();
    ASSERT_TRUE(client);
    auto saved = saved_entries(client);
    // The entries gathered before the repeat are not returned as a partial result; the caller gets
    // the error alone.
    ASSERT_FALSE(saved);
    EXPECT_EQ(saved.error(), "thread/items/list repeated an opaque cursor");
    auto no_data = pumped(saved_identity::saved_turn_entries(client, "other-thread", std::nullopt, "u"));
    ASSERT_FALSE(no_data);
    EXPECT_EQ(no_data.error(), "thread/items/list returned no data array");
}

TEST_F(SnapshotReconciliation, AFailedSavedReadIsLoggedAndTheSnapshotIsReplayedWithoutIdentityItems) {
    // Both pages deliver usable messages before the cursor repeats, so the test also shows that
    // entries read before the failure are neither replayed nor settled.
    scenario(json::array({items_page({{"cursor", "c1"}}, {{"data", json::array({entry("u", user_message("i1", "op-1"))})},
                                                         {"nextCursor", "c1"}}),
                          items_page({{"cursor", nullptr}}, {{"data", json::array({entry("u", agent_message("m", "x"))})},
                                                            {"nextCursor", "c1"}})}));
    auto client = start_client();
    ASSERT_TRUE(client);
    queue_operation("op-1");
    const json snapshot = {{"id", "u"}, {"status", "inProgress"},
                           {"items", {agent_message("snap-m", "Snap."), {{"id", "p"}, {"type", "plan"}}}}};
    // The call returns no result to check, so the failed read can be seen only in the log and in
    // what was replayed.
    pumped_void(reconcile_recovered_turn_snapshot(client, RecoveredTurnContext{app_, session_, run_id_, "t", "u", {}},
                                                  snapshot, timeline_, live()));
    EXPECT_NE(log().find("Could not read the saved items of recovered Codex turn 't:u': thread/items/list repeated an "
                         "opaque cursor"),
              std::string::npos)
        << log();
    std::vector<std::string> projected;
    for (const auto& call : projection_->taken()) projected.push_back(call.item.value("id", "?"));
    // `snap-m` is dropped even though no saved message replaces it, which leaves the plan.
    EXPECT_EQ(projected, (std::vector<std::string>{"p"}));
    EXPECT_TRUE(outbox_holds("op-1")) << "no user message is settled without saved entries";
}

TEST_F(SnapshotReconciliation, UserMessagesAreSettledCommandsStoredAndItemsReplayedButNeverUserMessages) {
    // Newest first, with one user message for each state an operation can be in: `op-1` and `op-4`
    // are queued, `op-2` is already sent, and `op-3` is neither. The spaces around `op-2` must be
    // trimmed for it to match its ledger row, and the message of `op-4` has an empty item id.
    const json saved = json::array({
        entry("u", agent_message("saved-m", "Saved text."), 2000),
        entry("u", user_message("i3", "op-3"), 1003),
        entry("u", user_message("i2", " op-2 "), 1002),
        entry("u", user_message("i1", "op-1"), 1001),
        entry("u", user_message("", "op-4"), 1000),
    });
    scenario(json::array({items_page({{"cursor", nullptr}}, {{"data", saved}})}));
    auto client = start_client();
    ASSERT_TRUE(client);
    queue_operation("op-1");
    queue_operation("op-4");
    seed_ledger("op-2", "sent");
    // Two commands start out as failed stores. They differ in the snapshot: `c-gone` has an empty
    // output and must stay unavailable, while `c-retry` brings "again\n" and must be stored.
    timeline_.command_outputs.insert_or_assign("c-gone", timeline::live_timeline::CommandOutputUnavailable{});
    timeline_.command_outputs.insert_or_assign("c-retry", timeline::live_timeline::CommandOutputUnavailable{});
    // Bytes streamed before the connection was lost.
    store_->preset("c-run-empty", "streamed\n");
    store_->preset("c-done-empty", "streamed\n");

    const json snapshot = {{"id", "u"},
                           {"status", "inProgress"},
                           {"items",
                            {user_message("snap-user", "op-1"), agent_message("snap-m", "Snap."),
                             command("c-done", "completed", "out\n"), command("c-run", "inProgress", std::nullopt),
                             command("c-gone", "completed", ""), command("c-retry", "completed", "again\n"),
                             command("c-run-empty", "inProgress", ""), command("c-done-empty", "completed", "")}}};
    pumped_void(reconcile_recovered_turn_snapshot(client, RecoveredTurnContext{app_, session_, run_id_, "t", "u", {}},
                                                  snapshot, timeline_, live()));

    // Settling a queued message has three effects: the entry leaves the outbox, the ledger says
    // sent, and the saved item id `i1` is recorded rather than the snapshot's `snap-user`.
    EXPECT_FALSE(outbox_holds("op-1"));
    EXPECT_EQ(ledger_status("op-1"), "sent");
    EXPECT_EQ(recorded_item("op-1"), "i1");
    EXPECT_EQ(ledger_status("op-2"), "sent");
    EXPECT_EQ(recorded_item("op-2"), "i2") << "already sent: only the identity is recorded";
    EXPECT_EQ(ledger_status("op-3"), "(none)") << "neither queued nor sent: left alone";
    EXPECT_EQ(recorded_item("op-3"), "(none)");
    EXPECT_FALSE(outbox_holds("op-4")) << "a message without an item id is still committed";
    EXPECT_EQ(ledger_status("op-4"), "sent");
    EXPECT_EQ(recorded_item("op-4"), "(none)");

    // Reduces the timeline's entry for a command to a word the table can hold. It uses `find`, so
    // asking about a command without an entry does not create one.
    auto projection_of = [&](const std::string& id) -> std::string {
        auto it = timeline_.command_outputs.find(id);
        if (it == timeline_.command_outputs.end()) return "none";
        return std::holds_alternative<timeline::live_timeline::CommandOutputUnavailable>(it->second) ? "unavailable"
                                                                                                     : "descriptor";
    };
    const auto calls = store_->taken_calls();
    // The store operations each command met ("<operation> <command id> ...").
    auto calls_for = [&](const std::string& id) {
        // Reads the first two words of each call and ignores the rest: a call that starts with
        // "materialize c-done" adds "materialize" to the list for `c-done`. Repeated calls stay in
        // the list, so storing twice would fail the comparison.
        std::vector<std::string> out;
        for (const auto& call : calls) {
            std::istringstream words(call);
            std::string operation, command_id;
            words >> operation >> command_id;
            if (command_id == id) out.push_back(operation);
        }
        return out;
    };
    // The expected end state of each command, seen from the timeline, the store calls and the
    // stored row. In `complete`, false means a row that is still open, as for `c-run-empty` with
    // its preset bytes, while no value means that the store has no row at all, as for `c-run`.
    struct StoredCommand {
        std::string id;
        std::string projection;
        std::vector<std::string> store_calls;
        std::optional<bool> complete;  // none: no row
        std::string bytes;
        std::string why;
    } commands[] = {
        {"c-done", "descriptor", {"materialize"}, true, "out\n", "the snapshot's output stored"},
        {"c-run", "none", {}, std::nullopt, "", "running without output: neither materialized nor marked"},
        {"c-gone", "unavailable", {}, std::nullopt, "", "an empty snapshot does not retry a failed store"},
        {"c-retry", "descriptor", {"materialize"}, true, "again\n", "a real snapshot replaces a failed store"},
        {"c-run-empty", "none", {}, false, "streamed\n", "running with an empty output: its streamed bytes stay open"},
        {"c-done-empty", "descriptor", {"mark_complete"}, true, "streamed\n",
         "completed with an empty output: its streamed bytes are only marked complete"},
    };
    for (const auto& c : commands) {
        EXPECT_EQ(projection_of(c.id), c.projection) << c.id << ": " << c.why << "\n" << log();
        EXPECT_EQ(calls_for(c.id), c.store_calls) << c.id << ": " << c.why;
        const auto row = store_->rows.find(c.id);
        EXPECT_EQ(row == store_->rows.end() ? std::nullopt : std::optional(row->second.complete), c.complete)
            << c.id << ": " << c.why;
        // A command for which nothing was stored is expected to compare equal to an empty string.
        EXPECT_EQ(store_->artifacts[c.id], c.bytes) << c.id << ": " << c.why;
    }

    std::vector<std::string> projected;
    // Keeps the last call for each id, so a repeated replay would not show here; the ordered
    // `projected` list is what catches duplicates.
    std::map<std::string, std::pair<std::int64_t, bool>> seen;
    for (const auto& call : projection_->taken()) {
        const std::string id = call.item.value("id", "?");
        projected.push_back(id);
        seen[id] = {call.time_ms, call.completed};
        EXPECT_NE(call.item.value("type", ""), "userMessage");
        EXPECT_EQ(call.turn_id, "u");
    }
    // The saved agent message leads and the commands follow in snapshot order. The four saved user
    // messages are absent: they were settled, not replayed.
    EXPECT_EQ(projected, (std::vector<std::string>{"saved-m", "c-done", "c-run", "c-gone", "c-retry", "c-run-empty",
                                                   "c-done-empty"}));
    // The time is the `createdAtMs` of the saved entry, carried through to the replay.
    EXPECT_EQ(seen["saved-m"].first, 2000);
    EXPECT_FALSE(seen["c-run"].second) << "a running command is replayed as started";
    EXPECT_TRUE(seen["c-done"].second);
}

} // namespace
} // namespace tovalo::agents::codex::turns::lifecycle::live_event_handler::snapshot_reconciliation
