// Stored outbox entries read back, and the fingerprints that bind them. A
// stored element that fails any check is never dropped: it becomes a held
// entry with the recoverable ids and texts, and is never sent by itself.
#pragma once

#include "chat/outbox/model/fingerprint_writer.hpp"
#include "chat/outbox/model/records/entry.hpp"

#include <nlohmann/json_fwd.hpp>

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace tovalo::chat::outbox::model::persisted {

// The storage writer recognises a held entry of this kind by this text.
inline constexpr std::string_view kUnverifiedEntryError =
    "This queued message could not be verified. Review it, then edit and send it again or remove it.";

// The verified entry of one stored array element, with its status and
// auto-drain flag as stored; nothing when any member or fingerprint fails.
std::optional<records::WorkspaceChatOutboxEntry> normalize_loaded_entry(const nlohmann::json& element);

// The held entry standing for an element that did not verify: its ids (or
// fallback ids made from `position`), its texts, the row's session key.
records::WorkspaceChatOutboxEntry blocked_loaded_entry(const nlohmann::json& element, std::string_view session_key,
                                                       std::size_t position);

// The payload fingerprint stored beside every entry: it covers the message,
// not its delivery state.
std::string persisted_entry_fingerprint(const records::WorkspaceChatOutboxEntry& entry);

// Binds a stop-and-send-now handoff to the entry and to the run, thread and
// turn the input was taken back from.
std::string handoff_fingerprint_for_entry(const records::WorkspaceChatOutboxEntry& entry, std::string_view run_id,
                                          std::string_view thread_id, std::string_view turn_id);

// The same on load: the entry's ids exactly as stored, whatever their kind
// (a missing one is null), with the handoff's trimmed source ids.
std::string handoff_fingerprint(std::string_view run_id, std::string_view thread_id, std::string_view turn_id,
                                const nlohmann::json& stored_entry);

// An attachment in the fingerprint documents: "path", "name", "kind", then
// "mimeType" and "sizeBytes" only when present.
void write_fingerprint_attachment(FingerprintWriter& writer, const records::WorkspaceChatOutboxAttachment& attachment);

} // namespace tovalo::chat::outbox::model::persisted
