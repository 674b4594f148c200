// Whether an interrupted outbox operation already reached Codex, read page by
// page from the scripted fake app-server's item histories of the session's
// linked thread, and what the operation ledger holds afterwards.
#include "agents/codex/history/session_access/chat/history_reconciliation.hpp"

#include "agents/codex/history/session_access/session_access_fixture.hpp"
#include "chat/operation_ledger/repository.hpp"
#include "utils/dates/formatting.hpp"
#include "utils/ids/uuid.hpp"

#include <fmt/format.h>

namespace tovalo::agents::codex::history::session_access::chat::history_reconciliation {
namespace {

using namespace testing_support;
using ::tovalo::chat::contracts::ChatSendResult;
using ::tovalo::chat::contracts::ChatSendStatus;

// Wraps an item the way the item list returns it. One number gives both the time and the ordinal,
// so a higher n is a newer item. With no turn the key is left out altogether, not set to null.
json envelope(std::uint64_t n, json item, std::optional<std::string> turn = std::string("turn-x")) {
    json e = {{"createdAtMs", static_cast<std::int64_t>(n) * 1000}, {"updatedAtOrdinal", n}, {"item", std::move(item)}};
    if (turn) e["turnId"] = *turn;
    return e;
}
// Filler without a clientId, so it takes up room on a page and matches no operation.
json reply(std::uint64_t n) {
    return envelope(n, {{"type", "agentMessage"}, {"id", fmt::format("a{}", n)}, {"text", "reply"}});
}
// The client id is JSON and not a string so that a test can pass a number, and the type can be
// changed to put an operation id on something other than a user message.
json user(std::uint64_t n, json client_id, std::optional<std::string> turn, std::string type = "userMessage") {
    return envelope(n, {{"type", std::move(type)}, {"id", fmt::format("u{}", n)}, {"clientId", std::move(client_id)}},
                    std::move(turn));
}

TEST(CodexOutboxOperationPage, TheFirstUserMessageWhoseTrimmedClientIdIsTheOperationDecides) {
    // Listed newest first, as the pages arrive. "op-b" is there twice, and the padded one at 8
    // comes before the one at 7, so turn-8 is the answer. The last two entries have no usable item
    // and must be passed over without an error.
    const json page = json::array({
        user(9, "op-a", "turn-9", "agentMessage"),
        user(8, " op-b ", "turn-8"),
        user(7, "op-b", "turn-7"),
        user(6, "op-c", std::nullopt),
        user(5, 42, "turn-5"),
        user(4, "OP-D", "turn-4"),
        envelope(3, "no object"),
        json("no envelope"),
    });
    EXPECT_EQ(operation_turn_id_in_page(page, "op-b"), std::optional<OperationTurn>(std::string("turn-8")));
    // The answer has two layers: the outer one says whether the message was found, the inner one
    // holds its turn. "op-c" is found without a turn; if the layers were merged, a message that
    // did arrive would look absent.
    EXPECT_EQ(operation_turn_id_in_page(page, "op-c"), std::optional<OperationTurn>(OperationTurn()));
    EXPECT_EQ(operation_turn_id_in_page(page, "op-a"), std::nullopt) << "only user messages count";
    EXPECT_EQ(operation_turn_id_in_page(page, "op-d"), std::nullopt) << "compared byte for byte";
    // A numeric client id is not turned into text for the comparison.
    EXPECT_EQ(operation_turn_id_in_page(page, "42"), std::nullopt);
    EXPECT_EQ(operation_turn_id_in_page(json::object(), "op-b"), std::nullopt);

    EXPECT_EQ(required_identifier(" op \n", "operationId"), "op");
    EXPECT_EQ(required_identifier(" \t", "operationId"), std::unexpected(std::string("Outbox recovery requires operationId")));
    EXPECT_EQ(recovery_target_thread_id("linked", std::string("  other ")), "other");
    // The two ids are treated differently: a requested thread is trimmed, while the linked one is
    // returned as stored, spaces included. A blank request falls back to the linked one.
    EXPECT_EQ(recovery_target_thread_id(" linked ", std::string("  ")), " linked ");
    EXPECT_EQ(recovery_target_thread_id("linked", std::nullopt), "linked");
}

// Gives one session two linked threads: "t", whose file lies in the profile's home, and "t-sub",
// whose file lies elsewhere. Tests that need a long, repeating or empty history link a further
// session to it. check() runs the whole recovery and ledger() shows what it left behind, so a test
// can compare the answer, the requests sent and the stored entry.
class CodexOutboxRecovery : public CodexSessionAccessTest {
protected:
    void SetUp() override {
        CodexSessionAccessTest::SetUp();
        // The place of the file matters: for this one the thread's mode is asked first, while for
        // the one outside the home no thread/read is sent.
        rollout_ = CodexLinkWorld::file(home(kProfileA) / "sessions/2026/t.jsonl");
        sub_rollout_ = CodexLinkWorld::file(dir_.path() / "elsewhere/sub.jsonl");
        world_.link(session_, session_, kProfileA, "t", rollout_, "available");
        // A second thread of the session, read from an external exact file.
        world_.link(session_ + "::skills-agent", session_, kProfileA, "t-sub", sub_rollout_, "available");

        // The wanted message is item 1 of 150. Newest first and 100 to a page, the first page
        // holds 150 to 51, so it turns up on the second.
        json long_history = json::array({user(1, op("far"), "turn-far")});
        for (std::uint64_t n = 2; n <= 150; ++n) long_history.push_back(reply(n));
        // 250 items make three pages: 250 to 151, 150 to 51 and 50 to 1. None of them is a user
        // message.
        json repeating = json::array();
        for (std::uint64_t n = 1; n <= 250; ++n) repeating.push_back(reply(n));
        // "t-repeat" and "t-three" have the same items, but the first gives its cursors at 100 and
        // 200 the same name, so a reader following them would go round in circles. The client ids
        // in "t" include one used twice, one padded with spaces and one without a turn.
        serve(kProfileA, json::array(),
              {{"threads", {{"t", json::object()}, {"t-sub", json::object()}, {"t-paged", {{"historyMode", "paginated"}}}}},
               {"thread_items",
                {{"t", {{"envelopes", json::array({user(1, op("old"), "turn-old"), user(2, op("twice"), "turn-early"),
                                                    user(3, op("twice"), "turn-late"), user(4, " " + op("x") + " ", "turn-9"),
                                                    user(5, op("no-turn"), std::nullopt), reply(6)})}}},
                 {"t-sub", {{"envelopes", json::array({user(1, op("sub"), "turn-sub")})}}},
                 {"t-long", {{"envelopes", long_history}}},
                 {"t-repeat", {{"envelopes", repeating}, {"cursor_names", {{"100", "again"}, {"200", "again"}}}}},
                 {"t-three", {{"envelopes", repeating}}},
                 {"t-empty", {{"no_data", true}}}}}});
    }
    // The prefix is random for each fixture object, so operation ids of different tests do not
    // meet.
    std::string op(std::string_view name) const { return fmt::format("{}-{}", operation_prefix_, name); }

    // The lease check comes after the answer and for failures too, so an error path that keeps its
    // lease is noticed.
    CodexOutboxOperationCheck check(std::string session, std::string operation,
                                    std::optional<std::string> thread = std::nullopt) {
        auto answer = on_caller(reconcile_codex_outbox_operation(app_, std::move(session), std::move(operation),
                                                                 std::move(thread)));
        EXPECT_FALSE(leases_held()) << "a lease outlived the check";
        return answer;
    }
    // Looks under the base session, whichever alias the check was made with. Empty means no entry;
    // a load error is also returned as empty, after being recorded as a failure.
    std::optional<::tovalo::chat::contracts::ChatOperationLedgerEntry> ledger(const std::string& operation) {
        auto entry = ::tovalo::chat::operation_ledger::repository::load_durable_operation_ledger_entry(
            *world_.settings(), session_, operation);
        EXPECT_TRUE(entry) << (entry ? "" : entry.error());
        return entry ? *entry : std::nullopt;
    }
    std::vector<json> item_requests() { return requests(kProfileA, "thread/items/list"); }
    // Puts the three outcomes into one string, so a table can compare them with an expected error
    // text and an unexpected success shows up as "found" or "not found".
    static std::string text(const CodexOutboxOperationCheck& r) {
        if (!r) return r.error();
        return *r ? "found" : "not found";
    }

    const std::string session_ = "s-" + utils::ids::new_v4_uuid();
    const std::string operation_prefix_ = utils::ids::new_v4_uuid();
    std::string rollout_, sub_rollout_;
};

TEST_F(CodexOutboxRecovery, AFoundMessageIsRecordedAsSentWithItsTurn) {
    // Taken before the check as a lower limit for the completion time, which is made during
    // recovery.
    const auto before = utils::dates::get_timestamp();
    // Through an alias: the base session's link and ledger are the ones used.
    auto found = check(session_ + "::skills-agent", " " + op("x") + "\n");
    ASSERT_TRUE(found && *found) << text(found);
    const ChatSendResult& result = **found;
    EXPECT_EQ(result.status, ChatSendStatus::Sent);
    // The id was passed with a space and a newline and is stored with spaces in the history; the
    // result carries it trimmed, and the ledger is searched by that form.
    EXPECT_EQ(result.operation_id, op("x"));
    // The alias has a link of its own, to "t-sub", so "t" shows that the base session's link was
    // followed.
    EXPECT_EQ(result.thread_id, "t");
    EXPECT_EQ(result.turn_id, "turn-9");
    ASSERT_TRUE(result.completed_at);
    EXPECT_GE(*result.completed_at, before);
    EXPECT_EQ(result.accepted_at, std::nullopt);
    EXPECT_EQ(result.run_id, std::nullopt);

    auto entry = ledger(op("x"));
    ASSERT_TRUE(entry);
    EXPECT_EQ(entry->status, "sent");
    // The whole result is stored, with the same completion time, and not just the status.
    EXPECT_EQ(entry->result, result);

    // The profile's own file: the mode asked, the trimmed exact path sent with
    // the session's other linked source, 100 items newest first.
    const auto sent = item_requests();
    // The six items of "t" fit on one page of 100, so there is no second request.
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0], (json{{"threadId", "t"},
                             {"cursor", nullptr},
                             {"limit", 100},
                             {"sortDirection", "desc"},
                             {"path", rollout_},
                             {"historySources", {{{"rolloutId", "t-sub"}, {"path", sub_rollout_}}}}}));
    EXPECT_EQ(requests(kProfileA, "thread/read").size(), 1u);
}

TEST_F(CodexOutboxRecovery, WhatTheFoundMessageSaysIsTakenAsItIs) {
    auto no_turn = check(session_, op("no-turn"));
    ASSERT_TRUE(no_turn && *no_turn) << text(no_turn);
    EXPECT_EQ((*no_turn)->turn_id, std::nullopt);
    // The missing turn is stored as missing; the entry is written all the same, since the message
    // was found.
    EXPECT_EQ(ledger(op("no-turn"))->result->turn_id, std::nullopt);

    // Newest first: of two messages with the id, the later one is first on the page.
    auto twice = check(session_, op("twice"));
    ASSERT_TRUE(twice && *twice) << text(twice);
    EXPECT_EQ((*twice)->turn_id, "turn-late");

    // A requested thread of spaces is no request: the linked thread is read.
    auto spaces = check(session_, op("old"), std::string("   "));
    ASSERT_TRUE(spaces && *spaces) << text(spaces);
    EXPECT_EQ((*spaces)->thread_id, "t");
}

TEST_F(CodexOutboxRecovery, ARequestedThreadIsReadThroughItsOwnExactFile) {
    auto found = check(session_, op("sub"), std::string(" t-sub "));
    ASSERT_TRUE(found && *found) << text(found);
    EXPECT_EQ((*found)->thread_id, "t-sub");
    // An external file: no mode asked of anyone, the path as stored.
    EXPECT_TRUE(requests(kProfileA, "thread/read").empty());
    const auto sent = item_requests();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0]["threadId"], "t-sub");
    EXPECT_EQ(sent[0]["path"], sub_rollout_);
    // The sources are the session's other threads, so they turn round with the target: here "t" is
    // the extra one, with "t-sub" being read.
    EXPECT_EQ(sent[0]["historySources"], (json{{{"rolloutId", "t"}, {"path", rollout_}}}));
}

TEST_F(CodexOutboxRecovery, TheSearchPagesToTheOldestItemAndAnAbsentMessageIsNotFound) {
    // A session of its own, as the link decides which thread is read when none is requested.
    world_.link("s-long-" + session_, "s-long-" + session_, kProfileA, "t-long", sub_rollout_, "available");
    auto far = check("s-long-" + session_, op("far"));
    ASSERT_TRUE(far && *far) << text(far);
    EXPECT_EQ((*far)->turn_id, "turn-far");
    auto sent = item_requests();
    // The second request continues after the first 100 items, which is what the cursor "c100"
    // stands for in the scripted server.
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[1]["cursor"], "c100");

    auto absent = check("s-long-" + session_, op("never"));
    // Absence is a success that holds nothing. It may be reported only once the oldest item has
    // been read, which is why this search takes two pages as well.
    ASSERT_TRUE(absent) << text(absent);
    EXPECT_FALSE(*absent);
    // The requests add up over the test: two for the first search and two for this one.
    EXPECT_EQ(item_requests().size(), 4u);
    EXPECT_EQ(ledger(op("never")), std::nullopt);
}

TEST_F(CodexOutboxRecovery, AHistoryLongerThanTheBoundFailsInsteadOfReadingOn) {
    // Leased by hand so that the search can be called with a small page limit. The lease has to
    // outlive both searches, as they use its client.
    auto leased = on_caller(app_server::registry::client_lifecycle::lease_codex_app_server_for_runtime(
        registry_, runtimes_by_profile_[std::string(kProfileA)]));
    ASSERT_TRUE(leased) << leased.error().to_string();
    // Two pages cover 200 of the 250 items. The remaining 50 could hold the message, so the answer
    // must be an error and not "not found".
    auto bounded = on_caller(
        find_operation_turn_id_in_paginated_history(leased->client, "t-three", sub_rollout_, {}, op("never"), 2));
    EXPECT_EQ(bounded, (std::expected<std::optional<OperationTurn>, std::string>(std::unexpected(std::string(
                           "thread/items/list did not reach the oldest page within 2 pages during outbox recovery")))));
    EXPECT_EQ(item_requests().size(), 2u);
    // Three pages within a bound of three reach the oldest item.
    auto whole = on_caller(
        find_operation_turn_id_in_paginated_history(leased->client, "t-three", sub_rollout_, {}, op("never"), 3));
    ASSERT_TRUE(whole) << whole.error();
    EXPECT_EQ(*whole, std::nullopt);
}

TEST_F(CodexOutboxRecovery, EveryFailureIsItsTextAndWritesNothing) {
    world_.link("s-repeat-" + session_, "s-repeat-" + session_, kProfileA, "t-repeat", sub_rollout_, "available");
    world_.link("s-empty-" + session_, "s-empty-" + session_, kProfileA, "t-empty", sub_rollout_, "available");
    world_.add_session("s-unlinked-" + session_);
    const std::string gone = (dir_.path() / "gone.jsonl").string();
    // The link is there, but the file is never created and its state is "unavailable", so the
    // refusal comes from the source and not from a missing link.
    world_.link("s-gone-" + session_, "s-gone-" + session_, kProfileA, "t", gone, "unavailable");
    struct Case {
        std::string session;
        std::string operation;
        std::optional<std::string> thread;
        std::string expected;
    };
    // op("x") does exist in "t". A case that wrongly fell back to that thread, such as the unknown
    // requested one, would therefore find the message and give "found" instead of its error.
    const std::vector<Case> cases{
        {session_, " \t", std::nullopt, "Outbox recovery requires operationId"},
        {"s-unlinked-" + session_, op("x"), std::nullopt, "Outbox recovery requires linked Codex thread id"},
        {session_, op("x"), std::string("t-unknown"), "Thread 't-unknown' has no exact JSONL path for outbox recovery"},
        {"s-empty-" + session_, op("x"), std::nullopt, "thread/items/list returned no data array"},
        {"s-repeat-" + session_, op("x"), std::nullopt,
         "thread/items/list repeated an opaque cursor during outbox recovery"},
        {"s-gone-" + session_, op("x"), std::nullopt,
         fmt::format("Codex source error: Codex source is missing: JSONL '{}' is not available for session 's-gone-{}'",
                     gone, session_)},
    };
    for (const auto& c : cases) {
        // Requests of earlier cases stay in the list, so a case is measured by the difference.
        const auto before = item_requests().size();
        EXPECT_EQ(text(check(c.session, c.operation, c.thread)), c.expected) << c.expected;
        if (c.session == "s-repeat-" + session_) {
            // The repeated cursor is noticed on the second page, not looped on.
            const auto sent = item_requests();
            ASSERT_EQ(sent.size() - before, 2u);
            EXPECT_EQ(sent.back()["cursor"], "again");
        }
        // Checked after each case, so an entry written by a failure is pinned to the case that
        // wrote it.
        EXPECT_EQ(ledger(op("x")), std::nullopt) << c.expected;
    }
    // The check above looks under the base session; this pass looks under the session each case
    // was run for, once they have all finished.
    for (const auto& c : cases) {
        auto entry = ::tovalo::chat::operation_ledger::repository::load_durable_operation_ledger_entry(
            *world_.settings(), c.session, op("x"));
        ASSERT_TRUE(entry);
        EXPECT_EQ(*entry, std::nullopt) << c.session;
    }
}

} // namespace
} // namespace tovalo::agents::codex::history::session_access::chat::history_reconciliation
