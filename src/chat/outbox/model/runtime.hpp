// The pure list operations every change of a session's outbox goes through:
// normalisation, upsert, reorder, the preview and the clock. None locks,
// stores or emits; the caller applies one under the session's persist lock.
#pragma once

#include "chat/outbox/model/records/entry.hpp"

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tovalo::chat::outbox::model::runtime {

using Entries = std::vector<records::WorkspaceChatOutboxEntry>;

// Epoch milliseconds of the wall clock; 0 when it lies before 1970.
std::int64_t now_epoch_ms();
std::int64_t epoch_ms_of(std::chrono::system_clock::time_point time);

// The first 24 white-space separated words joined by single spaces; nothing
// for a text without words.
std::optional<std::string> preview_for_text(std::string_view text);

// Trimmed; nothing when absent or blank.
std::optional<std::string> normalize_optional_string(const std::optional<std::string>& text);

records::WorkspaceChatOutboxEntry normalize_runtime_entry(records::WorkspaceChatOutboxEntry entry);
// Every entry normalised, in order, without those lacking the required identity.
Entries normalize_runtime_entries(Entries entries);

// true: at the head of the waiting entries, behind the leading sending ones;
// false: at the end; nothing: a replaced entry stays where it was, a new one
// is appended. A sending entry with the same identity is never replaced.
Entries upsert_entry(Entries entries, records::WorkspaceChatOutboxEntry entry, std::optional<bool> placement);

// Sending entries first, then the named queued entries in the requested
// order, then the other queued entries in their previous order.
Entries reorder_entries_by_order(const Entries& entries, std::span<const std::string> ordered_queue_ids);

// Every entry, in order.
Entries visible_entries(const Entries& entries);

} // namespace tovalo::chat::outbox::model::runtime
