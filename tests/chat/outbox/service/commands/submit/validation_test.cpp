// The pure rules of a submission: the seven checks, the request fingerprint
// (golden vectors), the existing entry, the payload and target checks, the
// selection, the dead accepted operation, the client's origin and the upsert
// that spares a sending duplicate.
#include "chat/outbox/service/commands/submit/validation.hpp"

#include "chat/outbox/entry_fixtures.hpp"
#include "chat/outbox/service/commands/submit/operation_identity.hpp"
#include "chat/outbox/service/commands/submit/preparation.hpp"

#include <gtest/gtest.h>

namespace tovalo::chat::outbox::service::commands::submit {
namespace {

using model::records::WorkspaceChatAccessMode;
using model::records::WorkspaceChatOutboxEntry;
using model::records::WorkspaceChatOutboxSendMode;
using model::records::WorkspaceChatOutboxSource;
using model::records::WorkspaceChatOutboxStatus;
using model::records::WorkspaceChatOutboxSubmitIntent;
using model::records::WorkspaceChatOutboxSubmitRequest;
using model::records::WorkspaceChatSpeedMode;
using tovalo::runtime::SessionChatSettings;
using tovalo::runtime::SessionChatSettingsPair;

// The valid baseline that the tests below change one aspect at a time. It leaves the send mode at
// its default, queue, and names no run and no expected settings; cases that set only an intent or
// a run id rely on that.
WorkspaceChatOutboxSubmitRequest request() {
    WorkspaceChatOutboxSubmitRequest r;
    r.queue_id = "q-1";
    r.operation_id = "op-1";
    r.session_id = "s-1";
    r.user_text = "Hello";
    r.prompt_text = "Hello";
    r.created_at = 1700000000000;
    r.updated_at = 1700000000000;
    return r;
}

// The entry a request became, with its selection.
WorkspaceChatOutboxEntry entry_of(WorkspaceChatOutboxSubmitRequest r) {
    // The request is consumed, and gpt-5 / high becomes the entry's selection snapshot. Tests that
    // compare a selection with a stored entry depend on this pair.
    return std::move(r).into_entry(SessionChatSettingsPair{"gpt-5", "high"});
}

std::string error_text(const AppError& e) { return e.to_string(); }

// Each refusal is matched on its exact text, so the table fixes the order of the checks as well as
// their outcome. A request with two faults must report the earlier one: a blank queueId together
// with a blank sessionId gives the queueId message.
TEST(SubmitValidation, TheFirstFailingCheckWins) {
    using Mutate = std::function<void(WorkspaceChatOutboxSubmitRequest&)>;
    struct Case {
        const char* name;
        Mutate mutate;
        const char* error;  // empty: accepted
    };
    // Blank means white space of any kind tried here, including a tab, a newline and the wide
    // space U+3000. A run id is judged by presence outside steer-running, so an empty string still
    // counts as given with queue, while steer-running needs one that is not blank.
    const std::vector<Case> cases = {
        {"a valid request", [](auto&) {}, ""},
        {"a queueId of spaces", [](auto& r) { r.queue_id = "   "; }, "Chat outbox submissions require queueId and operationId."},
        {"a blank operationId", [](auto& r) { r.operation_id = "\t"; }, "Chat outbox submissions require queueId and operationId."},
        {"blank queueId before blank sessionId", [](auto& r) { r.queue_id = ""; r.session_id = " "; },
         "Chat outbox submissions require queueId and operationId."},
        {"a blank sessionId", [](auto& r) { r.session_id = " "; }, "Chat outbox submissions require sessionId."},
        {"only white space and no attachment", [](auto& r) { r.user_text = " \n"; r.prompt_text = "\u3000"; },
         "Chat outbox submissions require text or attachments."},
        {"no text but one attachment", [](auto& r) { r.user_text = ""; r.prompt_text = ""; r.attachments = {{"/a", "a", "file", {}, {}}}; }, ""},
        {"enqueue with steer-running, before the run checks",
         [](auto& r) { r.intent = WorkspaceChatOutboxSubmitIntent::Enqueue; r.send_mode = WorkspaceChatOutboxSendMode::SteerRunning; },
         "enqueue requires queue delivery."},
        {"replace-latest with queue", [](auto& r) { r.intent = WorkspaceChatOutboxSubmitIntent::ReplaceLatest; },
         "replace-latest requires interrupt-running delivery."},
        {"steer-running without a run", [](auto& r) { r.send_mode = WorkspaceChatOutboxSendMode::SteerRunning; },
         "steer-running requires expectedActiveRunId."},
        {"steer-running with a blank run", [](auto& r) { r.send_mode = WorkspaceChatOutboxSendMode::SteerRunning; r.expected_active_run_id = " "; },
         "steer-running requires expectedActiveRunId."},
        {"steer-running with a run", [](auto& r) { r.send_mode = WorkspaceChatOutboxSendMode::SteerRunning; r.expected_active_run_id = "run-1"; }, ""},
        {"queue with an empty expected run", [](auto& r) { r.expected_active_run_id = ""; },
         "expectedActiveRunId is only valid with steer-running."},
        {"interrupt-running with a run",
         [](auto& r) { r.send_mode = WorkspaceChatOutboxSendMode::InterruptRunning; r.expected_active_run_id = "run-1"; },
         "expectedActiveRunId is only valid with steer-running."},
    };
    for (const auto& c : cases) {
        // A fresh request for each case keeps one mutation from leaking into the next.
        auto r = request();
        c.mutate(r);
        const auto valid = validation::validate_outbox_submit_request(r);
        if (std::string_view(c.error).empty()) {
            // The streamed text is evaluated only when the expectation fails, so error() is not
            // called on a successful result.
            EXPECT_TRUE(valid) << c.name << ": " << error_text(valid.error());
        } else {
            // ASSERT ends the test here, because the next lines read error(), which exists only on
            // a failed result.
            ASSERT_FALSE(valid) << c.name;
            EXPECT_EQ(valid.error().kind(), ErrorKind::InvalidArgument) << c.name;
            EXPECT_EQ(valid.error().detail(), c.error) << c.name;
        }
    }
}

// Pins the exact digests. A change to how fields are trimmed, ordered or encoded shows up here
// even if the relative tests below still pass, and it would stop a repeated request from matching
// a fingerprint computed before the change.
TEST(RequestFingerprint, GoldenVectors) {
    auto full = request();
    full.queue_id = " q-1 ";
    // Covers text that an encoder could mangle: a two-byte UTF-8 letter, quotation marks and a
    // newline. The hex escape ends at the following "l", which is not a hex digit.
    full.user_text = "H\xc3\xa9llo \"you\"\n";
    full.prompt_text = "  ";
    full.attachments = {{"/tmp/a.png", "a.png", "image", "image/png", 42}};
    full.thread_id = " th-1 ";
    full.speed_mode = WorkspaceChatSpeedMode::Fast;
    full.access_mode = WorkspaceChatAccessMode::FullAuto;
    // The model carries spaces on purpose, as do the queue and thread ids above, so this digest
    // also depends on how surrounding white space is treated.
    full.expected_chat_settings = SessionChatSettings{" gpt-5 ", "high", "full-access", 7};
    full.intent = WorkspaceChatOutboxSubmitIntent::ReplaceLatest;
    full.send_mode = WorkspaceChatOutboxSendMode::InterruptRunning;
    EXPECT_EQ(MUST(operation_identity::request_fingerprint(full)),
              "12dd7d18c10ca421b10c7136e39b62be3453a2fbdcb42c461b72974da805115e");

    // The second vector takes the other branches: a composer source with a thread id set, a prompt
    // that differs from the user text and holds a tab, and no attachments or expected settings.
    auto composer = request();
    composer.session_id = "s-2";
    composer.queue_id = "q-2";
    composer.user_text = "Hi";
    composer.prompt_text = "Expanded\tprompt";
    composer.thread_id = "th-ignored";
    composer.source = WorkspaceChatOutboxSource::Composer;
    composer.created_at = 5;
    EXPECT_EQ(MUST(operation_identity::request_fingerprint(composer)),
              "2a923ac5920d0b632af825c30be25d87ea957dc494c55a001fa3d2facc6216e1");
}

// A repeat that changes only how or when the message is delivered must keep its fingerprint, while
// a change to the message must not. All comparisons are against the digest of the unchanged
// baseline.
TEST(RequestFingerprint, CoversThePayloadAndNotTheDelivery) {
    const auto base = MUST(operation_identity::request_fingerprint(request()));
    using Mutate = std::function<void(WorkspaceChatOutboxSubmitRequest&)>;
    // The blank prompt works as an example because the baseline's prompt and user text are both
    // "Hello": " " falls back to the user text and hashes the same. In the last case the
    // expectation has neither model nor effort, so it hashes like no expectation, even with
    // revision 9.
    const std::vector<std::pair<const char*, Mutate>> same = {
        {"sendMode", [](auto& r) { r.send_mode = WorkspaceChatOutboxSendMode::SteerRunning; r.expected_active_run_id = "run-1"; }},
        {"updatedAt", [](auto& r) { r.updated_at = 1; }},
        {"operationId", [](auto& r) { r.operation_id = "op-other"; }},
        {"spaces around queueId", [](auto& r) { r.queue_id = "  q-1\t"; }},
        {"a blank promptText hashes as the userText", [](auto& r) { r.prompt_text = " "; }},
        {"the expectation's access mode and revision",
         [](auto& r) { r.expected_chat_settings = SessionChatSettings{}; r.expected_chat_settings->revision = 9; }},
    };
    for (const auto& [name, mutate] : same) {
        auto r = request();
        mutate(r);
        EXPECT_EQ(MUST(operation_identity::request_fingerprint(r)), base) << name;
    }
    // One changed letter is enough to give another digest, which shows that the equalities above
    // do not come from a constant result.
    auto changed = request();
    changed.user_text = "Hellp";
    EXPECT_NE(MUST(operation_identity::request_fingerprint(changed)), base);

    // A model without an effort is refused, unlike an expectation missing both, which the
    // fingerprint accepts. Half a pair names no usable selection.
    auto half = request();
    half.expected_chat_settings = SessionChatSettings{"gpt-5", std::nullopt, std::nullopt, 0};
    const auto refused = operation_identity::request_fingerprint(half);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind(), ErrorKind::ValidationError);
}

// The listed entry is q-1 with op-1. The queue id finds the entry even under a new operation id,
// but a known operation id under another queue id is an error and not a match.
TEST(ExistingEntryForSubmit, AnOperationIdBelongsToOneQueuedMessage) {
    const auto listed = entry_of(request());
    auto r = request();
    EXPECT_EQ(MUST(validation::existing_entry_for_submit({listed}, r)), listed);
    r.operation_id = "op-edit";  // an edit of the same message
    EXPECT_EQ(MUST(validation::existing_entry_for_submit({listed}, r)), listed);
    // Starts again from op-1, since the edit above replaced the operation id. The pair is now
    // q-other with op-1, which the listed message already owns.
    r = request();
    r.queue_id = "q-other";
    const auto taken = validation::existing_entry_for_submit({listed}, r);
    ASSERT_FALSE(taken);
    EXPECT_EQ(taken.error().detail(), "operationId already belongs to a different queued message");
    // The queue id is still q-other here, so neither id is known and the result is an empty
    // optional: a new message, not a failure.
    r.operation_id = "op-new";
    EXPECT_EQ(MUST(validation::existing_entry_for_submit({listed}, r)), std::nullopt);
}

// The recorded operation steers run-1, so these cases can tell a changed target from a changed
// payload. The two are refused with different messages.
TEST(ExistingOperationPayload, ARepeatMayChangeOnlyItsDelivery) {
    auto steering = request();
    steering.send_mode = WorkspaceChatOutboxSendMode::SteerRunning;
    steering.expected_active_run_id = "run-1";
    const auto listed = entry_of(steering);
    using Mutate = std::function<void(WorkspaceChatOutboxSubmitRequest&)>;
    struct Case {
        const char* name;
        Mutate mutate;
        const char* error;
    };
    // The expected selection is compared with the entry's snapshot, since the recorded request had
    // no expectation. With gpt-5 / high stored, " gpt-5" / high passes after trimming and gpt-5 /
    // low is refused. An expectation without a pair is an error here, although the fingerprint
    // accepts it.
    const std::vector<Case> cases = {
        {"identical", [](auto&) {}, ""},
        {"updatedAt and run id with spaces", [](auto& r) { r.updated_at = 9; r.expected_active_run_id = " run-1 "; }, ""},
        {"another run", [](auto& r) { r.expected_active_run_id = "run-2"; },
         "An existing chat operation cannot target a different active run. Use a new operationId."},
        {"no run", [](auto& r) { r.send_mode = WorkspaceChatOutboxSendMode::Queue; r.expected_active_run_id.reset(); },
         "An existing chat operation cannot target a different active run. Use a new operationId."},
        {"userText", [](auto& r) { r.user_text = "Changed"; }, "A changed queued message requires a new operationId."},
        {"createdAt", [](auto& r) { r.created_at += 1; }, "A changed queued message requires a new operationId."},
        {"replace-latest", [](auto& r) { r.intent = WorkspaceChatOutboxSubmitIntent::ReplaceLatest; },
         "A changed queued message requires a new operationId."},
        {"the expected selection", [](auto& r) { r.expected_chat_settings = SessionChatSettings{"gpt-5", "low", {}, 0}; },
         "A changed queued message requires a new operationId."},
        {"the same expected selection", [](auto& r) { r.expected_chat_settings = SessionChatSettings{" gpt-5", "high", {}, 0}; }, ""},
        {"an expectation without a pair", [](auto& r) { r.expected_chat_settings = SessionChatSettings{}; },
         "expectedChatSettings must contain a concrete model and reasoning effort"},
    };
    for (const auto& c : cases) {
        // Each case starts from the steering request, not the plain baseline, because the baseline
        // has no run and would itself fail the target check.
        auto r = steering;
        c.mutate(r);
        const auto same = validation::validate_existing_operation_payload(listed, r);
        if (std::string_view(c.error).empty()) {
            EXPECT_TRUE(same) << c.name << ": " << error_text(same.error());
        } else {
            ASSERT_FALSE(same) << c.name;
            EXPECT_EQ(same.error().detail(), c.error) << c.name;
        }
    }
    // A composer's thread never takes part; another operation is not compared.
    auto composer = request();
    composer.source = WorkspaceChatOutboxSource::Composer;
    const auto composed = entry_of(composer);
    // The thread is set after the entry was made, so entry and request now differ in it and must
    // still count as the same payload.
    composer.thread_id = "th-9";
    EXPECT_TRUE(validation::validate_existing_operation_payload(composed, composer));
    // With a different operation id even changed text passes, because this check speaks only for
    // repeats of one operation. Having no entry passes too, as there is nothing to compare.
    composer.operation_id = "op-other";
    composer.user_text = "Different";
    EXPECT_TRUE(validation::validate_existing_operation_payload(composed, composer));
    EXPECT_TRUE(validation::validate_existing_operation_payload(std::nullopt, composer));
}

// The first argument is the recorded run and the second the requested one. Blank counts as absent
// on both sides, and spaces around an id are ignored. The change goes one way: none to run-1 is
// allowed, run-1 to none or to run-2 is not.
TEST(OperationTargetTransition, AnAbsentRunMayBeSetAndARecordedOneKept) {
    EXPECT_TRUE(validation::validate_operation_target_transition(std::nullopt, "run-1"));
    EXPECT_TRUE(validation::validate_operation_target_transition(" ", std::nullopt));
    EXPECT_TRUE(validation::validate_operation_target_transition("run-1", " run-1 "));
    EXPECT_FALSE(validation::validate_operation_target_transition("run-1", "run-2"));
    EXPECT_FALSE(validation::validate_operation_target_transition("run-1", std::nullopt));
    EXPECT_FALSE(validation::validate_operation_target_transition("run-1", " "));
}

// The session's pair differs from both the stored and the expected one, so each result shows which
// source was used. A stored snapshot wins, which keeps a repeat on the model it was first queued
// with even if the session has changed since.
TEST(SubmissionSelection, TheStoredSnapshotThenTheExpectationThenTheSession) {
    const SessionChatSettingsPair session{"gpt-6", "medium"};
    const auto listed = entry_of(request());  // gpt-5 / high
    EXPECT_EQ(MUST(validation::resolve_submission_selection_snapshot(listed, request(), session)), *listed.selection_snapshot);
    auto expecting = request();
    // Both halves are trimmed before use, so " o3 " and "low " resolve to o3 / low.
    expecting.expected_chat_settings = SessionChatSettings{" o3 ", "low ", {}, 0};
    EXPECT_EQ(MUST(validation::resolve_submission_selection_snapshot(std::nullopt, expecting, session)),
              (SessionChatSettingsPair{"o3", "low"}));
    EXPECT_EQ(MUST(validation::resolve_submission_selection_snapshot(std::nullopt, request(), session)), session);
    // An expectation that is present but empty is refused. It does not fall through to the
    // session's gpt-6 / medium, which would hide that the caller's expectation was unusable.
    expecting.expected_chat_settings = SessionChatSettings{};
    const auto refused = validation::resolve_submission_selection_snapshot(std::nullopt, expecting, session);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind(), ErrorKind::InvalidArgument);
}

// An entry is changed only if it has the request's operation id and is sending. The first entry
// fails the status condition and the third the operation condition, so both must come back equal
// to what went in, in the same places.
TEST(DeadAcceptedOperation, OnlyTheSendingEntryOfTheOperationIsHeld) {
    auto queued = entry_of(request());
    auto sending = queued;
    sending.queue_id = "q-s";
    sending.status = WorkspaceChatOutboxStatus::Sending;
    // Set beforehand to show that the block writes its own error without overwriting a hold reason
    // already there.
    sending.hold_reason = "kept";
    auto other = entry_of(request());
    // This entry keeps queue id q-1, the same as the request, so a match by queue id instead of
    // operation id would wrongly change it.
    other.operation_id = "op-2";
    other.status = WorkspaceChatOutboxStatus::Sending;
    const auto out = operation_identity::block_dead_accepted_operation({queued, sending, other}, request());
    ASSERT_EQ(out.size(), 3u);
    EXPECT_EQ(out[0], queued);
    // The entry goes back to queued with automatic draining off and the error recorded, so the
    // message stays in the list and is not simply put up for sending again.
    EXPECT_EQ(out[1].status, WorkspaceChatOutboxStatus::Queued);
    EXPECT_FALSE(out[1].auto_drain);
    EXPECT_EQ(out[1].error, std::string(operation_identity::kDeadOperationError));
    EXPECT_EQ(out[1].hold_reason, "kept");
    EXPECT_EQ(out[2], other);
}

// The operation id decides how an origin is treated. Under op-1 a supplied origin is dropped
// without an error; under session-message-1 a missing origin is refused.
TEST(ClientSessionMessage, OnlyAQueuedMessageFromAnotherSessionKeepsItsOrigin) {
    const auto origin = testing::sample_origin();
    EXPECT_EQ(MUST(preparation::client_session_message("op-1", origin, WorkspaceChatOutboxSubmitIntent::Automatic)),
              std::nullopt);
    const auto refused = preparation::client_session_message("session-message-1", std::nullopt,
                                                             WorkspaceChatOutboxSubmitIntent::Automatic);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().to_string(), "Validation error: Only Tovalo can queue a message from another session.");
    // The same id and origin give opposite approval depending on the intent: enqueue leaves the
    // message unapproved, automatic approves it.
    EXPECT_FALSE(MUST(preparation::client_session_message("session-message-1", origin,
                                                          WorkspaceChatOutboxSubmitIntent::Enqueue))->approved);
    EXPECT_TRUE(MUST(preparation::client_session_message("session-message-1", origin,
                                                         WorkspaceChatOutboxSubmitIntent::Automatic))->approved);
}

// Once an entry is sending, an upsert must not replace it. A repeat of op-1 reports a duplicate
// and returns the list unchanged, so the status stays sending and does not fall back to that of
// the incoming entry.
TEST(SendingDuplicate, TheSameOperationIsLeftAloneAndAnEditRefused) {
    auto sending = entry_of(request());
    sending.status = WorkspaceChatOutboxStatus::Sending;
    const auto repeat = MUST(preparation::upsert_submission_entry_unless_sending_duplicate({sending}, entry_of(request()), true));
    EXPECT_TRUE(repeat.duplicate);
    EXPECT_EQ(repeat.entries, std::vector<WorkspaceChatOutboxEntry>{sending});
    auto edit = request();
    // Same queue id but a new operation id makes this an edit. The lookup tested earlier accepts
    // such an edit for a queued entry; here it is refused because the old text may already be on
    // its way.
    edit.operation_id = "op-edit";
    const auto refused = preparation::upsert_submission_entry_unless_sending_duplicate({sending}, entry_of(edit), true);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().detail(), "This message has started sending. Submit your edit as a new message.");
}

} // namespace
} // namespace tovalo::chat::outbox::service::commands::submit
