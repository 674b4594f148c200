// What each event of a chat turn does: streamed assistant text, patch
// updates, token usage kept for measured sessions, approvals shown or
// accepted on their own, user messages committed to the ledger and out of the
// outbox, completed commands settled, and agent messages alerted.
#include "live_handler_fixture.hpp"

#include "chat/context_usage/store.hpp"

namespace tovalo::agents::codex::turns::lifecycle::live_event_handler {
namespace {

using namespace std::chrono_literals;
using json = nlohmann::json;
using chat::approvals::models::ChatApprovalDecision;
using chat::approvals::models::ChatApprovalRequest;
using chat::approvals::models::ChatApprovalRequestId;
namespace event = app_server::types::turn_requests::turn_event;
using Event = app_server::types::turn_requests::CodexAppServerTurnEvent;

// These builders wrap one payload each into the event type the handler takes, so a test reads as
// the sequence of events in a turn.
Event delta(std::string item, std::string text) { return {event::AgentMessageDelta{std::move(item), std::move(text)}}; }
// The optional time comes first in the event although it is the last argument here; left out, the
// item carries no time of its own.
Event started(json item, std::optional<std::int64_t> at = std::nullopt) { return {event::ItemStarted{at, std::move(item)}}; }
Event completed(json item, std::optional<std::int64_t> at = std::nullopt) {
    return {event::ItemCompleted{at, std::move(item)}};
}
Event usage(json token_usage) { return {event::TokenUsageUpdated{std::move(token_usage)}}; }
// `client_id` is raw JSON and not a string, so that a test can also send null, a blank or a number
// in its place.
json user_message(std::string id, json client_id) {
    return {{"id", std::move(id)}, {"type", "userMessage"}, {"clientId", std::move(client_id)}, {"content", json::array()}};
}
// All tokens are counted as input, so the total and its parts agree. usage_value(5000, 100000)
// means 5000 tokens used in a window of 100000.
json usage_value(std::uint64_t total, std::uint64_t window) {
    return {{"last",
             {{"totalTokens", total},
              {"inputTokens", total},
              {"cachedInputTokens", 0},
              {"outputTokens", 0},
              {"reasoningOutputTokens", 0}}},
            {"modelContextWindow", window}};
}

// The thread and turn ids equal those the handlers are made with, so the request belongs to the
// followed turn. Only the id and the offered decisions differ between tests.
ChatApprovalRequest approval_request(std::int64_t id, std::vector<ChatApprovalDecision> offered) {
    ChatApprovalRequest request;
    request.request_id = ChatApprovalRequestId::integer(id);
    request.kind = chat::presentation::ChatTimelineApprovalKind::CommandExecution;
    request.thread_id = "thread-1";
    request.turn_id = "turn-1";
    request.item_id = "cmd-9";
    request.command = "make";
    request.available_decisions = std::move(offered);
    return request;
}

class LiveEventHandlerTest : public tovalo::testing::LiveHandlerTest {};

// --- Assistant text ---

TEST_F(LiveEventHandlerTest, AssistantTextIsEmittedAtMostEvery100MsPerSegment) {
    auto handler = make_handler();
    ASSERT_TRUE(handle(handler, delta("m1", "Hel")));
    clock_->advance(30ms);
    ASSERT_TRUE(handle(handler, delta("m1", "lo")));
    EXPECT_EQ(segments_->texts(), (std::vector<std::string>{"Hel"})) << "the second delta is only appended";
    // 30 + 71 = 101 ms since the first emission, just past the limit.
    clock_->advance(71ms);
    ASSERT_TRUE(handle(handler, delta("m1", "!")));
    EXPECT_EQ(segments_->texts(), (std::vector<std::string>{"Hel", "Hello!"})) << "more than 100 ms after the first";
}

// Text still held back for "a" would be lost or come too late if "b" simply took over. So "one
// two" is sent after only 10 ms, before "three", and "b" does not have to wait for the interval
// begun by "a".
TEST_F(LiveEventHandlerTest, ADeltaOfAnotherItemFlushesThePendingSegmentFirst) {
    auto handler = make_handler();
    ASSERT_TRUE(handle(handler, delta("a", "one")));
    clock_->advance(10ms);
    ASSERT_TRUE(handle(handler, delta("a", " two")));
    ASSERT_TRUE(handle(handler, delta("b", "three")));
    ASSERT_EQ(segments_->segments.size(), 3u);
    EXPECT_EQ(segments_->segments[1].segment.assistant_item_id, "a");
    EXPECT_EQ(segments_->segments[1].segment.text, "one two") << "flushed without the time check";
    EXPECT_EQ(segments_->segments[2].segment.assistant_item_id, "b");
    EXPECT_EQ(segments_->segments[2].segment.text, "three");
}

// Blank text is kept, not dropped: it returns in front of the first visible character. As the
// clock stands still here, the immediate emission of "x" also shows that blank deltas do not start
// the 100 ms interval.
TEST_F(LiveEventHandlerTest, WhiteSpaceAloneIsNeverEmitted) {
    auto handler = make_handler();
    ASSERT_TRUE(handle(handler, delta("m", "  \n\t")));
    ASSERT_TRUE(handle(handler, delta("m", "\n")));
    EXPECT_TRUE(segments_->texts().empty());
    ASSERT_TRUE(handle(handler, delta("m", "x")));
    EXPECT_EQ(segments_->texts(), (std::vector<std::string>{"  \n\t\nx"}));
}

// " there" comes 10 ms after "Hi" and is held back, so the completion has to send it. The result
// is "Hi there" once: the item's own full text is not appended to the buffered one.
TEST_F(LiveEventHandlerTest, AStartedAgentMessageTakesItsDeltasAndTheCompletedItemFlushesThem) {
    auto handler = make_handler();
    ASSERT_TRUE(handle(handler, started({{"id", "m"}, {"type", "agentMessage"}})));
    ASSERT_TRUE(handle(handler, delta("m", "Hi")));
    clock_->advance(10ms);
    ASSERT_TRUE(handle(handler, delta("m", " there")));
    ASSERT_TRUE(handle(handler, completed({{"id", "m"}, {"type", "agentMessage"}, {"text", "Hi there"}})));
    EXPECT_EQ(segments_->texts(), (std::vector<std::string>{"Hi", "Hi there"}));
    for (const auto& s : segments_->segments) EXPECT_EQ(s.segment.assistant_item_id, "m");
}

// --- Patches ---

TEST_F(LiveEventHandlerTest, APatchUpdateShowsInProgressEntriesOnlyWithChanges) {
    auto handler = make_handler();
    ASSERT_TRUE(handle(handler, {event::FileChangePatchUpdated{"p1", {}}}));
    EXPECT_TRUE(projection_->taken().empty()) << "an empty change list does nothing";

    // The projection is given an entry to return, because without one there would be nothing to
    // relay and the last check could not tell a working relay from a silent one.
    projection_->answer = [](const json& item, bool) {
        chat::contracts::ChatTimelineEntry entry;
        entry.id = item.value("id", "");
        entry.kind = chat::contracts::ChatTimelineEntryKind::Activity;
        entry.text = "Edited a.txt";
        entry.timestamp = 1000;
        return std::vector<chat::contracts::ChatTimelineEntry>{entry};
    };
    // Taken just before the event, since other messages may have been relayed by then; only the
    // growth counts.
    const auto relayed_before = relayed().size();
    ASSERT_TRUE(handle(handler, {event::FileChangePatchUpdated{"p1", {json{{"path", "a.txt"}}}}}));
    auto calls = projection_->taken();
    ASSERT_EQ(calls.size(), 1u);
    // The event has no item of its own, so the handler builds one from the item id and the
    // changes. The "inProgress" status and `completed` being false keep a patch that is still
    // growing from showing as done.
    EXPECT_EQ(calls[0].item, (json{{"id", "p1"}, {"type", "fileChange"}, {"changes", json::array({{{"path", "a.txt"}}})},
                                   {"status", "inProgress"}}));
    EXPECT_FALSE(calls[0].completed);
    EXPECT_EQ(calls[0].turn_id, "turn-1");
    EXPECT_GT(relayed().size(), relayed_before) << "the entries went out as live activity";
}

// --- Token usage ---

TEST_F(LiveEventHandlerTest, UsageOfABaseSessionIsUpsertedAndPublishedWithOrWithoutAProject) {
    for (std::optional<std::string> project : {std::optional<std::string>("/proj"), std::optional<std::string>()}) {
        auto handler = make_handler(false, project);
        ASSERT_TRUE(handle(handler, usage(usage_value(5000, 100000))));
    }
    auto later = make_handler();
    ASSERT_TRUE(handle(later, usage(usage_value(8000, 100000))));
    EXPECT_EQ(count("SELECT COUNT(*) FROM chat_context_usage WHERE app_session_id = $1", {session}), 1);
    auto stored = chat::context_usage::store::load(*pool_, session);
    // Two checks in one: the load succeeded, and it found a row.
    ASSERT_TRUE(stored && *stored);
    EXPECT_EQ((*stored)->used_tokens, 8000u) << "a newer report replaces the row";
    EXPECT_EQ((*stored)->window_tokens, 100000u);
    EXPECT_EQ((*stored)->model, "gpt-5");
    auto runtime = relayed("runtime");
    ASSERT_EQ(runtime.size(), 3u);
    EXPECT_EQ(runtime.back()["runId"], run_id_);
    EXPECT_EQ(runtime.back()["runtime"]["contextUsedTokens"], 8000);
    EXPECT_EQ(runtime.back()["runtime"]["contextWindowTokens"], 100000);
}

// The four reasons for not keeping a report fall into two groups. A child session and a missing
// window are normal and stay silent; an unknown session and unreadable usage are logged once. In
// each case the event still succeeds, so bad numbers never end a turn.
TEST_F(LiveEventHandlerTest, UsageThatIsNotKeptWritesNothingAndTheTurnGoesOn) {
    struct Case {
        std::string name;
        std::string session_id;
        json value;
        std::string warning;  // empty: no warning
    };
    const std::string child = session + "::skills-agent";
    const std::vector<Case> cases = {
        {"a child session", child, usage_value(10, 100), ""},
        {"no window", session, json{{"last", usage_value(1, 1)["last"]}}, ""},
        {"an unknown session", "s-missing", usage_value(10, 100),
         "Codex context usage of session s-missing was not kept: Validation error: The chat session does not exist."},
        {"an invalid usage", session, json("nope"), "Codex context usage of session " + session + " was not kept: Serialization error: Codex token usage is invalid: "},
    };
    for (const auto& c : cases) {
        auto ctx = context();
        ctx.app_session_id = c.session_id;
        // Built by hand because the session id in the context changes with the case.
        Handler handler(Cache{.store = std::shared_ptr<agents::codex::command_output::CommandOutputStore>(store_)},
                        client_, ctx, "thread-1", "turn-1", timeline_, false);
        // Empties the log, so that a warning from the case before is not counted for this one.
        take_log();
        EXPECT_TRUE(handle(handler, usage(c.value))) << c.name;
        const auto log = take_log();
        if (c.warning.empty()) {
            EXPECT_EQ(log.find("was not kept"), std::string::npos) << c.name << ": " << log;
        } else {
            const auto at = log.find(c.warning);
            EXPECT_NE(at, std::string::npos) << c.name << ": " << log;
            // The second search starts right behind the first match, so any repeat of the warning
            // would be found.
            EXPECT_EQ(log.find("was not kept", at + c.warning.size()), std::string::npos) << c.name << ": logged once";
        }
    }
    EXPECT_EQ(count("SELECT COUNT(*) FROM chat_context_usage"), 0);
    EXPECT_TRUE(relayed("runtime").empty());
}

// Usage is stored together with the session's model, so without a model there is nothing complete
// to store. That is an ordinary state and gives no warning.
TEST_F(LiveEventHandlerTest, ASessionWithoutAModelKeepsNoUsage) {
    exec("UPDATE sessions SET chat_model = NULL WHERE id = $1", {session});
    auto handler = make_handler();
    take_log();
    ASSERT_TRUE(handle(handler, usage(usage_value(10, 100))));
    EXPECT_EQ(count("SELECT COUNT(*) FROM chat_context_usage"), 0);
    EXPECT_EQ(take_log().find("was not kept"), std::string::npos);
}

// --- Approvals ---

TEST_F(LiveEventHandlerTest, AnApprovalOfATurnThatAsksTheUserShowsPendingThenItsEnd) {
    auto handler = make_handler();
    const auto request = approval_request(7, {ChatApprovalDecision::Accept, ChatApprovalDecision::Decline});
    ASSERT_TRUE(handle(handler, {event::ApprovalRequested{request}}));
    auto rows = approval_rows();
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0]["id"], request.block_id());
    EXPECT_EQ(rows[0]["approval"]["status"], "pending");

    ASSERT_TRUE(handle(handler, {event::ApprovalResolved{request, ChatApprovalDecision::Decline}}));
    rows = approval_rows();
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0]["approval"]["status"], "declined");

    const auto expiring = approval_request(8, {ChatApprovalDecision::Accept});
    ASSERT_TRUE(handle(handler, {event::ApprovalRequested{expiring}}));
    // An end without a decision means that nobody answered, which is shown as "expired" and not as
    // declined.
    ASSERT_TRUE(handle(handler, {event::ApprovalResolved{expiring, std::nullopt}}));
    rows = approval_rows();
    ASSERT_EQ(rows.size(), 2u);
    // Looked up by id, so the test does not depend on the order of the two rows.
    const auto expired = std::find_if(rows.begin(), rows.end(), [&](const json& row) { return row["id"] == expiring.block_id(); });
    ASSERT_NE(expired, rows.end());
    EXPECT_EQ((*expired)["approval"]["status"], "expired");
    EXPECT_TRUE(client_->resolutions.empty()) << "the user decides";
}

// The handler answers such requests itself through the client, so the user never sees a row,
// neither on the request nor on its end.
TEST_F(LiveEventHandlerTest, AnAutoAcceptingTurnResolvesThroughTheClientAndShowsNothing) {
    auto handler = make_handler(true);
    using D = ChatApprovalDecision;
    // The choice follows a preference and not the offered order. AcceptForSession wins over
    // Accept, Accept is found behind Decline, and AcceptBroadly is passed over even when it is
    // offered first.
    const std::vector<std::pair<std::vector<D>, D>> cases = {
        {{D::Accept, D::AcceptForSession, D::Decline}, D::AcceptForSession},
        {{D::Decline, D::Accept}, D::Accept},
        {{D::AcceptBroadly, D::Accept, D::Cancel}, D::Accept},
    };
    std::int64_t id = 1;
    for (const auto& [offered, chosen] : cases) {
        const auto request = approval_request(id++, offered);
        // The resolution must repeat the request's own ids, since the app-server matches the
        // answer to the waiting request by them.
        ASSERT_TRUE(handle(handler, {event::ApprovalRequested{request}}));
        ASSERT_FALSE(client_->resolutions.empty());
        const auto& resolution = client_->resolutions.back();
        EXPECT_EQ(resolution.decision, chosen);
        EXPECT_EQ(resolution.request_id, request.request_id);
        EXPECT_EQ(resolution.thread_id, "thread-1");
        EXPECT_EQ(resolution.turn_id, "turn-1");
        EXPECT_EQ(resolution.item_id, "cmd-9");
        ASSERT_TRUE(handle(handler, {event::ApprovalResolved{request, std::nullopt}})) << "its expiry is dropped";
    }
    EXPECT_TRUE(approval_rows().empty());
}

// If no acceptable decision is offered, the turn has to fail: showing the request to nobody would
// leave the app-server waiting. The error names the request id, here 41, and nothing is sent to
// the client.
TEST_F(LiveEventHandlerTest, AnAutoAcceptingTurnFailsOnWhatItCannotAccept) {
    auto handler = make_handler(true);
    auto refused = handle(handler, {event::ApprovalRequested{approval_request(
                                        41, {ChatApprovalDecision::Decline, ChatApprovalDecision::Cancel})}});
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind(), ErrorKind::ValidationError);
    EXPECT_EQ(refused.error().detail(), "Codex approval request '41' cannot be accepted automatically");
    EXPECT_TRUE(client_->resolutions.empty());

    for (const auto* text : {"Timed out queueing codex app-server approval resolution after 5 seconds",
                             "Codex app-server actor is closed", "Timed out resolving codex app-server approval after 5 seconds",
                             "codex app-server approval response channel closed"}) {
        // The client now fails each resolution. Its text has to come through unchanged, because
        // the reason for a failed turn is read from it.
        client_->failure = AppError::external_service_error(text);
        auto failed = handle(handler, {event::ApprovalRequested{approval_request(42, {ChatApprovalDecision::Accept})}});
        ASSERT_FALSE(failed) << text;
        EXPECT_EQ(failed.error().detail(), text);
    }
    EXPECT_TRUE(approval_rows().empty());
}

// --- User messages ---

TEST_F(LiveEventHandlerTest, AQueuedOperationGetsItsIdentityOnStartAndIsCommittedOnCompletion) {
    const std::string child = session + "::skills-agent";
    insert_session_row(child);
    queue_operation(session, "op-1");
    // The same operation also waits in the outbox of a child session, to show that the commit
    // clears the whole scope and not just the session of the turn.
    queue_operation(child, "op-1");
    queue_operation(session, "op-other");
    seed_ledger("op-1", "sending");
    auto handler = make_handler();

    // The client id has spaces around it and must be trimmed, or " op-1 " would match no queued
    // operation.
    ASSERT_TRUE(handle(handler, started(user_message("item-1", " op-1 "), 1700000000500)));
    EXPECT_EQ(recorded_item("op-1"), "item-1");
    EXPECT_EQ(ledger("op-1")->status, "sending") << "not yet sent";
    EXPECT_TRUE(outbox_holds(session, "op-1"));

    ASSERT_TRUE(handle(handler, completed(user_message("item-1", "op-1"), 1700000000900)));
    auto entry = ledger("op-1");
    ASSERT_TRUE(entry);
    EXPECT_EQ(entry->status, "sent");
    ASSERT_TRUE(entry->result);
    EXPECT_EQ(entry->result->status, chat::contracts::ChatSendStatus::Sent);
    EXPECT_EQ(entry->result->operation_id, "op-1");
    EXPECT_EQ(entry->result->run_id, run_id_);
    EXPECT_EQ(entry->result->thread_id, "thread-1");
    EXPECT_EQ(entry->result->turn_id, "turn-1");
    // This is the time given with the completion, 1700000000900, and not the earlier one from the
    // start.
    EXPECT_EQ(entry->result->completed_at, 1700000000900);
    EXPECT_FALSE(outbox_holds(session, "op-1"));
    EXPECT_FALSE(outbox_holds(child, "op-1")) << "every outbox of the scope";
    EXPECT_TRUE(outbox_holds(session, "op-other"));
    EXPECT_EQ(recorded_item("op-1"), "item-1");
}

// When the outbox is readable but does not hold the operation, the ledger decides. A "sent" entry
// is proof enough to record the item; a "sending" one is not and stays as it is; an unknown
// operation gets no entry at all.
TEST_F(LiveEventHandlerTest, AnOperationNoLongerQueuedGetsItsIdentityOnlyWithSentAuthority) {
    seed_ledger("op-sent", "sent");
    seed_ledger("op-sending", "sending");
    auto handler = make_handler();

    ASSERT_TRUE(handle(handler, completed(user_message("item-s", "op-sent"))));
    EXPECT_EQ(recorded_item("op-sent"), "item-s");
    EXPECT_EQ(ledger("op-sent")->status, "sent");

    ASSERT_TRUE(handle(handler, completed(user_message("item-n", "op-sending"))));
    EXPECT_FALSE(recorded_item("op-sending"));
    EXPECT_EQ(ledger("op-sending")->status, "sending") << "nothing committed without the outbox";

    ASSERT_TRUE(handle(handler, completed(user_message("item-x", "op-unknown"))));
    EXPECT_FALSE(recorded_item("op-unknown"));
    EXPECT_FALSE(ledger("op-unknown"));
}

// One operation maps to one item. The second mapping is refused with a log line, but the event
// still succeeds, because the turn must not end over a lost identity. The first item stays, so
// earlier references keep their meaning.
TEST_F(LiveEventHandlerTest, ASecondItemForAnOperationIsRefusedAndTheFirstStays) {
    queue_operation(session, "op-1");
    seed_ledger("op-1", "sending");
    auto handler = make_handler();
    ASSERT_TRUE(handle(handler, started(user_message("item-1", "op-1"))));
    take_log();
    ASSERT_TRUE(handle(handler, started(user_message("item-2", "op-1"))));
    EXPECT_NE(take_log().find("Failed to persist exact Codex user-message item identity for operation 'op-1' in session '" +
                              session + "': Chat operation 'op-1' already maps to a different user-message item"),
              std::string::npos);
    EXPECT_EQ(recorded_item("op-1"), "item-1");
}

// Null, blank, a number and a missing key all mean that no operation can be named. The message is
// shown in each case, three rounds plus one making four projections, while outbox and ledger stay
// untouched.
TEST_F(LiveEventHandlerTest, AUserMessageWithoutAClientIdIsOnlyEmitted) {
    queue_operation(session, "op-1");
    auto handler = make_handler();
    for (const json& client_id : {json(nullptr), json("   "), json(7)}) {
        ASSERT_TRUE(handle(handler, completed(user_message("item-1", client_id))));
    }
    json without = user_message("item-2", "x");
    without.erase("clientId");
    ASSERT_TRUE(handle(handler, completed(without)));
    EXPECT_EQ(projection_->taken().size(), 4u) << "each item still projected";
    EXPECT_TRUE(outbox_holds(session, "op-1"));
    EXPECT_EQ(count("SELECT COUNT(*) FROM chat_operation_ledger"), 0);
}

// Not being able to read the outbox is different from reading it and not finding the operation.
// Here the handler trusts the observed message, creates the "sent" entry and warns twice: once for
// the failed matching and once for the failed removal.
TEST_F(LiveEventHandlerTest, UnreadableOutboxStorageIsWarnedAndTheOperationStillCommits) {
    exec("INSERT INTO workspace_chat_outbox (session_id, entries_json, updated_at) VALUES ($1, 'not json', 1)", {session});
    auto handler = make_handler();
    take_log();
    ASSERT_TRUE(handle(handler, completed(user_message("item-1", "op-1"))));
    const auto log = take_log();
    EXPECT_NE(log.find("Persisting observed Codex user message 'op-1' for session '" + session +
                       "' while outbox matching is unavailable: "),
              std::string::npos)
        << log;
    EXPECT_NE(log.find("Failed to remove committed Codex operation 'op-1' from the outbox for session '" + session + "': "),
              std::string::npos)
        << log;
    EXPECT_EQ(ledger("op-1")->status, "sent");
    EXPECT_EQ(recorded_item("op-1"), "item-1");
}

// --- Commands and agent messages ---

TEST_F(LiveEventHandlerTest, ACompletedCommandSettlesItsOutputThenShowsTheItemWithItsDescriptor) {
    auto handler = make_handler();
    ASSERT_TRUE(handle(handler, {event::CommandExecutionOutputDelta{"cmd-1", "one\n"}}));
    EXPECT_EQ(handler.command_output_streams().count("cmd-1"), 1u);
    // Both recorders are emptied here so that the checks below see only what the completion
    // causes.
    projection_->taken();
    store_->taken_calls();

    ASSERT_TRUE(handle(handler, completed({{"id", "cmd-1"}, {"type", "commandExecution"}, {"command", "ls"},
                                           {"aggregatedOutput", "one\ntwo\n"}})));
    const auto calls = store_->taken_calls();
    ASSERT_FALSE(calls.empty());
    // The stored text is replaced as a whole and marked complete. Appending "one\ntwo\n" would
    // have repeated the "one" that was already streamed.
    EXPECT_EQ(calls.back(), "replace cmd-1 one\ntwo\n complete");
    EXPECT_EQ(handler.command_output_streams().count("cmd-1"), 0u) << "the stream entry ends with the command";
    auto shown = projection_->taken();
    ASSERT_EQ(shown.size(), 2u) << "the forced descriptor row, then the item";
    for (const auto& s : shown) {
        EXPECT_TRUE(s.completed);
        EXPECT_FALSE(s.item.contains("aggregatedOutput"));
        // "one\ntwo\n" is 4 + 4 = 8 bytes, so the length describes the final output and not the 4
        // bytes that came with the delta.
        EXPECT_EQ(s.item["outputDescriptor"]["byteLength"], 8);
    }
}

// The cache holds an error instead of a store. The command must still appear, flagged so that its
// output is known to be missing, and the failure is logged in one row.
TEST_F(LiveEventHandlerTest, ACommandWhoseStoreIsUnavailableIsShownAsUnavailable) {
    Handler handler(Cache{.store = Err(AppError::not_implemented("The command output store is not available yet."))},
                    client_, context(), "thread-1", "turn-1", timeline_, false);
    ASSERT_TRUE(handle(handler, completed({{"id", "cmd-1"}, {"type", "commandExecution"}, {"aggregatedOutput", "x"}})));
    auto shown = projection_->taken();
    ASSERT_FALSE(shown.empty());
    EXPECT_EQ(shown.back().item.value("outputStorageFailed", false), true);
    EXPECT_EQ(count("SELECT COUNT(*) FROM error_logs WHERE context = 'live_command_output_cache'"), 1);
}

// An alert needs three things together: a completed item, a question in the projected entry, and
// text. Each of the first three events lacks one of them, and only the fourth has all.
TEST_F(LiveEventHandlerTest, ACompletedAgentMessageThatAsksIsHandedToTheMobileAlert) {
    projection_->answer = [](const json& item, bool) {
        chat::contracts::ChatTimelineEntry entry;
        entry.id = "entry-" + item.value("id", "");
        entry.kind = chat::contracts::ChatTimelineEntryKind::AgentReply;
        entry.text = item.value("text", "");
        // Only items with "asks" get a question, so each event below decides for itself whether it
        // could alert.
        if (item.contains("asks")) {
            chat::contracts::ChatAgentQuestion question;
            question.title = "Which one?";
            entry.async_message = chat::contracts::ChatAsyncAgentMessage{{question}};
        }
        return std::vector<chat::contracts::ChatTimelineEntry>{entry};
    };
    auto handler = make_handler();
    ASSERT_TRUE(handle(handler, started({{"id", "m1"}, {"type", "agentMessage"}, {"asks", true}})));
    ASSERT_TRUE(handle(handler, completed({{"id", "m0"}, {"type", "agentMessage"}, {"text", "Done."}})));
    ASSERT_TRUE(handle(handler, completed({{"id", "m2"}, {"type", "agentMessage"}, {"text", ""}, {"asks", true}})));
    EXPECT_TRUE(notifier_->taken().empty()) << "started, without a question, or without text";

    ASSERT_TRUE(handle(handler, completed({{"id", "m1"}, {"type", "agentMessage"}, {"text", "Pick one"}, {"asks", true}})));
    auto notices = notifier_->taken();
    ASSERT_EQ(notices.size(), 1u);
    EXPECT_EQ(notices[0].agent, "Codex");
    // The id comes from the projected entry and not from the raw item "m1", so the alert points at
    // what the timeline shows.
    EXPECT_EQ(notices[0].item_id, "entry-m1");
    EXPECT_EQ(notices[0].session_id, session);
    EXPECT_EQ(notices[0].run_id, run_id_);
    EXPECT_EQ(notices[0].project_directory, "/proj");
    EXPECT_EQ(notices[0].text, "Pick one");
    ASSERT_EQ(notices[0].questions.size(), 1u);
    EXPECT_EQ(notices[0].questions[0].title, "Which one?");
    // The alert's projection is the completed form at time 0.
    const auto calls = projection_->taken();
    EXPECT_EQ(calls.back().time_ms, 0);
    EXPECT_TRUE(calls.back().completed);
}

// The event is accepted so that the turn goes on, but it reaches neither the relay nor the
// projection; the goal is followed between turns by the continuation reader.
TEST_F(LiveEventHandlerTest, AGoalUpdateDoesNothing) {
    auto handler = make_handler();
    const auto relayed_before = relayed().size();
    ASSERT_TRUE(handle(handler, {event::GoalUpdated{}}));
    EXPECT_EQ(relayed().size(), relayed_before);
    EXPECT_TRUE(projection_->taken().empty());
}

} // namespace
} // namespace tovalo::agents::codex::turns::lifecycle::live_event_handler
