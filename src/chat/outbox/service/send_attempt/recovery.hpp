// Returning a claimed ("sending") entry to the queue when it was not delivered
// after all, without losing the user's message and without undoing anything
// that changed the entry meanwhile: the entry goes back only while the stored
// entry is still exactly the claimed one.
#pragma once

#include "chat/outbox/model/records/entry.hpp"
#include "error/app_error.hpp"
#include "platform/async/task_fwd.hpp"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tovalo::platform::shell {
class AppHandle;
}

namespace tovalo::chat::outbox::service::send_attempt::recovery {

using Entry = model::records::WorkspaceChatOutboxEntry;
using Entries = std::vector<Entry>;

// `entry` queued again with these texts (none clears a field) when `expected`
// is a claimed copy equal to it in every field; otherwise `entry` unchanged.
Entry recover_sending_entry_if_current(Entry entry, const Entry& expected, std::int64_t now_ms, bool auto_drain,
                                       std::optional<std::string> error, std::optional<std::string> hold_reason);

// One read-modify-write of the session's outbox that applies the rule above
// to every entry; the stored list after it. The write and the change event
// happen even when no entry matched. `auto_drain` false holds the entry.
platform::async::Task<Result<Entries>> return_sending_entry(std::optional<std::string> error,
                                                            std::optional<std::string> hold_reason,
                                                            std::shared_ptr<platform::shell::AppHandle> app,
                                                            std::string session_id, Entry expected,
                                                            std::int64_t now_ms, bool auto_drain);

// A failure before or during a send: held with `error`, no hold reason.
platform::async::Task<Result<Entries>> update_sending_entry_after_failure(
    std::optional<std::string> error, std::shared_ptr<platform::shell::AppHandle> app, std::string session_id,
    Entry expected, std::int64_t now_ms);

// A deferred send: queued again with `hold_reason`, drained automatically
// unless a dedicated handoff owns the entry.
platform::async::Task<Result<Entries>> return_sending_entry_to_automatic_queue(
    std::string hold_reason, std::shared_ptr<platform::shell::AppHandle> app, std::string session_id, Entry expected,
    std::int64_t now_ms);

// A send the exit refused before any agent took it: the claimed entry is
// queued again exactly as `before_claim` was (drained automatically as it
// was, its texts and time as they were), so the next start sends it.
platform::async::Task<Result<Entries>> return_sending_entry_as_before_claim(std::shared_ptr<platform::shell::AppHandle> app,
                                                                          std::string session_id, Entry claimed,
                                                                          Entry before_claim);

// A delivered entry leaves the session's outbox (both ids, byte for byte).
platform::async::Task<Result<Entries>> remove_outbox_entry_after_success(std::shared_ptr<platform::shell::AppHandle> app,
                                                                         std::string session_id, Entry delivered);

// Every entry but those carrying both ids, byte for byte, in order.
Entries remove_delivered_entry_from_snapshot(Entries entries, std::string_view queue_id,
                                             std::string_view operation_id);

} // namespace tovalo::chat::outbox::service::send_attempt::recovery
