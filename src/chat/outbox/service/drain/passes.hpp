// One pass of a session's normal drain and of its strict steer drain: each
// iteration reloads the list, reconciles it with the operation ledger, picks
// the next drainable entry and hands it to one drain step, until nothing is
// left to send or a step ends the pass. No lock is held across iterations.
#pragma once

#include "chat/outbox/service/drain/services.hpp"

namespace tovalo::chat::outbox::service::drain {

// The first entry, in list order, with auto-drain that is queued.
const Entry* queued_head(const Entries& entries);

struct DrainReconciliation {
    bool blocked = false;  // a sending entry may still belong to a steer drain or a run
    Entries entries;
    bool changed = false;  // ready only: a reconciliation changed the list
};

// The list, reconciled with the ledger and, when nothing else can own a
// sending entry, with the agent back end.
platform::async::Task<Result<DrainReconciliation>> reconcile_drain_entries(AppPtr app, std::string session_id);

// One normal pass: "blocked" while a sending entry may be owned elsewhere,
// else "sent" or "idle" once nothing is drainable, or the result of the step
// that finished it; the first accepted operation of the pass is carried.
platform::async::Task<Result<CommandResult>> drain_session_entries(AppPtr app, std::string session_id);

// One steer pass: only steering entries are sent; "blocked" at a head of
// another send mode, "idle" when nothing is drainable.
platform::async::Task<Result<CommandResult>> drain_strict_steer_entries(AppPtr app, std::string session_id);

} // namespace tovalo::chat::outbox::service::drain
