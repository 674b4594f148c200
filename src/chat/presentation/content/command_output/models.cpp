/*
 * Turns command output locators into JSON and copies the protocol's descriptor into the
 * interface's own record. The outer record nests whichever source it holds under a key named for
 * that kind, so a reader can tell the two apart by the key present.
 */
#include "chat/presentation/content/command_output/models.hpp"

#include "chat/contracts/writer.hpp"
#include "platform/json/json.hpp"

namespace tovalo::chat::presentation::content::command_output::models {

namespace {

using contracts::writer::put_optional;

// Templated on the JSON type so that one body can serve both plain and ordered JSON. In nlohmann's
// ordered_json the keys keep the order of these assignments, so reordering them changes that text.
template <class J>
J build(const ChatPresentationProtocolCommandOutput& output) {
    J out = J::object();
    out["threadId"] = output.thread_id;
    out["turnId"] = output.turn_id;
    out["itemId"] = output.item_id;
    out["updatedAtOrdinal"] = output.updated_at_ordinal;
    out["byteLength"] = output.byte_length;
    out["capturedComplete"] = output.captured_complete;
    return out;
}

template <class J>
J build(const ChatPresentationCommandOutputArtifact& artifact) {
    J out = J::object();
    out["runId"] = artifact.run_id;
    out["byteLength"] = artifact.byte_length;
    out["generation"] = artifact.generation;
    out["complete"] = artifact.complete;
    out["sourceIncomplete"] = artifact.source_incomplete;
    return out;
}

// The two overloads for the sources must stay above this one, since its calls to them are looked
// up by name from here.
template <class J>
J build(const ChatPresentationCommandOutput& output) {
    J out = J::object();
    out["commandId"] = output.command_id;
    out["command"] = output.command;
    put_optional(out, "exitCode", output.exit_code);
    if (const auto* artifact = output.artifact()) {
        out["artifact"] = build<J>(*artifact);
    } else {
        // The variant has two alternatives, so with no artifact the protocol source is the one
        // held.
        out["protocolOutput"] = build<J>(std::get<ChatPresentationProtocolCommandOutput>(output.source));
    }
    return out;
}

} // namespace

ChatPresentationProtocolCommandOutput ChatPresentationProtocolCommandOutput::from(
    const contracts::ProtocolCommandOutputDescriptor& d) {
    // Filled by position: the order must match the struct's fields. Swapping the ordinal and the
    // byte length would still compile, as both are 64-bit integers.
    return {d.thread_id, d.turn_id, d.item_id, d.updated_at_ordinal, d.byte_length, d.captured_complete};
}

TOVALO_CHAT_RECORD_WRITERS(ChatPresentationProtocolCommandOutput)
TOVALO_CHAT_RECORD_WRITERS(ChatPresentationCommandOutputArtifact)
TOVALO_CHAT_RECORD_WRITERS(ChatPresentationCommandOutput)
TOVALO_CHAT_ORDERED_WRITER(ChatPresentationCommandOutput)

} // namespace tovalo::chat::presentation::content::command_output::models
