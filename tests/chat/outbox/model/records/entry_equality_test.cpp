// Every compare-and-set of the outbox (claim, return, hold, replay) rests on
// the whole-entry equality: a change to any one field, inside the optional
// records too, makes two entries differ; the loaded bytes alone never do.
#include "chat/outbox/entry_fixtures.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace tovalo::chat::outbox::model::records {
namespace {

using Change = std::function<void(WorkspaceChatOutboxEntry&)>;

// Every optional member present, so that each sub-field can change alone.
WorkspaceChatOutboxEntry complete_entry() {
    // Supplies two attachments, the snapshot, the fast speed and an access mode; the lines below
    // add the remaining optional members.
    auto entry = testing::covered_entry();
    entry.thread_id = "th-1";
    // The entry stays in queue mode, a pairing with an expected run that the loader would hold.
    // That does not matter here, since equality compares fields and does not judge whether they
    // fit together.
    entry.expected_active_run_id = "run-1";
    entry.error = "error";
    entry.hold_reason = "hold";
    entry.accepted = WorkspaceChatOutboxAcceptance{"run-a", "th-a", "turn-a", 5};
    // The stage must differ from Dedicated, the value that the "handoff phase" change assigns;
    // otherwise that change would do nothing and the test would fail.
    entry.handoff = WorkspaceChatOutboxHandoff{"run-s", "th-s", "turn-s", "fp", WorkspaceChatOutboxHandoffStage::Requested};
    entry.message_preview = "Hello";
    auto origin = testing::sample_origin();
    // The shared sample origin has no sender thread, but one of the changes below appends to it
    // through the optional, which needs a value to be there.
    origin.sender_thread_id = "th-sender";
    entry.session_message = origin;
    return entry;
}

TEST(OutboxEntryCompareAndSet, AnyOneFieldOrSubFieldBreaksEqualityButTheLoadedBytesDoNot) {
    // Each change must alter exactly one thing and really alter it. Enumerations are therefore set
    // to a value that complete_entry does not use, such as Fast to Standard or Claude to Codex.
    // The changes dereference optionals without checking, so complete_entry has to fill every one
    // they touch; the size, for example, is taken from attachment 0 because attachment 1 has none.
    // The list is kept by hand: a field added to the entry is tested only once it has a row here.
    const std::vector<std::pair<const char*, Change>> changes = {
        {"queueId", [](auto& e) { e.queue_id += "x"; }},
        {"operationId", [](auto& e) { e.operation_id += "x"; }},
        {"sessionId", [](auto& e) { e.session_id += "x"; }},
        {"threadId", [](auto& e) { *e.thread_id += "x"; }},
        {"threadId absent", [](auto& e) { e.thread_id.reset(); }},
        {"userText", [](auto& e) { e.user_text += "x"; }},
        {"promptText", [](auto& e) { e.prompt_text += "x"; }},
        {"attachment added", [](auto& e) { e.attachments.push_back(e.attachments.front()); }},
        {"attachment path", [](auto& e) { e.attachments[0].path += "x"; }},
        {"attachment name", [](auto& e) { e.attachments[0].name += "x"; }},
        {"attachment kind", [](auto& e) { e.attachments[0].kind += "x"; }},
        {"attachment mimeType", [](auto& e) { e.attachments[0].mime_type.reset(); }},
        {"attachment sizeBytes", [](auto& e) { *e.attachments[0].size_bytes += 1; }},
        {"attachment order", [](auto& e) { std::swap(e.attachments[0], e.attachments[1]); }},
        {"selection model", [](auto& e) { e.selection_snapshot->model += "x"; }},
        {"selection effort", [](auto& e) { e.selection_snapshot->reasoning_effort += "x"; }},
        {"selection absent", [](auto& e) { e.selection_snapshot.reset(); }},
        {"speedMode", [](auto& e) { e.speed_mode = WorkspaceChatSpeedMode::Standard; }},
        {"accessMode", [](auto& e) { e.access_mode = WorkspaceChatAccessMode::ReadOnly; }},
        {"accessMode absent", [](auto& e) { e.access_mode.reset(); }},
        {"autoDrain", [](auto& e) { e.auto_drain = !e.auto_drain; }},
        {"rollbackBeforeSend", [](auto& e) { e.rollback_before_send = !e.rollback_before_send; }},
        {"sendMode", [](auto& e) { e.send_mode = WorkspaceChatOutboxSendMode::SteerRunning; }},
        {"expectedActiveRunId", [](auto& e) { *e.expected_active_run_id += "x"; }},
        {"source", [](auto& e) { e.source = WorkspaceChatOutboxSource::Composer; }},
        {"status", [](auto& e) { e.status = WorkspaceChatOutboxStatus::Sending; }},
        {"createdAt", [](auto& e) { e.created_at += 1; }},
        {"updatedAt", [](auto& e) { e.updated_at += 1; }},
        {"error", [](auto& e) { *e.error += "x"; }},
        {"error absent", [](auto& e) { e.error.reset(); }},
        {"holdReason", [](auto& e) { *e.hold_reason += "x"; }},
        {"accepted runId", [](auto& e) { e.accepted->run_id += "x"; }},
        {"accepted threadId", [](auto& e) { e.accepted->thread_id += "x"; }},
        {"accepted turnId", [](auto& e) { e.accepted->turn_id += "x"; }},
        {"accepted acceptedAt", [](auto& e) { e.accepted->accepted_at += 1; }},
        {"accepted absent", [](auto& e) { e.accepted.reset(); }},
        {"handoff sourceRunId", [](auto& e) { e.handoff->source_run_id += "x"; }},
        {"handoff sourceThreadId", [](auto& e) { e.handoff->source_thread_id += "x"; }},
        {"handoff sourceTurnId", [](auto& e) { e.handoff->source_turn_id += "x"; }},
        {"handoff fingerprint", [](auto& e) { e.handoff->fingerprint += "x"; }},
        {"handoff phase", [](auto& e) { e.handoff->phase = WorkspaceChatOutboxHandoffStage::Dedicated; }},
        {"handoff absent", [](auto& e) { e.handoff.reset(); }},
        {"messagePreview", [](auto& e) { *e.message_preview += "x"; }},
        {"message sender id", [](auto& e) { e.session_message->sender.session_id += "x"; }},
        {"message sender title", [](auto& e) { e.session_message->sender.title += "x"; }},
        {"message sender agent", [](auto& e) { e.session_message->sender.agent = tovalo::runtime::ChatAgent::Codex; }},
        {"message call id", [](auto& e) { e.session_message->sender_call_id += "x"; }},
        {"message run id", [](auto& e) { e.session_message->sender_run_id.reset(); }},
        {"message thread id", [](auto& e) { *e.session_message->sender_thread_id += "x"; }},
        {"message access mode",
         [](auto& e) { e.session_message->sender_access_mode = WorkspaceChatAccessMode::ReadOnly; }},
        {"message project directory", [](auto& e) { e.session_message->sender_project_directory += "x"; }},
        {"message chain id", [](auto& e) { e.session_message->chain_id += "x"; }},
        {"message hop", [](auto& e) { e.session_message->hop += 1; }},
        {"message approved", [](auto& e) { e.session_message->approved = !e.session_message->approved; }},
        {"message absent", [](auto& e) { e.session_message.reset(); }},
    };
    // Shared by all rows and const, so a change can only reach the copy made in the loop.
    const auto entry = complete_entry();
    for (const auto& [name, change] : changes) {
        // A new copy for each row, so every comparison sees one change alone. With changes piling
        // up, a field left out of the equality would be hidden by an earlier one that counts.
        auto changed = entry;
        change(changed);
        // Compared in both orders, because a compare-and-set may have the expected entry on either
        // side. The row name is printed on failure, as the values alone would not show which field
        // was ignored.
        EXPECT_NE(changed, entry) << name;
        EXPECT_NE(entry, changed) << name;
    }
    // The one exception to the rule above. An entry read from storage carries its original text,
    // while one built in memory does not.
    auto reloaded = entry;
    // The text is set to something that does not even describe the whole entry, and the two must
    // still be equal. If these bytes counted, a compare-and-set between a loaded entry and the
    // same entry built in memory would fail although no field had changed.
    reloaded.stored_element.text = R"({"queueId":"q-1"})";
    EXPECT_EQ(reloaded, entry);
}

} // namespace
} // namespace tovalo::chat::outbox::model::records
