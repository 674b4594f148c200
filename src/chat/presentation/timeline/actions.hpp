// The one action an activity row may offer: open a file at a place, or show
// the diff of one file change.
#pragma once

#include "chat/contracts/timeline.hpp"
#include "chat/presentation/models/blocks/file_reference.hpp"

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <variant>

namespace tovalo::chat::presentation::timeline::actions {

struct ChatPresentationPatchAction {
    contracts::ChatFileChange file_change;
    std::string file_name;
    std::uint32_t additions = 0;
    std::uint32_t deletions = 0;
    std::optional<std::string> patch_call_id;
    std::optional<contracts::ChatPatchStatus> patch_status;

    bool operator==(const ChatPresentationPatchAction&) const = default;
};

struct ChatPresentationAction {
    // "open-file" (the reference's members beside "type") or "show-patch".
    std::variant<models::blocks::ChatPresentationFileReference, ChatPresentationPatchAction> value;

    bool operator==(const ChatPresentationAction&) const = default;
};

// "type" first; absent optional members left out.
std::string to_json_text(const ChatPresentationAction& action);
nlohmann::json to_json_value(const ChatPresentationAction& action);
nlohmann::ordered_json to_ordered_json(const ChatPresentationAction& action);

} // namespace tovalo::chat::presentation::timeline::actions
