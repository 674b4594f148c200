// Timeline entries carrying one inter-agent message, for the link tests.
#pragma once

#include "chat/contracts/timeline_entry.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <utility>

namespace tovalo::agents::codex::child_threads::testing_support {

// Builds the smallest timeline entry that carries an inter-agent message: a timestamp, a peer and
// an optional link, with all else left at its defaults.
inline chat::contracts::ChatTimelineEntry message_entry(chat::contracts::ChatMessagePeer peer, std::int64_t at,
                                                        std::optional<chat::contracts::ChatInterAgentLink> link = {}) {
    chat::contracts::ChatTimelineEntry entry;
    entry.timestamp = at;
    chat::contracts::ChatTimelineInterAgentMessage message;
    message.peer = std::move(peer);
    message.link = std::move(link);
    // The activity is optional and must exist before the next line writes through it.
    entry.activity = chat::contracts::ChatTimelineActivity{};
    entry.activity->agent_message = std::move(message);
    return entry;
}

inline chat::contracts::ChatMessagePeer agent_peer(std::string path) {
    return chat::contracts::ChatMessagePeer{chat::contracts::ChatMessagePeer::CodexAgent{std::move(path)}};
}

// The entry must have an activity with a message, as message_entry makes it; neither optional is
// checked here.
inline std::optional<chat::contracts::ChatInterAgentLink> link_of(const chat::contracts::ChatTimelineEntry& entry) {
    return entry.activity->agent_message->link;
}

} // namespace tovalo::agents::codex::child_threads::testing_support
