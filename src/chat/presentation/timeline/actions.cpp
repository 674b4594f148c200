/*
 * Turns an action into a JSON object whose "type" tells the reader which of the two shapes
 * follows.
 */
#include "chat/presentation/timeline/actions.hpp"

#include "chat/contracts/writer.hpp"
#include "platform/json/json.hpp"

namespace tovalo::chat::presentation::timeline::actions {

namespace {

using contracts::writer::embed;

// A template over the JSON type, so that the sorted and the ordered form share one list of
// members. In the ordered form the assignments below set the order of the output.
template <class J>
J build(const ChatPresentationAction& action) {
    J out = J::object();
    if (const auto* reference = std::get_if<models::blocks::ChatPresentationFileReference>(&action.value)) {
        out["type"] = "open-file";
        // The reference stands flat in the action, beside "type".
        J members = embed<J>(*reference);
        // A member of the reference named "type" would overwrite the one set above.
        for (auto it = members.begin(); it != members.end(); ++it) out[it.key()] = std::move(it.value());
        return out;
    }
    // The variant has just two alternatives, so the patch is the one left here.
    const auto& patch = std::get<ChatPresentationPatchAction>(action.value);
    out["type"] = "show-patch";
    out["fileChange"] = embed<J>(patch.file_change);
    out["fileName"] = patch.file_name;
    out["additions"] = patch.additions;
    out["deletions"] = patch.deletions;
    if (patch.patch_call_id) out["patchCallId"] = *patch.patch_call_id;
    if (patch.patch_status) out["patchStatus"] = contracts::to_string(*patch.patch_status);
    return out;
}

} // namespace

TOVALO_CHAT_RECORD_WRITERS(ChatPresentationAction)
TOVALO_CHAT_ORDERED_WRITER(ChatPresentationAction)

} // namespace tovalo::chat::presentation::timeline::actions
