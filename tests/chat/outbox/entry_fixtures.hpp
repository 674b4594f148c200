// Outbox entries shared by the outbox tests.
#pragma once

#include "chat/outbox/model/records/entry.hpp"
#include "chat/session_messages/origin.hpp"

#include <nlohmann/json.hpp>

#include <string>

namespace tovalo::chat::outbox::testing {

using model::records::WorkspaceChatOutboxEntry;

// A waiting entry with nothing optional.
inline WorkspaceChatOutboxEntry queued_entry(std::string queue_id, std::string operation_id = {}) {
    // Only the required members and the two times are set; everything else keeps the defaults of
    // the type, which is what the tests of absent values rely on.
    WorkspaceChatOutboxEntry entry;
    // Must run before queue_id is moved below, because the default id reads it: queue id "q-1"
    // without an operation id gives "op-q-1".
    entry.operation_id = operation_id.empty() ? "op-" + queue_id : std::move(operation_id);
    entry.queue_id = std::move(queue_id);
    entry.session_id = "s-1";
    entry.user_text = "Hello";
    entry.prompt_text = "Hello";
    // A fixed time rather than the clock: createdAt is part of the fingerprinted document, so the
    // golden digests depend on this value.
    entry.created_at = 1700000000000;
    entry.updated_at = 1700000000000;
    return entry;
}

inline WorkspaceChatOutboxEntry sending_entry(std::string queue_id) {
    auto entry = queued_entry(std::move(queue_id));
    entry.status = model::records::WorkspaceChatOutboxStatus::Sending;
    return entry;
}

inline session_messages::SessionMessageOrigin sample_origin() {
    session_messages::SessionMessageOrigin origin;
    // The blanks around the title are deliberate input: the wire form is expected to show it as
    // "Planning session".
    origin.sender = {"s-sender", "  Planning session ", runtime::ChatAgent::Claude};
    origin.sender_call_id = "call-1";
    origin.sender_run_id = "run-s";
    origin.sender_access_mode = model::records::WorkspaceChatAccessMode::FullAccess;
    origin.sender_project_directory = "/work/project";
    origin.chain_id = "chain-1";
    origin.hop = 2;
    return origin;
}

// Every field the message's fingerprint covers, set.
inline WorkspaceChatOutboxEntry covered_entry() {
    auto entry = queued_entry("q-1", "op-1");
    // The first attachment has every member and the second has neither MIME type nor size, so
    // documents built from this entry show both shapes.
    entry.attachments = {{"/tmp/a.png", "a.png", "image", "image/png", 42}, {"/tmp/b.txt", "b.txt", "file", {}, {}}};
    entry.selection_snapshot = runtime::SessionChatSettingsPair{"gpt-5", "high"};
    entry.speed_mode = model::records::WorkspaceChatSpeedMode::Fast;
    entry.access_mode = model::records::WorkspaceChatAccessMode::FullAuto;
    entry.rollback_before_send = true;
    return entry;
}

} // namespace tovalo::chat::outbox::testing
