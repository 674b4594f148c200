// Windows opened at an anchor over the scripted app-server's item history:
// which anchors are refused before any page is read, where each kind of place
// opens on the newest, the second and a deeper page, the notices of places
// that are not found, and the bound of the scan.
#include "agents/codex/history/timeline/protocol/window.hpp"

#include "agents/codex/history/timeline/protocol/window_fixture.hpp"

namespace tovalo::agents::codex::history::timeline::protocol::window {
namespace {

using namespace testing_support;
using namespace std::string_literals;
using chat::presentation::messages::anchor::ChatTimelineAnchor;
using chat::presentation::messages::anchor::ChatTimelineRowKey;

// ChatTimelinePlace holds either a timeline anchor or a row key, and the type put between the
// braces picks which. The anchor form serves tokens such as Before, After and Newer; the row form
// below names one row by its type and id.
ChatTimelinePlace token_place(ChatTimelineAnchor anchor) { return ChatTimelinePlace{std::move(anchor)}; }
ChatTimelinePlace row_place(std::string type, std::string id) {
    return ChatTimelinePlace{ChatTimelineRowKey{std::move(type), std::move(id)}};
}

// Six replies read two at a time: the newest page a5 a6, then a3 a4, then a1 a2.
class CodexAnchoredWindow : public CodexWindowTest {
protected:
    // The order matters. The history must be scripted before start(), and the whole timeline is
    // read once so that later tests can name rows by the keys the real reader gave them. The
    // request count is taken last, so the pages read here are left out of what pages_read()
    // reports. The assertion on six keys guards the fixed indices the tests use.
    void SetUp() override {
        CodexWindowTest::SetUp();
        world_.add_session("s-other");
        histories({{"t", {{"envelopes", shown_rows(6)}}}});
        start();
        auto all = on_caller(build_protocol_chat_window_result(guard(), source()));
        ASSERT_TRUE(all) << text_of(all);
        keys_ = keys_of(all->timeline);
        ASSERT_EQ(keys_.size(), 6u);
        requests_before_ = item_requests().size();
    }

    // Opens a window with a page size of two, on the main timeline or on a child thread. The
    // source is built in its own statement because value_or copies the child id, and the id is
    // moved away in the call that follows.
    Result<ChatLoadResult> anchored(ChatTimelinePlace anchor, std::optional<std::string> child = std::nullopt) {
        auto s = source(child.value_or(""), 2);
        return on_caller(build_protocol_anchored_window_result(guard(), std::move(s), std::move(anchor), token(),
                                                               std::move(child)));
    }
    // Counts from the end of SetUp, not from the last call, so within one test the number adds up
    // over all windows opened so far.
    std::size_t pages_read() { return item_requests().size() - requests_before_; }
    // The row is a zero-based index into keys_: newer_after(2) asks for what follows a3. The
    // anchor carries the current source token, since a request with another token is refused.
    ChatTimelinePlace newer_after(std::size_t row) {
        return token_place(ChatTimelineAnchor{ChatTimelineAnchor::Newer{token(), keys_[row]}});
    }
    // The encoded form of the same anchor, for comparing with the newer_cursor a window hands
    // back. A cursor after row 3 means that the client holds everything up to a4 and goes on with
    // a5.
    std::string newer_cursor_after(std::size_t row) {
        return ChatTimelineAnchor{ChatTimelineAnchor::Newer{token(), keys_[row]}}.encode();
    }
    // The session is stored as both recipient and sender, so one record can be looked up from
    // either side: by the sender's call id for a sent message, by the operation id for a received
    // one. Without a sender thread the column is NULL, which stands for a message sent from the
    // main timeline.
    void record_message(const std::string& operation, const std::string& call,
                        const std::optional<std::string>& sender_thread = std::nullopt) {
        ASSERT_TRUE(world_.pool()->execute(
            "INSERT INTO chat_session_messages (operation_id, recipient_session_id, sender_session_id, "
            "sender_call_id, chain_id, hop, created_at, sender_thread_id) VALUES ($1, $2, $3, $4, 'chain', 1, 1, $5)",
            {operation, session_, session_, call, sender_thread}));
    }

    // Oldest first, so index 0 is a1 and index 5 is a6, although the pages arrive newest first.
    std::vector<std::string> keys_;  // a1 .. a6
    std::size_t requests_before_ = 0;
};

TEST_F(CodexAnchoredWindow, RefusalsComeBeforeAnyPageIsRead) {
    struct Case {
        const char* name;
        ChatTimelinePlace anchor;
        std::optional<std::string> child;
        std::string error;
    };
    // Each case has one reason to be refused. The last one uses the key of a real row, so that
    // only the changed source token can cause the error.
    const std::vector<Case> cases{
        {"an after-time anchor", token_place(ChatTimelineAnchor{ChatTimelineAnchor::After{3000}}), std::nullopt,
         "Validation error: A Codex timeline does not support an after-time anchor."},
        {"a sent message on a child thread", token_place(ChatTimelineAnchor{ChatTimelineAnchor::SessionMessageSent{"call-1"}}),
         "child-thread", "Validation error: A session message opens the main timeline of its recipient."},
        {"a newer request of another source",
         token_place(ChatTimelineAnchor{ChatTimelineAnchor::Newer{"not-" + token(), keys_[0]}}), std::nullopt,
         "Validation error: Timeline source changed; reload the timeline"},
    };
    for (const auto& c : cases) {
        auto refused = anchored(c.anchor, c.child);
        ASSERT_FALSE(refused) << c.name;
        EXPECT_EQ(refused.error().to_string(), c.error) << c.name;
    }
    // Checked once after the loop: the total must be zero, so none of the three refusals may have
    // cost a request.
    EXPECT_EQ(pages_read(), 0u);
}

// Walks the three depths at which the client's last row can lie. What changes with depth is
// whether the window reaches the newest row: if it does, the active run is reported and there is
// no newer cursor; if it does not, the cursor is set and the run is left out.
TEST_F(CodexAnchoredWindow, ANewerRequestReturnsTheRowsAfterTheClientsLastRow) {
    // The run is started before all three requests, so its absence in the deepest window comes
    // from the position of that window and not from an idle session.
    const auto run = begin_run();
    // The last row of the newest page: nothing newer.
    auto caught_up = anchored(newer_after(5));
    ASSERT_TRUE(caught_up) << text_of(caught_up);
    EXPECT_TRUE(caught_up->timeline.empty());
    EXPECT_EQ(caught_up->newer_cursor, std::nullopt);
    EXPECT_EQ(caught_up->oldest_cursor, std::nullopt);
    // An empty answer still says that older entries exist, because the client already holds rows
    // before this point. There is no oldest cursor, as a newer request does not page backwards.
    EXPECT_TRUE(caught_up->has_older_entries);
    EXPECT_EQ(caught_up->loaded_entries, 0u);
    EXPECT_EQ(caught_up->boundary_token, token());
    ASSERT_TRUE(caught_up->active_run);
    EXPECT_EQ(caught_up->active_run->run_id, run);
    // a6 lies on the newest page, so the search ends after the first request.
    EXPECT_EQ(pages_read(), 1u);

    // On the second page: the rest of it, then the whole newest page.
    auto second = anchored(newer_after(2));
    ASSERT_TRUE(second) << text_of(second);
    // a3 is the first row of the second page. a4 is left of that page, and a5 and a6 follow, which
    // brings the client up to date in one answer.
    EXPECT_EQ(ids_of(second->timeline), (std::vector<std::string>{"a4", "a5", "a6"}));
    EXPECT_EQ(second->loaded_entries, 3u);
    EXPECT_EQ(second->newer_cursor, std::nullopt);
    EXPECT_TRUE(second->has_older_entries);
    EXPECT_TRUE(second->active_run);

    // Deeper: the rest of that page and the next newer one, continued by a newer cursor.
    auto deeper = anchored(newer_after(0));
    ASSERT_TRUE(deeper) << text_of(deeper);
    // a1 is on the third page, so a2 is the rest of it and a3, a4 come from the next newer page.
    // The newest page is not added, hence the cursor after a4.
    EXPECT_EQ(ids_of(deeper->timeline), (std::vector<std::string>{"a2", "a3", "a4"}));
    EXPECT_EQ(deeper->oldest_cursor, std::nullopt);
    EXPECT_EQ(deeper->newer_cursor, newer_cursor_after(3));
    // Three rows come back here while the count is 2, so loaded_entries must not be read as the
    // size of the timeline.
    EXPECT_EQ(deeper->loaded_entries, 2u);
    EXPECT_TRUE(deeper->has_older_entries);
    // a5 and a6 are still outstanding, and a run belongs to the newest end of the timeline.
    EXPECT_FALSE(deeper->active_run);
    EXPECT_EQ(deeper->boundary_token, token());
}

TEST_F(CodexAnchoredWindow, ANewerRequestOnAChildThreadReportsNoRunOfTheSession) {
    begin_run();
    // Rows 5 and 2 are the two positions at which the main timeline does report the run, so the
    // child thread is tested where the difference shows.
    for (const std::size_t row : {std::size_t{5}, std::size_t{2}}) {
        auto child = anchored(newer_after(row), "child-thread");
        ASSERT_TRUE(child) << text_of(child);
        EXPECT_FALSE(child->active_run) << row;
        EXPECT_EQ(child->has_older_entries, true);
    }
}

TEST_F(CodexAnchoredWindow, ANewerKeyNoLongerInTheHistoryAsksForAReload) {
    // A row key is the type, a NUL byte and the id. The string suffix and the separate character
    // keep the NUL inside the key; a plain literal holding it would be cut short when turned into
    // a string.
    auto gone = anchored(token_place(ChatTimelineAnchor{ChatTimelineAnchor::Newer{token(), "agent-reply"s + '\0' + "a9"}}));
    ASSERT_FALSE(gone);
    EXPECT_EQ(gone.error().to_string(), "Validation error: Timeline source changed; reload the timeline");
    // The error text equals that of a foreign source token, but it can only be given after the
    // scan has found no match on any of the three pages.
    EXPECT_EQ(pages_read(), 3u) << "the whole history was read";
}

// A time picks the last row that is not later than it: 6500 gives a6, 3500 gives a3, and 500 lies
// before every row. The window is then the page holding that row.
TEST_F(CodexAnchoredWindow, ABeforeAnchorOpensAtTheLastRowAtOrBeforeItsTime) {
    auto newest_page = anchored(token_place(ChatTimelineAnchor{ChatTimelineAnchor::Before{6500}}));
    ASSERT_TRUE(newest_page) << text_of(newest_page);
    EXPECT_EQ(newest_page->anchor_row, (ChatTimelineRowKey{"agent-reply", "a6"}));
    EXPECT_EQ(ids_of(newest_page->timeline), (std::vector<std::string>{"a5", "a6"}));
    EXPECT_EQ(newest_page->newer_cursor, std::nullopt);
    EXPECT_TRUE(newest_page->oldest_cursor);

    // Unlike a newer request, this returns the found page alone: a3 and a4, with a newer cursor
    // after a4 that leads on to a5.
    auto older = anchored(token_place(ChatTimelineAnchor{ChatTimelineAnchor::Before{3500}}));
    ASSERT_TRUE(older) << text_of(older);
    EXPECT_EQ(older->anchor_row, (ChatTimelineRowKey{"agent-reply", "a3"}));
    EXPECT_EQ(ids_of(older->timeline), (std::vector<std::string>{"a3", "a4"}));
    EXPECT_EQ(older->newer_cursor, newer_cursor_after(3));
    ASSERT_TRUE(older->oldest_cursor);
    // The oldest cursor must let the client page on backwards. Two pages of two items have been
    // passed, so the server cursor is c4. The key of a3, the first row shown, and the source token
    // travel with it.
    auto cursor = pagination::decode_thread_items_cursor("t", *older->oldest_cursor);
    ASSERT_TRUE(cursor) << cursor.error().to_string();
    EXPECT_EQ(cursor->cursor, "c4");
    EXPECT_EQ(cursor->prior_leading_block_key, keys_[2]);
    EXPECT_EQ(cursor->history_source_token, token());
    EXPECT_FALSE(older->active_run);
    EXPECT_EQ(older->anchor_notice, std::nullopt);

    auto before_everything = anchored(token_place(ChatTimelineAnchor{ChatTimelineAnchor::Before{500}}));
    ASSERT_TRUE(before_everything) << text_of(before_everything);
    // A time before the first row is not an error: the newest window opens instead, with a notice
    // and without an anchor row.
    EXPECT_EQ(before_everything->anchor_notice, "This message is not in the saved history."s);
    EXPECT_EQ(before_everything->anchor_row, std::nullopt);
    EXPECT_EQ(ids_of(before_everything->timeline), (std::vector<std::string>{"a5", "a6"}));
}

TEST_F(CodexAnchoredWindow, ARowOpensItsPageOrTheNewestWindowWithANotice) {
    // a2 is on the oldest page, so nothing older remains and the backward cursor is absent, while
    // the forward cursor continues after a2.
    auto oldest = anchored(row_place("agent-reply", "a2"));
    ASSERT_TRUE(oldest) << text_of(oldest);
    EXPECT_EQ(oldest->anchor_row, (ChatTimelineRowKey{"agent-reply", "a2"}));
    EXPECT_EQ(ids_of(oldest->timeline), (std::vector<std::string>{"a1", "a2"}));
    EXPECT_EQ(oldest->oldest_cursor, std::nullopt) << "the history starts on this page";
    EXPECT_FALSE(oldest->has_older_entries);
    EXPECT_EQ(oldest->newer_cursor, newer_cursor_after(1));

    auto unknown = anchored(row_place("agent-reply", "a9"));
    ASSERT_TRUE(unknown) << text_of(unknown);
    EXPECT_EQ(unknown->anchor_notice, "This row is not in the saved history."s);
    EXPECT_EQ(unknown->anchor_row, std::nullopt);
    EXPECT_EQ(ids_of(unknown->timeline), (std::vector<std::string>{"a5", "a6"}));
}

TEST_F(CodexAnchoredWindow, SessionMessagesOpenWhereTheStoreSaysOrTheNewestWindowWithANotice) {
    // Both records are stored before the loop and shared by the cases. The first has no sender
    // thread, the second was sent from the child thread, and this decides which timeline may find
    // it.
    record_message("op-1", "call-1");
    record_message("op-2", "call-2", "child-thread");
    struct Case {
        const char* name;
        ChatTimelinePlace anchor;
        std::optional<std::string> child;
        std::string notice;
        // Tells how far the search got. With 1 the store had no matching record, so nothing was
        // scanned and only the newest window was read. With 4 the record was found, all three
        // pages were scanned in vain, and the newest window came on top.
        std::size_t pages;
    };
    const std::vector<Case> cases{
        {"a sent message the session never received",
         token_place(ChatTimelineAnchor{ChatTimelineAnchor::SessionMessageSent{"call-9"}}), std::nullopt,
         "This session has no record of this message.", 1},
        {"a received message whose user row is not saved yet",
         token_place(ChatTimelineAnchor{ChatTimelineAnchor::SessionMessageSent{"call-1"}}), std::nullopt,
         "This message is not in the timeline yet. It can wait in the queue.", 4},
        {"a message the session never sent",
         token_place(ChatTimelineAnchor{ChatTimelineAnchor::SessionMessageReceived{"op-9"}}), std::nullopt,
         "This session has no record of this message.", 1},
        {"a sent message whose call is not in the history",
         token_place(ChatTimelineAnchor{ChatTimelineAnchor::SessionMessageReceived{"op-1"}}), std::nullopt,
         "This message is not in the saved history.", 4},
        // Sent from the child thread: the main timeline has no record of it.
        {"a child thread's message on the main timeline",
         token_place(ChatTimelineAnchor{ChatTimelineAnchor::SessionMessageReceived{"op-2"}}), std::nullopt,
         "This session has no record of this message.", 1},
        {"a child thread's message on its own timeline",
         token_place(ChatTimelineAnchor{ChatTimelineAnchor::SessionMessageReceived{"op-2"}}), "child-thread",
         "This message is not in the saved history.", 4},
    };
    for (const auto& c : cases) {
        // Requests pile up over the loop, so each case counts from its own start.
        const auto before = item_requests().size();
        auto opened = anchored(c.anchor, c.child);
        ASSERT_TRUE(opened) << c.name << ": " << text_of(opened);
        // The notice is the sole sign that the place was not found, since every case ends with the
        // same newest window, a5 and a6.
        EXPECT_EQ(opened->anchor_notice, c.notice) << c.name;
        EXPECT_EQ(ids_of(opened->timeline), (std::vector<std::string>{"a5", "a6"})) << c.name;
        // The scan's pages, then the newest window's own.
        EXPECT_EQ(item_requests().size() - before, c.pages) << c.name;
    }
}

// Runs on the base fixture because it needs its own, much longer history before the server starts.
// With a page size of one, each item costs a request, so a history five items longer than the
// limit cannot be read to its end. The row a0 does not exist, which keeps the scan going until the
// limit stops it.
TEST_F(CodexWindowTest, AnOpeningReadsAtMostAThousandPages) {
    histories({{"t", {{"envelopes", shown_rows(kOpenPlacePageLimit + 5)}}}});
    start();
    // A thousand round trips take a while under the sanitizers.
    auto opening = tovalo::testing::start(*caller_, build_protocol_anchored_window_result(
                                                        guard(), source({}, 1), row_place("agent-reply", "a0"), token(),
                                                        std::nullopt));
    // The result may be taken only once the wait has succeeded, so a scan that never ends fails
    // here instead of blocking the test.
    ASSERT_TRUE(opening.wait()) << "the scan did not end";
    auto opened = opening.take();
    ASSERT_TRUE(opened) << text_of(opened);
    EXPECT_EQ(opened->anchor_notice, "This row is not in the saved history."s);
    EXPECT_EQ(ids_of(opened->timeline), std::vector<std::string>{fmt::format("a{}", kOpenPlacePageLimit + 5)});
    const auto requests = item_requests();
    // With a limit of 1000 this gives 1001 requests: the scan gives up after 1000, and the
    // fallback window reads one page more.
    ASSERT_EQ(requests.size(), kOpenPlacePageLimit + 1) << "the scan's pages and the newest window's";
    // The first request has no cursor, so the last one of the scan, at index 999 for a limit of
    // 1000, carries c999.
    EXPECT_EQ(requests[kOpenPlacePageLimit - 1]["cursor"], fmt::format("c{}", kOpenPlacePageLimit - 1));
    // The fallback starts again from the newest item and does not continue where the scan stopped.
    EXPECT_EQ(requests[kOpenPlacePageLimit]["cursor"], nullptr);
}

} // namespace
} // namespace tovalo::agents::codex::history::timeline::protocol::window
