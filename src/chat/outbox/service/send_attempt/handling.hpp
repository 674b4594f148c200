// The send attempt of one claimed ("sending") outbox entry: its arguments, the
// recipient check of a message from another session, the hand-off to the send
// execution, and what becomes of the entry by the answer (removed, accepted,
// queued again, held, or reconciled with the agent's history). Also the exact
// selection preflight that runs before a rollback or a stop-and-send-now.
#pragma once

#include "chat/contracts/runs.hpp"
#include "chat/outbox/model/records/enums.hpp"
#include "chat/outbox/service/drain/services.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tovalo::chat::outbox::service::send_attempt::handling {

using drain::AppPtr;
using drain::Entries;
using drain::Entry;
// Continue (with a result when something was delivered or accepted), or the
// finished command result of the drain pass.
using SendNextEntryResult = drain::DrainStepOutcome;

inline constexpr std::string_view kUnconfirmedSend =
    "The desktop could not confirm whether this message reached the agent. Check the timeline before sending it "
    "again.";

// The entry's own model selection, exactly as saved, checked for the delivery
// session (and the entry's thread only when delivered to its own session).
// Every failure is a refusal text; the access mode is not looked at.
platform::async::Task<drain::SelectionPreflight> preflight_exact_entry_selection(AppPtr app, std::string session_id,
                                                                                 std::string delivery_session_id,
                                                                                 Entry entry);

// `entry` was just re-read as "sending", claimed from `before_claim`; the
// guard and the permit move into the send execution, or are released once a
// refusal before the send has put the entry back. A send the exit refused
// before any agent took it puts the entry back as `before_claim` was.
platform::async::Task<Result<SendNextEntryResult>> send_next_entry(
    runs::registry::OutboxStartCancelGuard guard, std::optional<drain::ChatSelectionPermit> permit, AppPtr app,
    std::string session_id, std::string delivery_session_id, Entry entry, Entry before_claim, bool steer_lane);

// Held with `error` (or none), then `result_after_block`.
platform::async::Task<Result<SendNextEntryResult>> block_failed_entry(std::optional<std::string> error, AppPtr app,
                                                                      std::string session_id, Entry entry,
                                                                      std::int64_t now_ms,
                                                                      model::records::WorkspaceChatOutboxOutcome outcome);

// Continue without a result while a drainable entry remains; otherwise
// finished with the visible entries and `outcome`.
SendNextEntryResult result_after_block(Entries entries, model::records::WorkspaceChatOutboxOutcome outcome);

std::optional<std::string> unconfirmed_send_result_error(const contracts::ChatSendResult& result);

bool has_drainable_entry(const Entries& entries);

} // namespace tovalo::chat::outbox::service::send_attempt::handling
