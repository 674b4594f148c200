// Load-time recovery: before a session's outbox is shown (the outbox load
// command, a drain reporting the session's state), entries the ledger proves
// sent leave it, sending entries whose fate cannot be read are held for
// review, and stale sending entries that no drain and no run owns are settled
// from the agent's history. Only a failure of the first load is an error;
// every later failure is logged and the last good list is shown.
#pragma once

#include "chat/outbox/model/records/entry.hpp"
#include "error/app_error.hpp"
#include "platform/async/task_fwd.hpp"

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace tovalo::platform::shell {
class AppHandle;
}

namespace tovalo::chat::outbox::service::drain::recovery {

using AppPtr = std::shared_ptr<platform::shell::AppHandle>;
using Entry = model::records::WorkspaceChatOutboxEntry;
using Entries = std::vector<Entry>;

inline constexpr std::string_view kRecoveryLogTarget = "app::chat::outbox::service::drain::recovery";

// The visible entries of the session after recovery.
platform::async::Task<Result<Entries>> recovered_visible_entries(AppPtr app, std::string session_id);

// Sent-ledger reconciliation of the snapshot; when it fails, the hold below.
platform::async::Task<Entries> reconcile_or_hold(AppPtr app, std::string session_id, Entries snapshot);

// Logs why the list is unreconciled, then holds the untouched sending entries
// for review, but only while no drain lane of the session runs and no run
// owns its scope, checked again under the scope's start/cancel lock. The held
// list, or the snapshot when nothing could be held.
platform::async::Task<Entries> hold_entries_after_authority_error(AppPtr app, std::string session_id,
                                                                  Entries snapshot, AppError error);

// Each "sending" entry equal to some entry of a non-empty snapshot (nobody has
// touched it since the load) becomes "queued" without auto-drain, with the
// manual-recovery text, updated at `now`; everything else stays as it is.
Entries hold_unchanged_entries_for_authority_review(Entries entries, const Entries& snapshot, std::int64_t now);

} // namespace tovalo::chat::outbox::service::drain::recovery
