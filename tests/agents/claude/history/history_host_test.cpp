// Claude history through the scripted fake host: the newest window and the
// latest-page memo (host processes counted by their start records), older
// pages, the preview, the saved-message check and the outbox reconcile.
#include "history_host_fixture.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace tovalo::agents::claude::history {
namespace {


// A remembered answer is reused when the file states captured before it was read still match the
// disk. The host start count tells hits from misses: seven loads here need four hosts.
TEST_F(ClaudeHistoryHost, TheMemoServesUnchangedFilesWithoutAHost) {
    const std::string a = transcript("a.jsonl");
    const std::string b = transcript("b.jsonl");
    // The host names b twice and out of order. The memo keeps the list sorted and without
    // duplicates, so {b, a, b} is stored as {a, b}.
    scenario({history_rule(json{{"method", "history"}}, newest_page(json::array({b, a, b})))});

    ASSERT_TRUE(load());
    EXPECT_EQ(host_starts(), 1u);
    ASSERT_TRUE(entry());
    EXPECT_EQ(entry()->files, (std::vector<std::string>{a, b}));
    EXPECT_FALSE(entry()->states);  // nothing was captured before the first read

    // Still a miss, because the first entry has no states to compare. This time the file names are
    // known from that entry, so both states are captured before the host is asked and are stored
    // with the answer.
    ASSERT_TRUE(load());
    EXPECT_EQ(host_starts(), 2u);
    ASSERT_TRUE(entry()->states);
    EXPECT_EQ(entry()->states->size(), 2u);

    // The first hit: the start count stays at 2, and the timeline is still built in full from the
    // remembered answer.
    auto third = load();
    ASSERT_TRUE(third) << third.error().to_string();
    EXPECT_EQ(host_starts(), 2u);
    EXPECT_EQ(third->timeline.size(), 2u);

    transcript("a.jsonl", "{\"more\":1}\n");  // appended: a miss
    ASSERT_TRUE(load());
    EXPECT_EQ(host_starts(), 3u);
    // One miss is enough after a change. The file list was already known, so the reload captured
    // fresh states and this load hits at once.
    ASSERT_TRUE(load());
    EXPECT_EQ(host_starts(), 3u);

    fs::remove(b);  // gone: a miss, then its missing state is kept
    ASSERT_TRUE(load());
    EXPECT_EQ(host_starts(), 4u);
    // States follow the order of the sorted file list, so index 1 is b. A file recorded as absent
    // that is still absent counts as unchanged, which makes the next load a hit.
    EXPECT_FALSE(entry()->states->at(1).present);
    ASSERT_TRUE(load());
    EXPECT_EQ(host_starts(), 4u);
    EXPECT_EQ(requests("history").size(), 4u);
}

// The limit and the agent are both part of the memo key. Loads with (50, main), (100, main) and
// (50, agent7) must therefore leave three separate entries, though all of them name the same
// transcript.
TEST_F(ClaudeHistoryHost, PageSizesAndTargetsKeepEntriesOfTheirOwn) {
    const std::string a = transcript("a.jsonl");
    scenario({history_rule(json{{"method", "history"}}, newest_page(json::array({a}))),
              history_rule(json{{"method", "subagentHistory"}},
                           json{{"messages", json::array({host_assistant("s1", "sub")})}, {"files", json::array({a})}})});
    ASSERT_TRUE(load(std::nullopt, 50));
    ASSERT_TRUE(load(std::nullopt, 100));
    auto sub = load(std::string("agent7"), 50);
    ASSERT_TRUE(sub) << sub.error().to_string();
    // For a subagent window the agent id takes the place of the native id in both fields. The
    // request to the host still carries the parent conversation as sessionId, as checked below.
    EXPECT_EQ(sub->boundary_token, "agent7");
    EXPECT_EQ(sub->native_session_id, "agent7");
    EXPECT_TRUE(entry(50));
    EXPECT_TRUE(entry(100));
    EXPECT_TRUE(entry(50, "agent7"));
    EXPECT_EQ(latest::latest().entries.size(), 3u);

    const auto main_pages = requests("history");
    ASSERT_EQ(main_pages.size(), 2u);
    // The newest window of the main conversation leaves both keys out of the request, rather than
    // sending them as null.
    EXPECT_FALSE(main_pages[0].contains("agentId"));
    EXPECT_FALSE(main_pages[0].contains("before"));
    EXPECT_EQ(main_pages[1]["limit"], 100);
    const auto sub_pages = requests("subagentHistory");
    ASSERT_EQ(sub_pages.size(), 1u);
    EXPECT_EQ(sub_pages[0]["agentId"], "agent7");
    EXPECT_EQ(sub_pages[0]["sessionId"], kHostNative);
    EXPECT_EQ(sub_pages[0]["cwd"], "/p");
}

// Covers two answers that must leave no memo entry behind: a conversation the host reports as
// missing, and a file list of the wrong type.
TEST_F(ClaudeHistoryHost, AMissingConversationDropsItsEntryAndLoadsEmpty) {
    const std::string a = transcript("a.jsonl");
    scenario({history_rule(json{{"method", "history"}}, newest_page(json::array({a})))});
    ASSERT_TRUE(load());
    ASSERT_TRUE(entry());

    // The second load reaches the host although a.jsonl did not change, because a single earlier
    // load leaves an entry without states. A missing conversation is a successful, empty load, and
    // its old entry is removed.
    scenario({history_rule(json{{"method", "history"}}, json{{"messages", json::array()}, {"missing", true}})});
    auto empty = load();
    ASSERT_TRUE(empty) << empty.error().to_string();
    EXPECT_EQ(empty->load_state, chat::contracts::ChatLoadState::Empty);
    EXPECT_EQ(empty->oldest_cursor, std::nullopt);
    EXPECT_FALSE(entry());

    // Here files is a string where a list is required. The load fails as a whole, and the answer
    // is not remembered.
    scenario({history_rule(json{{"method", "history"}}, json{{"messages", json::array()}, {"files", "a"}})});
    auto bad_files = load();
    ASSERT_FALSE(bad_files);
    EXPECT_EQ(bad_files.error().code(), "JSON_ERROR");
    EXPECT_FALSE(entry());
}

// The memo holds sixteen entries. This test calls remember directly with times of its own, so the
// order of use does not depend on the clock or on how fast the test runs.
TEST_F(ClaudeHistoryHost, TheSeventeenthKeyEvictsTheEntryUsedLongestAgo) {
    const auto answer = std::make_shared<const json>(json{{"files", json::array()}});
    const auto at = std::chrono::steady_clock::time_point{} + 1h;
    const auto key = [](std::uint64_t limit) { return latest::Key{"/p", "s", "", limit}; };
    // Fills the memo to its limit, with key(i) used at i seconds past the base time. key(0) is the
    // oldest at this point.
    for (std::uint64_t i = 0; i < 16; ++i) {
        ASSERT_TRUE(latest::remember(key(i), std::nullopt, answer, {}, at + std::chrono::seconds(i)));
    }
    // A key already held evicts nothing, and is now the newest.
    ASSERT_TRUE(latest::remember(key(0), latest::Captured{{}, {}}, answer, {}, at + 100s));
    EXPECT_EQ(latest::latest().entries.size(), 16u);
    // key(0) was just moved to 100 s, so the oldest is now key(1) at 1 s. Adding key(16) at 101 s
    // has to drop key(1) and keep the size at 16.
    ASSERT_TRUE(latest::remember(key(16), std::nullopt, answer, {}, at + 101s));
    auto guard = latest::latest();
    EXPECT_EQ(guard.entries.size(), 16u);
    EXPECT_TRUE(guard.entries.contains(key(0)));
    EXPECT_FALSE(guard.entries.contains(key(1)));
    EXPECT_TRUE(guard.entries.contains(key(16)));
    // An empty file list captured as such has (empty) states: always a hit.
    ASSERT_TRUE(guard.entries.at(key(0)).states);
    EXPECT_TRUE(guard.entries.at(key(0)).states->empty());
}

// Follows a window with a live overlay from the database to the result: the reconciled blocks, the
// active run and the cursor must agree with one another, and the repair must receive the same
// blocks.
TEST_F(ClaudeHistoryHost, TheNewestWindowReconcilesItsOverlayAndHandsItToTheRepair) {
    const std::string a = transcript("a.jsonl");
    scenario({history_rule(json{{"method", "history"}}, newest_page(json::array({a})))});
    // The open run is what the window later reports as active_run, and its id is what the repair
    // gets as active_run_id.
    const std::string run = begin_run();
    // The stored overlay is read first because replace takes the revision it is meant to
    // supersede.
    auto current = repository.load(session, session);
    ASSERT_TRUE(current);
    auto blocks = chat::runs::live_timeline::overlay::recording::persistence::prepare_live_overlay_incoming(
        {lr::ChatTimelineBlock{lr::activity("live-1", lr::pb::ChatPresentationActivityKind::Event, 1, run)}},
        std::string(kHostNative), false, std::nullopt);
    ASSERT_TRUE(blocks);
    ASSERT_TRUE(repository.replace(session, session, current->revision, std::move(*blocks)));

    auto window = load();
    ASSERT_TRUE(window) << window.error().to_string();
    // In a main conversation the boundary token and the native session id are the same value. An
    // older page request has to send this token back.
    EXPECT_EQ(window->boundary_token, kHostNative);
    EXPECT_EQ(window->native_session_id, kHostNative);
    EXPECT_EQ(window->load_state, chat::contracts::ChatLoadState::Ready);
    EXPECT_EQ(window->storage_format, chat::contracts::ChatStorageFormat::Native);
    // Two is the number of messages in the host's answer, a1 and a2. The live block is not
    // included in it.
    EXPECT_EQ(window->loaded_entries, 2u);
    EXPECT_TRUE(window->has_older_entries);
    EXPECT_EQ(window->runtime, std::nullopt);
    EXPECT_EQ(window->newer_cursor, std::nullopt);
    EXPECT_EQ(window->anchor_row, std::nullopt);
    ASSERT_FALSE(window->timeline.empty());
    ASSERT_TRUE(window->active_run);
    EXPECT_EQ(window->active_run->run_id, run);
    // The saved history holds nothing that matches live-1, so the reconcile keeps the block in the
    // overlay.
    ASSERT_EQ(window->live_overlay.blocks.size(), 1u);

    ASSERT_TRUE(window->oldest_cursor);
    // Decoding takes the expected conversation as well as the token, so a cursor from another one
    // would fail here. A newest window starts at revision 0, and each older page adds one.
    auto cursor = cursor::HistoryCursor::decode(*window->oldest_cursor, kHostNative);
    ASSERT_TRUE(cursor) << cursor.error().to_string();
    EXPECT_EQ(cursor->before, kHostBefore);
    EXPECT_EQ(cursor->revision, 0u);
    // The oldest row anchors it.
    EXPECT_EQ(cursor->anchor, timeline_block_identity_key(window->timeline.front()));

    std::lock_guard lock(repair->mutex);
    ASSERT_EQ(repair->calls.size(), 1u);
    EXPECT_EQ(repair->calls[0].app_session_id, session);
    // The repair sees the overlay after the reconcile, not the blocks as they were stored.
    EXPECT_EQ(repair->calls[0].blocks, window->live_overlay.blocks);
    EXPECT_EQ(repair->calls[0].active_run_id, run);
}

// A cursor needs both a boundary from the host and a row to anchor it. The two rules differ by
// limit, so the page size passed to load selects the answer.
TEST_F(ClaudeHistoryHost, WindowCursorsWithAndWithoutBoundary) {
    scenario({history_rule(json{{"method", "history"}, {"limit", 1}},
                           json{{"messages", json::array()}, {"before", kHostBefore}, {"files", json::array()}}),
              history_rule(json{{"method", "history"}, {"limit", 2}},
                           json{{"messages", json::array({host_assistant("a1", "x")})}, {"hasOlder", "true"},
                                {"files", json::array()}})});
    // There is a boundary but no row, so nothing can anchor a cursor. The load fails instead of
    // returning a window whose older pages could not be reached.
    auto unanchored = load(std::nullopt, 1);
    ASSERT_FALSE(unanchored);
    EXPECT_EQ(unanchored.error().to_string(), "External service error: Claude history has no visible page boundary.");
    // There is a row but no boundary, so the window loads without a cursor. The text "true" in
    // hasOlder is not a boolean and reads as false.
    auto newest = load(std::nullopt, 2);
    ASSERT_TRUE(newest) << newest.error().to_string();
    EXPECT_EQ(newest->oldest_cursor, std::nullopt);
    EXPECT_FALSE(newest->has_older_entries);
    std::lock_guard lock(repair->mutex);
    EXPECT_EQ(repair->calls.size(), 1u);  // the failed window started nothing
    // This test begins no run, so the repair is called without an active run id.
    EXPECT_EQ(repair->calls[0].active_run_id, std::nullopt);
}

// Walks back two pages from the newest window, following the cursor that each answer returns. The
// rules with a before value come ahead of the general history rule, which would match those
// requests too.
TEST_F(ClaudeHistoryHost, OlderPagesComeFromTheHostAndMoveTheCursor) {
    const std::string a = transcript("a.jsonl");
    scenario({history_rule(json{{"method", "history"}, {"before", kHostBefore}},
                           json{{"messages", json::array({host_assistant("o1", "older one"), host_assistant("o2", "older two")})},
                                {"start", 8},
                                {"before", kHostOlderBefore},
                                {"hasOlder", true},
                                {"reloadRequired", true}}),
              history_rule(json{{"method", "history"}, {"before", kHostOlderBefore}},
                           json{{"messages", json::array()}, {"before", kHostBefore}}),
              history_rule(json{{"method", "history"}}, newest_page(json::array({a})))});
    // Two loads are needed before the memo can serve a window. The third one is a hit, so two
    // hosts have been started when the paging begins.
    ASSERT_TRUE(load());
    ASSERT_TRUE(load());  // the memo now holds states
    auto window = load();
    ASSERT_TRUE(window);
    EXPECT_EQ(host_starts(), 2u);
    const auto held = entry();
    ASSERT_TRUE(held);

    auto page = await(page_before(app, session, std::nullopt, *window->oldest_cursor, std::string(kHostNative), 50,
                                  options()));
    ASSERT_TRUE(page) << page.error().to_string();
    EXPECT_EQ(host_starts(), 3u);  // a boundary always reads the host
    // Reading an older page leaves the newest entry alone. Both its answer and its time of last
    // use stay as they were, so paging does not affect which entry is evicted.
    EXPECT_EQ(entry()->answer, held->answer);
    EXPECT_EQ(entry()->used, held->used);
    const auto first = cursor::HistoryCursor::decode(*window->oldest_cursor, kHostNative);
    ASSERT_TRUE(first);
    EXPECT_EQ(page->boundary_token, kHostNative);
    EXPECT_EQ(page->loaded_entries, 2u);
    EXPECT_TRUE(page->has_older_entries);
    EXPECT_TRUE(page->reload_required);
    // The request's cursor had revision 0, so this page has revision 1. The new cursor below
    // carries the same number on to the next request.
    EXPECT_EQ(page->window_revision, 1u);
    // The anchor of the request's cursor is the oldest row the caller already shows, and it marks
    // where the new rows are joined on.
    EXPECT_EQ(page->boundary_block_keys, std::vector<std::string>{first->anchor});
    ASSERT_EQ(page->prepend_blocks.size(), 2u);
    // The order runs from oldest to newest and ends with the old anchor: o1, o2, then the row they
    // go before. The next cursor is anchored at the first key, o1.
    EXPECT_EQ(page->ordered_block_keys,
              (std::vector<std::string>{timeline_block_identity_key(page->prepend_blocks[0]),
                                        timeline_block_identity_key(page->prepend_blocks[1]), first->anchor}));
    ASSERT_TRUE(page->oldest_cursor);
    const auto next = cursor::HistoryCursor::decode(*page->oldest_cursor, kHostNative);
    ASSERT_TRUE(next) << next.error().to_string();
    EXPECT_EQ(next->before, kHostOlderBefore);
    EXPECT_EQ(next->revision, 1u);
    EXPECT_EQ(next->anchor, page->ordered_block_keys.front());

    // A page without rows keeps the request's anchor.
    auto rowless = await(page_before(app, session, std::nullopt, *page->oldest_cursor, std::string(kHostNative), 50,
                                     options()));
    ASSERT_TRUE(rowless) << rowless.error().to_string();
    EXPECT_TRUE(rowless->prepend_blocks.empty());
    // The revision moves on from 1 to 2 even though no rows were added.
    EXPECT_EQ(rowless->window_revision, 2u);
    EXPECT_EQ(rowless->ordered_block_keys, std::vector<std::string>{next->anchor});
    // A page without rows still gets a cursor when the host gives a boundary, unlike a newest
    // window, because the request brings an anchor along. The answer has no hasOlder, which counts
    // as false.
    const auto anchored = cursor::HistoryCursor::decode(*rowless->oldest_cursor, kHostNative);
    ASSERT_TRUE(anchored);
    EXPECT_EQ(anchored->anchor, next->anchor);
    EXPECT_FALSE(rowless->has_older_entries);
}

// A page request names its target three times: by agent, by boundary token and by the session
// inside the cursor. The first two calls each break one of these matches and must fail without
// starting a host.
TEST_F(ClaudeHistoryHost, ACursorOfAnotherTargetIsRefusedBeforeAnyHost) {
    // The cursor is plain JSON text with these four keys, so the test can write one by hand. This
    // one belongs to the main conversation.
    const std::string token =
        json{{"anchor", "x"}, {"before", kHostBefore}, {"revision", 0}, {"session", kHostNative}}.dump();
    const std::size_t starts = host_starts();
    // The agent asks for agent7 while the boundary token still names the main conversation, so the
    // request is refused as a conflict that calls for a reload.
    auto subagent = await(page_before(app, session, std::string("agent7"), token, std::string(kHostNative), 50, options()));
    ASSERT_FALSE(subagent);
    EXPECT_EQ(subagent.error().code(), "CONFLICT");
    EXPECT_EQ(subagent.error().detail(), "The Claude history target changed. Reload the conversation.");
    // The boundary token now fits the agent, but the session inside the cursor does not, so the
    // refusal comes from the cursor check.
    auto other = await(page_before(app, session, std::string("agent7"), token, "agent7", 50, options()));
    ASSERT_FALSE(other);
    EXPECT_EQ(other.error().detail(), "The Claude history cursor does not match this conversation.");
    EXPECT_EQ(host_starts(), starts);

    scenario({history_rule(json{{"method", "subagentHistory"}}, json{{"messages", json::array({host_assistant("s", "x")})}})});
    // With the session set to agent7 the same kind of cursor is accepted. Revision 4 becomes 5,
    // and as the host gives no boundary the page ends without a cursor.
    const std::string sub_token =
        json{{"anchor", "x"}, {"before", kHostBefore}, {"revision", 4}, {"session", "agent7"}}.dump();
    auto sub_page = await(page_before(app, session, std::string("agent7"), sub_token, "agent7", 20, options()));
    ASSERT_TRUE(sub_page) << sub_page.error().to_string();
    EXPECT_EQ(sub_page->oldest_cursor, std::nullopt);
    EXPECT_EQ(sub_page->window_revision, 5u);
    // The boundary and the page size reach the host unchanged, and the agent id selects the
    // subagent's history.
    const auto sent = requests("subagentHistory");
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0]["agentId"], "agent7");
    EXPECT_EQ(sent[0]["before"], kHostBefore);
    EXPECT_EQ(sent[0]["limit"], 20);
}

// The preview takes a native id and a directory directly, without an app session. Both are checked
// before a host is started, which the count of 0 confirms.
TEST_F(ClaudeHistoryHost, PreviewOfASavedConversation) {
    const std::string native(kHostNative);
    auto no_directory = await(preview(app, native, std::nullopt, 20, options()));
    ASSERT_FALSE(no_directory);
    EXPECT_EQ(no_directory.error().to_string(), "Validation error: A project directory is required for Claude.");
    auto not_uuid = await(preview(app, "conversation-1", std::string("/p"), 20, options()));
    ASSERT_FALSE(not_uuid);
    EXPECT_EQ(not_uuid.error().to_string(), "Validation error: The Claude conversation id is invalid.");
    EXPECT_EQ(host_starts(), 0u);

    // The rule for "/gone" is listed ahead of the general one, which would match that request as
    // well.
    scenario({history_rule(json{{"method", "history"}, {"cwd", "/gone"}}, json{{"messages", json::array()}, {"missing", true}}),
              history_rule(json{{"method", "history"}},
                           json{{"messages", json::array({host_assistant("p1", "undated", std::nullopt)})},
                                {"start", 3},
                                {"hasOlder", true},
                                {"files", json::array()}})});
    // A missing conversation is an error in a preview, whereas load_timeline returns an empty
    // window for it.
    auto missing = await(preview(app, native, std::string("/gone"), 20, options()));
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().code(), "NOT_FOUND_ERROR");
    EXPECT_EQ(missing.error().detail(), "This Claude conversation is not saved in this workspace.");

    auto shown = await(preview(app, native, std::string("/p"), 20, options()));
    ASSERT_TRUE(shown) << shown.error().to_string();
    EXPECT_TRUE(shown->has_older);
    EXPECT_EQ(shown->messages, 1u);
    ASSERT_EQ(shown->rows.size(), 1u);
    // The record has no timestamp, so the row's time is 0 rather than a failure or the current
    // time.
    EXPECT_EQ(shown->rows[0].timestamp(), 0);
    // The third part of the ordering key is the row's position in the whole conversation. This is
    // the first row of a page that starts at 3, so it is 3.
    EXPECT_EQ(shown->rows[0].source_order().ordering_key().at(2), 3u);
}

// An app session with a stored Claude operation, for the reconcile.
class ClaudeOperationReconcile : public ClaudeHistoryHost {
protected:
    // Stores op-1 with the native message id that the host is asked about and the run id that a
    // proven send reports.
    void SetUp() override {
        ClaudeHistoryHost::SetUp();
        exec("INSERT INTO claude_operations (app_session_id, operation_id, native_message_id, run_id, display_text, "
             "attachments, created_at) VALUES ($1, 'op-1', 'native-msg-1', 'run-7', 'Hello', '[]', 5)",
             {session});
    }
    // Runs the reconcile for the fixture's session unless `of` names another. Success with nullopt
    // means there is no proof of a send, and an error is plain text.
    Reconciled reconcile(std::string operation, std::optional<std::string> expected = std::nullopt,
                         std::chrono::milliseconds limit = 10s, std::optional<std::string> of = std::nullopt) {
        return await(reconcile_operation(app, of.value_or(session), std::move(operation), std::move(expected),
                                         options(limit)));
    }
    // Takes a whole action, not just a result, so a test can also make the host report an error or
    // stay silent.
    static json saved_rule(json answer) {
        return {{"match", {{"method", "messageSaved"}}}, {"actions", json::array({std::move(answer)})}};
    }
    // Counts the close requests the host received, which shows that the code under test shut it
    // down.
    std::size_t closes() const { return requests("close").size(); }
};

// These outcomes are decided from the database and the arguments alone. The scripted host would
// confirm the message if asked, so a skipped check would show up as a host start and a ledger row.
TEST_F(ClaudeOperationReconcile, ChecksWithoutAHostComeFirst) {
    // This session has a stored operation but no row in claude_sessions, so its case can fail only
    // for want of the binding.
    insert_session_row("not-claude");
    exec("INSERT INTO claude_operations (app_session_id, operation_id, native_message_id, run_id, display_text, "
         "attachments, created_at) VALUES ('not-claude', 'op-1', 'm', 'r', 't', '[]', 1)");
    scenario({saved_rule({{"answer", {{"result", {{"saved", true}}}}}})});
    struct Case {
        std::string name;
        std::string operation;
        std::optional<std::string> expected;
        std::optional<std::string> of;
        std::optional<std::string> failure;  // none: no proof
    };
    // One expected id has a character too many and the other lacks its first, so the ids must
    // match in full, not in part. An unknown operation is no error; it just gives no proof.
    const std::vector<Case> cases{
        {"other Claude session", "op-1", std::string(kHostNative) + "x", std::nullopt,
         "This operation belongs to a different Claude session."},
        {"shorter Claude session", "op-1", std::string(kHostNative).substr(1), std::nullopt,
         "This operation belongs to a different Claude session."},
        {"no binding", "op-1", std::nullopt, std::string("not-claude"), "Validation error: This is not a Claude session."},
        {"no session", "op-1", std::nullopt, std::string("nobody"), "Validation error: The chat session does not exist."},
        {"unknown operation", "op-2", std::string(kHostNative), std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        auto outcome = reconcile(c.operation, c.expected, 10s, c.of);
        if (c.failure) {
            ASSERT_FALSE(outcome) << c.name;
            EXPECT_EQ(outcome.error(), *c.failure) << c.name;
        } else {
            ASSERT_TRUE(outcome) << c.name << ": " << outcome.error();
            EXPECT_EQ(*outcome, std::nullopt) << c.name;
        }
    }
    EXPECT_EQ(host_starts(), 0u);
    EXPECT_EQ(ledger_status(), std::nullopt);
}

// Follows a proven send from the host's answer to the returned result and the ledger row, and
// checks that the host is closed afterwards.
TEST_F(ClaudeOperationReconcile, ASavedMessageIsRecordedAsSent) {
    scenario({saved_rule({{"answer", {{"result", {{"saved", true}}}}}})});
    auto outcome = reconcile("op-1", std::string(kHostNative));
    ASSERT_TRUE(outcome) << outcome.error();
    ASSERT_TRUE(*outcome);
    const auto& sent = **outcome;
    EXPECT_EQ(sent.status, chat::contracts::ChatSendStatus::Sent);
    EXPECT_EQ(sent.operation_id, "op-1");
    EXPECT_EQ(sent.run_id, "run-7");
    // The thread is the native conversation, and the turn is the stored native message id, the one
    // the host was asked about.
    EXPECT_EQ(sent.thread_id, kHostNative);
    EXPECT_EQ(sent.turn_id, "native-msg-1");
    // The host confirms that the message is saved but not when it was accepted, so that time stays
    // empty.
    EXPECT_EQ(sent.accepted_at, std::nullopt);
    ASSERT_TRUE(sent.completed_at);
    // The bound shows that the time is in milliseconds; a current time in seconds would be about a
    // thousand times too small to pass.
    EXPECT_GT(*sent.completed_at, 1'700'000'000'000);
    EXPECT_EQ(ledger_status(), "sent");
    const auto asked = requests("messageSaved");
    ASSERT_EQ(asked.size(), 1u);
    EXPECT_EQ(asked[0]["cwd"], "/p");
    EXPECT_EQ(asked[0]["sessionId"], kHostNative);
    EXPECT_EQ(asked[0]["messageId"], "native-msg-1");
    EXPECT_EQ(closes(), 1u);
}

// Whatever the host says short of a clear yes, the ledger must stay without a row for op-1 and the
// host must be closed.
TEST_F(ClaudeOperationReconcile, NoProofOrAFailedAnswerWritesNothingAndStopsTheHost) {
    struct Case {
        std::string name;
        json action;
        std::chrono::milliseconds limit;
        std::optional<std::string> failure;  // none: no proof
    };
    // A clear false is a valid answer that gives no proof. A text "true" or an absent key is
    // malformed and fails instead of counting as false. The silent host gets 300 ms, so its
    // timeout does not cost the test ten seconds.
    const std::vector<Case> cases{
        {"not saved", {{"answer", {{"result", {{"saved", false}}}}}}, 10s, std::nullopt},
        {"text saved", {{"answer", {{"result", {{"saved", "true"}}}}}}, 10s, std::string("JSON error: ")},
        {"no saved", {{"answer", {{"result", json::object()}}}}, 10s, std::string("JSON error: ")},
        {"host error", {{"answer", {{"error", "boom"}}}}, 10s, std::string()},
        {"silent host", {{"sleep_ms", 0}}, 300ms, std::string("External service error: Claude host request timed out")},
    };
    // Recorded requests add up across scenarios, so the close count is compared with a running
    // total that grows by one per case.
    std::size_t expected_closes = 0;
    for (const auto& c : cases) {
        scenario({saved_rule(c.action)});
        auto outcome = reconcile("op-1", std::nullopt, c.limit);
        ++expected_closes;
        if (c.failure) {
            ASSERT_FALSE(outcome) << c.name;
            EXPECT_TRUE(outcome.error().starts_with(*c.failure)) << c.name << ": " << outcome.error();
        } else {
            ASSERT_TRUE(outcome) << c.name << ": " << outcome.error();
            EXPECT_EQ(*outcome, std::nullopt) << c.name;
        }
        EXPECT_EQ(closes(), expected_closes) << c.name;  // stopped before the outcome came back
        EXPECT_EQ(ledger_status(), std::nullopt) << c.name;
    }
}

// The host confirms the message, but the result cannot be stored. The caller must get an error and
// not a sent result that the ledger lacks.
TEST_F(ClaudeOperationReconcile, ALedgerRefusalIsReturnedAsItsText) {
    scenario({saved_rule({{"answer", {{"result", {{"saved", true}}}}}})});
    // Removing the table makes the ledger write fail while the session and operation lookups
    // before it still work.
    exec("DROP TABLE chat_operation_ledger");
    auto outcome = reconcile("op-1");
    ASSERT_FALSE(outcome);
    // The rest of the wording comes from the database, so the test looks just for the table's
    // name.
    EXPECT_NE(outcome.error().find("chat_operation_ledger"), std::string::npos) << outcome.error();
}

// Calls the check directly, without a stored operation. A host that answers with an error must
// have been closed by the time the failure is returned.
TEST_F(ClaudeHistoryHost, TheSavedMessageCheckStopsAFailingHost) {
    scenario({{{"match", {{"method", "messageSaved"}}}, {"actions", json::array({{{"answer", {{"error", "no"}}}}})}}});
    auto failed = await(message_is_saved(app, "/p", std::string(kHostNative), "m-1", options()));
    ASSERT_FALSE(failed);
    EXPECT_EQ(requests("close").size(), 1u);
    // The result is a list instead of an object. Its one element is read by position as the saved
    // flag, so [true] counts as saved.
    scenario({{{"match", {{"method", "messageSaved"}}}, {"actions", json::array({{{"answer", {{"result", json::array({true})}}}}})}}});
    auto saved = await(message_is_saved(app, "/p", std::string(kHostNative), "m-1", options()));
    ASSERT_TRUE(saved) << saved.error().to_string();
    EXPECT_TRUE(*saved);
}

} // namespace
} // namespace tovalo::agents::claude::history
