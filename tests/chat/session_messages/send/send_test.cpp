// The send of a message to another session, through the real submission on a
// real database: its refusals in their order, the receipt, the queued entry
// and its stored row, repeated calls and chains.
#include "chat/outbox/service/commands/submit/submit_fixture.hpp"
#include "chat/outbox/service/commands/submit/validation.hpp"
#include "chat/outbox/storage/persistence.hpp"
#include "chat/runs/registry/active_runs.hpp"
#include "chat/session_messages/envelope/envelope.hpp"
#include "chat/session_messages/policy/policy.hpp"
#include "chat/session_messages/send/send.hpp"
#include "db_utils/session_repository.hpp"
#include "utils/ids/uuid.hpp"

#include <nlohmann/json.hpp>

#include <fmt/format.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>
#include <vector>

namespace tovalo::chat::session_messages::send {
namespace {

namespace registry = runs::registry;
using outbox::model::records::WorkspaceChatAccessMode;
using outbox::model::records::WorkspaceChatOutboxSendMode;
using outbox::model::records::WorkspaceChatOutboxSubmitIntent;
using outbox::service::commands::DrainSpawn;
using outbox::service::commands::DrainSpawnKind;
using Json = nlohmann::json;

class SessionMessageSendTest : public outbox::testing::SubmitTest {
public:
    // `base` becomes the recipient and `sender` a second session with a run of its own. Both names
    // are set because receipts and failures show them.
    void SetUp() override {
        SubmitTest::SetUp();
        app->manage<db_utils::SessionRepository>(std::make_shared<db_utils::SessionRepository>(pool_));
        insert_session_row(sender);
        exec("UPDATE sessions SET name = 'Sender', chat_agent = 'claude' WHERE id = $1", {sender});
        // A recipient needs a model selection, or the submission refuses the message, as the
        // "s-unset" case shows. Its full-auto mode equals that of the sender's run, so by default
        // messages pass without approval.
        exec("UPDATE sessions SET name = 'Recipient', chat_model = 'gpt-5', chat_reasoning_effort = 'high', "
             "chat_settings_revision = 1, chat_access_mode = 'full-auto' WHERE id = $1",
             {base});
        place_run(sender, sender_run, "full-auto");
    }
    // Runs live in the registry and not in the test database, so they have to be finished here
    // before the fixture goes away.
    void TearDown() override {
        for (const auto& [session, run] : placed) registry::finish_chat_run(session, run);
        SubmitTest::TearDown();
    }

    // Leaving out `mode` places a run whose access is unknown. The pair is noted only after the
    // registry accepted it, because the assertion returns early on failure.
    void place_run(const std::string& session, const std::string& run, std::optional<std::string> mode) {
        ASSERT_TRUE(registry::restore_chat_run(session, run));
        if (mode) registry::record_chat_run_access(session, run, {"/sender/project", *mode});
        placed.emplace_back(session, run);
    }

    // The full form of the call: sending session, tool arguments, sending run, call id and sending
    // thread. Tests that need no run or another session use it directly, the rest go through
    // send_message.
    SendOutcome send_as(std::string from, Json arguments, std::optional<std::string> run, std::string call = "call-1",
                        std::optional<std::string> thread = std::nullopt) {
        return await(send::send(app, std::move(from), std::move(call), std::move(run), std::move(thread),
                                std::move(arguments)));
    }
    // Uses the same call id by default, so two sends in one test count as a repeated call unless
    // the second names its own id.
    SendOutcome send_message(Json arguments, std::string call = "call-1") {
        return send_as(sender, std::move(arguments), sender_run, std::move(call));
    }
    Json to_recipient(std::string text = "Please review.") {
        return Json{{"recipientSessionId", base}, {"message", std::move(text)}};
    }
    // The setup gives the recipient no agent, so Codex is what its row is expected to yield.
    ChatSessionPeer recipient_peer() const { return {base, "Recipient", runtime::ChatAgent::Codex}; }

    // Reads the recipient's queue through the outbox's own loader, so tests check the entries as
    // the outbox sees them.
    outbox::storage::persistence::Entries entries() {
        return MUST(await(outbox::storage::persistence::ensure_session_loaded(app, base)));
    }
    std::int64_t message_rows() { return count("SELECT COUNT(*) FROM chat_session_messages"); }
    // Stores an earlier message that went the other way, from `base` to `sender`, as the parent of
    // a later send. `hop` is a raw SQL value so that a test can store text or a number beyond 32
    // bits. The call id is built from the operation id and so cannot be taken for a repeat of
    // "call-1".
    void insert_message_row(const std::string& operation_id, std::string_view chain, const platform::sql::Value& hop) {
        exec("INSERT INTO chat_session_messages (operation_id, recipient_session_id, sender_session_id, sender_call_id, "
             "chain_id, hop, created_at) VALUES ($1, $2, $3, $4, $5, $6, 1)",
             {operation_id, sender, base, "call-" + operation_id, chain, hop});
    }

    std::string sender = "s-sender-" + utils::ids::new_v4_uuid();
    std::string sender_run = "run-" + utils::ids::new_v4_uuid();
    std::vector<std::pair<std::string, std::string>> placed;
};

// Several rows carry more than one fault, and the reported reason shows which check comes first.
// For example, an unknown recipient with no message at all is reported as unknown, so the
// recipient is looked up before the text is checked.
TEST_F(SessionMessageSendTest, RefusalsInCheckOrder) {
    insert_session_row("s-unset");  // a recipient without a model selection
    const auto peer = recipient_peer();
    ChatSessionPeer unset_peer{"s-unset", "n", runtime::ChatAgent::Codex};
    struct Case {
        const char* name;
        std::string from;
        Json arguments;
        std::optional<std::string> run;
        // The expected failure holds the reason, the recipient once it has been found, and an
        // optional further text. The first rows have no recipient because the check fails before
        // any lookup.
        SessionMessageFailure failure;
    };
    // The id " s-nobody::skills-agent " is reported as 's-nobody': it is trimmed and cut to its
    // base before the lookup. Values of the wrong JSON type count as missing instead of raising an
    // error, and so do arguments that are an array. The last row passes all the send's own checks
    // and is refused by the submission, whose error is wrapped into the reason.
    const std::vector<Case> cases = {
        {"no recipient", sender, Json{{"message", "x"}}, sender_run, {std::string(kNoRecipient), {}, {}}},
        {"blank recipient", sender, Json{{"recipientSessionId", " \t"}, {"message", "x"}}, sender_run,
         {std::string(kNoRecipient), {}, {}}},
        {"recipient not a string", sender, Json{{"recipientSessionId", 5}, {"message", "x"}}, sender_run,
         {std::string(kNoRecipient), {}, {}}},
        {"arguments not an object", sender, Json::array(), sender_run, {std::string(kNoRecipient), {}, {}}},
        {"unknown recipient with an empty message", sender, Json{{"recipientSessionId", " s-nobody::skills-agent "}},
         sender_run, {"No Tovalo session has the id 's-nobody'.", {}, std::string(kFindSessionId)}},
        {"blank message", sender, Json{{"recipientSessionId", base}, {"message", " \n\t "}}, sender_run,
         {std::string(kNoText), peer, std::string(kSendCompleteMessage)}},
        {"message not a string", sender, Json{{"recipientSessionId", base}, {"message", 7}}, sender_run,
         {std::string(kNoText), peer, std::string(kSendCompleteMessage)}},
        {"to itself", base, to_recipient(), sender_run, {std::string(kToItself), peer, {}}},
        {"to itself from a derived session", child, to_recipient(), sender_run, {std::string(kToItself), peer, {}}},
        {"sender gone", "s-ghost", to_recipient(), sender_run, {std::string(kSenderGone), peer, {}}},
        {"no sending run", sender, to_recipient(), std::nullopt, {std::string(kNotRunning), peer, {}}},
        {"run access unknown", sender, to_recipient(), "run-elsewhere",
         {std::string(kRunAccessUnknown), peer, std::string(kRetryAfterStart)}},
        {"submission refused", sender, Json{{"recipientSessionId", "s-unset"}, {"message", "x"}}, sender_run,
         {fmt::format("The message could not be queued: Invalid argument: {}",
                      outbox::service::commands::submit::validation::kConcreteExpectation),
          unset_peer, {}}},
    };
    for (const auto& c : cases) {
        const auto outcome = send_as(c.from, c.arguments, c.run);
        ASSERT_FALSE(outcome.has_value()) << c.name;
        EXPECT_EQ(outcome.error(), c.failure) << c.name << ": " << outcome.error().reason;
    }
    // None of the refusals may leave a trace, neither a message row nor a queued entry.
    EXPECT_EQ(message_rows(), 0);
    EXPECT_TRUE(entries().empty());
}

TEST_F(SessionMessageSendTest, StorageFailuresAreReasons) {
    // The agent is changed from its default so that the failure has to take the recipient from the
    // stored row.
    exec("UPDATE sessions SET chat_agent = 'claude' WHERE id = $1", {base});
    exec("DROP TABLE chat_session_messages");
    // With the table gone, the lookup of an earlier call with this id fails. The send is expected
    // to report exactly this error, which makes that lookup its first use of the table.
    const auto expected = settings->load_session_message_sender_call(sender, "call-1");
    ASSERT_FALSE(expected);
    const auto outcome = send_message(to_recipient());
    ASSERT_FALSE(outcome);
    EXPECT_EQ(outcome.error(), (SessionMessageFailure{expected.error().to_string(),
                                                      ChatSessionPeer{base, "Recipient", runtime::ChatAgent::Claude},
                                                      std::nullopt}));
}

TEST_F(SessionMessageSendTest, AFreeMessageToAnIdleRecipientIsQueued) {
    // The blanks and the newline around the text are dropped; the entry below holds "Please
    // review.".
    const auto outcome = send_message(to_recipient("  Please review.\n"));
    ASSERT_TRUE(outcome) << outcome.error().reason;
    EXPECT_EQ(*outcome, (SessionMessageReceipt{recipient_peer(), SessionMessageReceipt::Queued{}}));

    const auto queued = entries();
    ASSERT_EQ(queued.size(), 1u);
    const auto& entry = queued[0];
    EXPECT_TRUE(entry.operation_id.starts_with("session-message-"));
    // "session-message-" is 16 characters long, so the rest of the id has to be a complete UUID.
    EXPECT_TRUE(utils::ids::parse_uuid(std::string_view(entry.operation_id).substr(16)));
    EXPECT_TRUE(entry.queue_id.starts_with("session-message-queue-"));
    EXPECT_EQ(entry.user_text, "Please review.");
    ASSERT_TRUE(entry.session_message.has_value());
    const auto& origin = *entry.session_message;
    // The user's view keeps the bare text, while the prompt wraps it in an envelope. Building the
    // envelope again from the stored origin proves that both were made from the same facts.
    EXPECT_EQ(entry.prompt_text, envelope::envelope(origin, "Please review."));
    EXPECT_EQ(origin.sender, (ChatSessionPeer{sender, "Sender", runtime::ChatAgent::Claude}));
    EXPECT_EQ(origin.sender_call_id, "call-1");
    EXPECT_EQ(origin.sender_run_id, sender_run);
    EXPECT_EQ(origin.sender_thread_id, std::nullopt);
    EXPECT_EQ(origin.sender_access_mode, WorkspaceChatAccessMode::FullAuto);
    // This is the directory recorded with the sending run, as place_run stored it.
    EXPECT_EQ(origin.sender_project_directory, "/sender/project");
    // The sending run was not started or joined by a session message, so this message opens a new
    // chain at hop 1.
    EXPECT_EQ(origin.hop, 1u);
    EXPECT_FALSE(origin.approved);
    EXPECT_TRUE(utils::ids::parse_uuid(origin.chain_id));
    EXPECT_EQ(entry.send_mode, WorkspaceChatOutboxSendMode::Queue);
    EXPECT_EQ(entry.expected_active_run_id, std::nullopt);
    EXPECT_FALSE(entry.hold_reason.has_value());

    // The entry and its row were written together.
    EXPECT_EQ(count("SELECT COUNT(*) FROM chat_session_messages WHERE operation_id = $1 AND recipient_session_id = $2 "
                    "AND sender_session_id = $3 AND sender_call_id = 'call-1' AND sender_run_id = $4 AND hop = 1 "
                    "AND chain_id = $5 AND delivery = 'sent' AND sender_thread_id IS NULL",
                    {entry.operation_id, base, sender, sender_run, origin.chain_id}),
              1);
    // An idle recipient gets a normal drain for its own session, compared with the steering drain
    // when it is running.
    EXPECT_EQ(spawned(), (std::vector<DrainSpawn>{{base, DrainSpawnKind::Normal}}));
}

TEST_F(SessionMessageSendTest, AHeldMessageWaitsInTheQueueEvenForARunningRecipient) {
    // Lifts the recipient above the sender's full-auto mode, which makes the policy hold the
    // message.
    exec("UPDATE sessions SET chat_access_mode = 'full-access' WHERE id = $1", {base});
    const auto held = send_as(sender, to_recipient(), sender_run, "call-held", "thread-sub");
    ASSERT_TRUE(held) << held.error().reason;
    // A hold is still a success for the sender: the receipt carries the reason, and the message
    // stays in the queue until it is approved.
    EXPECT_EQ(*held, (SessionMessageReceipt{recipient_peer(), SessionMessageReceipt::WaitingForApproval{
                                                                   std::string(policy::kMoreAccess)}}));
    const auto queued = entries();
    ASSERT_EQ(queued.size(), 1u);
    EXPECT_EQ(queued[0].hold_reason, std::string(policy::kMoreAccess));
    EXPECT_EQ(queued[0].send_mode, WorkspaceChatOutboxSendMode::Queue);
    EXPECT_EQ(queued[0].expected_active_run_id, std::nullopt);
    EXPECT_EQ(queued[0].session_message->sender_thread_id, "thread-sub");
    EXPECT_EQ(count("SELECT COUNT(*) FROM chat_session_messages WHERE delivery = 'needs-approval' AND "
                    "sender_thread_id = 'thread-sub'"),
              1);

    // The request itself: held, so no run to steer even when the recipient runs.
    runtime::Session recipient;
    // The id is the only field set, all the rest of the session stays at its defaults.
    recipient.id = base;
    // `true` marks the message as held. The active run "run-r" is then ignored, so the request
    // queues normally and names no expected run. The time 42 is used for both creation and update.
    const auto request = outbox_request(recipient, *queued[0].session_message, "Text", true, "run-r", 42);
    EXPECT_EQ(request.send_mode, WorkspaceChatOutboxSendMode::Queue);
    EXPECT_EQ(request.intent, WorkspaceChatOutboxSubmitIntent::Enqueue);
    EXPECT_EQ(request.expected_active_run_id, std::nullopt);
    EXPECT_EQ(request.created_at, 42);
    EXPECT_EQ(request.updated_at, 42);
}

TEST_F(SessionMessageSendTest, AFreeMessageToARunningRecipientSteersItsRun) {
    const std::string recipient_run = "run-" + utils::ids::new_v4_uuid();
    // The recipient's run is read-only, less than the sender's full-auto, so the policy lets the
    // message go free and the active run decides how it is delivered.
    place_run(base, recipient_run, "read-only");
    const auto outcome = send_message(to_recipient());
    ASSERT_TRUE(outcome) << outcome.error().reason;
    EXPECT_EQ(*outcome, (SessionMessageReceipt{recipient_peer(), SessionMessageReceipt::Queued{}}));
    const auto queued = entries();
    ASSERT_EQ(queued.size(), 1u);
    EXPECT_EQ(queued[0].send_mode, WorkspaceChatOutboxSendMode::SteerRunning);
    // Naming the run ties the steering to the one that was active when the message was sent.
    EXPECT_EQ(queued[0].expected_active_run_id, recipient_run);
    EXPECT_EQ(spawned(), (std::vector<DrainSpawn>{{base, DrainSpawnKind::Steer}}));

    runtime::Session recipient;
    recipient.id = base;
    // The same helper with `false` for held. It chooses the automatic intent and leaves thread and
    // access mode empty.
    const auto request = outbox_request(recipient, *queued[0].session_message, "Text", false, recipient_run, 1);
    EXPECT_EQ(request.intent, WorkspaceChatOutboxSubmitIntent::Automatic);
    EXPECT_EQ(request.source, outbox::model::records::WorkspaceChatOutboxSource::Composer);
    EXPECT_EQ(request.thread_id, std::nullopt);
    EXPECT_EQ(request.access_mode, std::nullopt);
}

TEST_F(SessionMessageSendTest, ARepeatedCallQueuesNothing) {
    ASSERT_TRUE(send_message(to_recipient()));
    // Ending the run proves the order of checks: a new message without a run is refused as not
    // running, but a repeated call has to be recognized before that.
    registry::finish_chat_run(sender, sender_run);
    // The call id decides, not the text: "Another text" is neither sent nor queued, and the
    // receipt says the message was already sent.
    const auto again = send_as(sender, to_recipient("Another text"), std::nullopt);
    ASSERT_TRUE(again) << again.error().reason;
    EXPECT_EQ(*again, (SessionMessageReceipt{recipient_peer(), SessionMessageReceipt::AlreadySent{}}));
    // A derived session of the sender sends under its base session.
    const auto from_derived = send_as(sender + "::skills-agent", to_recipient(), std::nullopt);
    ASSERT_TRUE(from_derived);
    EXPECT_TRUE(std::holds_alternative<SessionMessageReceipt::AlreadySent>(from_derived->status));

    insert_session_row("s-other");
    // The same call id with a different recipient is no repeat but a conflict. It is refused, also
    // without a running sender.
    const auto elsewhere =
        send_as(sender, Json{{"recipientSessionId", "s-other"}, {"message", "x"}}, std::nullopt);
    ASSERT_FALSE(elsewhere);
    EXPECT_EQ(elsewhere.error(),
              (SessionMessageFailure{std::string(kOtherRecipient), ChatSessionPeer{"s-other", "n", runtime::ChatAgent::Codex},
                                     std::nullopt}));
    // Four calls were made, and only the first one left an entry and a row.
    EXPECT_EQ(entries().size(), 1u);
    EXPECT_EQ(message_rows(), 1);
}

// A run started or joined by a session message passes its chain on with the hop raised by one; any
// other run starts a new chain. This hop count is what links replies between sessions into one
// chain.
TEST_F(SessionMessageSendTest, ChainsFollowTheMessageThatStartedTheRun) {
    insert_message_row("session-message-hop3", "chain-3", std::int64_t{3});
    insert_message_row("session-message-top", "chain-top", std::int64_t{4294967295});
    // 1 << 40 is 1099511627776, more than the 32-bit hop can hold, so the next hop has to stay at
    // 4294967295 instead of wrapping to a small number.
    insert_message_row("session-message-beyond", "chain-beyond", std::int64_t{1} << 40);
    struct Case {
        const char* name;
        // The message that joined the run takes precedence over the operation that started it.
        std::optional<std::string> joined;
        std::optional<std::string> primary;
        std::optional<std::string> chain;  // none: a new one
        std::uint32_t hop;
    };
    // In the second row both parents are set, hop 3 and the largest hop; the result "chain-3" at
    // hop 4 shows that the joined one was used. A parent id without a stored row is no failure: it
    // counts as no parent and gives a new chain at hop 1.
    const std::vector<Case> cases = {
        {"joined at hop 3", "session-message-hop3", std::nullopt, "chain-3", 4},
        {"joined wins over the primary", "session-message-hop3", "session-message-top", "chain-3", 4},
        {"primary session message", std::nullopt, "session-message-hop3", "chain-3", 4},
        {"largest hop", std::nullopt, "session-message-top", "chain-top", 4294967295u},
        {"beyond 32 bits", "session-message-beyond", std::nullopt, "chain-beyond", 4294967295u},
        {"parent without a row", "session-message-missing", std::nullopt, std::nullopt, 1},
        {"ordinary primary operation", std::nullopt, "op-ordinary", std::nullopt, 1},
        {"no parent", std::nullopt, std::nullopt, std::nullopt, 1},
    };
    std::set<std::string> chains;
    int n = 0;
    for (const auto& c : cases) {
        // Each case sends from its own session and run, but all use "call-1". They are still
        // queued separately, because a repeat is recognized per sending session.
        const std::string session = "s-chain-" + std::to_string(n) + "-" + utils::ids::new_v4_uuid();
        const std::string run = "run-chain-" + std::to_string(n++);
        insert_session_row(session);
        place_run(session, run, "full-auto");
        if (c.joined) registry::record_chat_run_joined_session_message(session, run, *c.joined);
        if (c.primary) registry::record_chat_run_primary_operation(session, run, *c.primary);
        const auto outcome = send_as(session, to_recipient(), run);
        ASSERT_TRUE(outcome) << c.name << ": " << outcome.error().reason;
        const auto queued = entries();
        // The recipient's queue grows with every case, so the new entry is found by its sender and
        // not by its position.
        const auto sent = std::find_if(queued.begin(), queued.end(), [&](const auto& e) {
            return e.session_message && e.session_message->sender.session_id == session;
        });
        ASSERT_NE(sent, queued.end()) << c.name;
        const auto& origin = *sent->session_message;
        EXPECT_EQ(origin.hop, c.hop) << c.name;
        if (c.chain) {
            EXPECT_EQ(origin.chain_id, *c.chain) << c.name;
        } else {
            EXPECT_TRUE(utils::ids::parse_uuid(origin.chain_id)) << c.name;
            // `insert` reports false for an id already in the set, so the cases without a parent
            // must each get a different chain.
            EXPECT_TRUE(chains.insert(origin.chain_id).second) << c.name << ": a chain id repeated";
        }
    }
}

TEST_F(SessionMessageSendTest, AnUnreadableChainIsAReason) {
    // Text in the hop column cannot be read as a number. That is different from a missing parent
    // row: the send must fail and not quietly start a new chain.
    insert_message_row("session-message-bad", "chain-bad", std::string("three"));
    registry::record_chat_run_joined_session_message(sender, sender_run, "session-message-bad");
    const auto expected = settings->load_session_message_chain("session-message-bad");
    ASSERT_FALSE(expected);
    const auto outcome = send_message(to_recipient());
    ASSERT_FALSE(outcome);
    EXPECT_EQ(outcome.error(), (SessionMessageFailure{expected.error().to_string(), recipient_peer(), std::nullopt}));
    // Only the row inserted by the test itself remains.
    EXPECT_EQ(message_rows(), 1);
}

// Both sends come from one run and differ in call id, so neither is a repeat of the other. Having
// no parent message, each also opens its own chain.
TEST_F(SessionMessageSendTest, TwoSendsOfOneTurnHaveTheirOwnIds) {
    ASSERT_TRUE(send_message(to_recipient("one"), "call-a"));
    ASSERT_TRUE(send_message(to_recipient("two"), "call-b"));
    const auto queued = entries();
    ASSERT_EQ(queued.size(), 2u);
    EXPECT_NE(queued[0].operation_id, queued[1].operation_id);
    EXPECT_NE(queued[0].queue_id, queued[1].queue_id);
    EXPECT_NE(queued[0].session_message->chain_id, queued[1].session_message->chain_id);
    EXPECT_EQ(message_rows(), 2);
}

// The argument is the parent's stored hop. 4294967294 still gains one, and from 4294967295 on the
// result stays at the top. A negative value such as -1 also gives the maximum, so a bad stored hop
// cannot make a chain look new.
TEST(SessionMessageHop, SaturatesAtTheLargestUnsigned32BitValue) {
    EXPECT_EQ(next_hop(1), 2u);
    EXPECT_EQ(next_hop(4294967294), 4294967295u);
    EXPECT_EQ(next_hop(4294967295), 4294967295u);
    EXPECT_EQ(next_hop(4294967296), 4294967295u);
    EXPECT_EQ(next_hop(-1), 4294967295u);
}

} // namespace
} // namespace tovalo::chat::session_messages::send
