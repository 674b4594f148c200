// An entry sent with "interrupt-running" takes the place of the running turn:
// the normal drain interrupts that turn and sends the entry, but only while
// the entry is still, unchanged, the head of the queue. When the selection
// preflight or the interruption fails, the entry is held with the failure's
// text, again only while it is still exactly the entry examined.
#pragma once

#include "chat/outbox/model/records/entry.hpp"
#include "error/app_error.hpp"
#include "platform/async/task_fwd.hpp"

#include <memory>
#include <string>
#include <vector>

namespace tovalo::platform::shell {
class AppHandle;
}

namespace tovalo::chat::outbox::service::commands::interrupt {

using Entry = model::records::WorkspaceChatOutboxEntry;

// Every entry equal to `entry` becomes held: queued, no auto-drain, the hold
// text in its error, updated now. An entry changed meanwhile is left alone,
// and the list is written back all the same.
platform::async::Task<Result<void>> hold_unchanged_interrupt(std::shared_ptr<platform::shell::AppHandle> app,
                                                             std::string session_id, Entry entry,
                                                             std::string hold_text);

// Whether `entry` is an interrupt entry and equal, in every field, to the
// first auto-drain entry of the list that is not sending.
bool interrupt_head_is_current(const std::vector<Entry>& entries, const Entry& entry);

// Under the scope's start/cancel lock: when one run owns the scope and the
// head is an interrupt entry, preflight it, interrupt the run and send the
// entry in its place. Anything else ends without doing anything.
platform::async::Task<Result<void>> send_interrupt_head(std::shared_ptr<platform::shell::AppHandle> app,
                                                        std::string session_id);

} // namespace tovalo::chat::outbox::service::commands::interrupt
