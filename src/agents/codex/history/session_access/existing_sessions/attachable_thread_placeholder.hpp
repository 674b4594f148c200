// Stands in until existing Codex threads can be attached.
#pragma once

#include "agents/codex/history/session_access/existing_sessions/attachable_thread.hpp"

namespace tovalo::agents::codex::history::session_access::existing_sessions {

// A view of a string literal, so it stays valid for the whole run.
inline constexpr std::string_view kAttachableThreadCheckUnavailable =
    "Attaching existing Codex threads is not available yet.";

// Fills the same interface as a working validator, so code that holds an AttachableThreadValidator
// needs no special case while attaching is unavailable.
class PlaceholderAttachableThreadValidator final : public AttachableThreadValidator {
public:
    Result<void> validate_attachable_protocol_thread(const nlohmann::json&, std::string_view,
                                                     const std::optional<std::string>&) override;
};

} // namespace tovalo::agents::codex::history::session_access::existing_sessions
