// One step of a session's outbox drain: to which session the chosen entry may
// go, the claim that moves it to "sending" only while the stored head is still
// exactly the chosen entry, the re-reads, the preflight and rollback that must
// come first, and the hand-off to the send attempt. A failure before the send
// puts the entry back in the queue, held, with the failure text.
#pragma once

#include "chat/outbox/service/active_run_scope.hpp"
#include "chat/outbox/service/drain/services.hpp"

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace tovalo::chat::outbox::service::drain {

inline constexpr std::string_view kFreshThreadLostSelection =
    "The fresh-thread retry lost its prevalidated model selection.";

// A failure before the send: the text stored on the held entry and the
// outcome it ends the step with ("failed" or "blocked").
struct StepFailure {
    std::string text;
    model::records::WorkspaceChatOutboxOutcome outcome = model::records::WorkspaceChatOutboxOutcome::Failed;

    bool operator==(const StepFailure&) const = default;
};

// The permit the send goes out with once the rollback reported whether the
// send must start a fresh thread: a fresh thread needs the preflighted permit,
// moved to the delivery session.
std::expected<std::optional<ChatSelectionPermit>, StepFailure> permit_after_rollback(
    std::optional<ChatSelectionPermit> permit, bool fresh_thread, std::string_view delivery_session_id);

// The session that receives `entry`, or none when nothing may be delivered now.
std::optional<std::string> delivery_session_for_entry(std::string_view session_id, const Entry& entry, bool steer_lane,
                                                      const OutboxActiveRunScope& scope);

// The first entry with the ids of `expected` that is "sending" and drained
// automatically.
std::optional<Entry> eligible_sending_entry(const Entries& entries, const Entry& expected);

platform::async::Task<Result<std::optional<Entry>>> load_eligible_sending_entry(AppPtr app, std::string session_id,
                                                                               Entry expected);

// The step itself (the program services' `attempt_next_entry`).
platform::async::Task<Result<DrainStepOutcome>> attempt_next_entry_step(AppPtr app, std::string session_id,
                                                                        Entry expected, std::int64_t now_ms,
                                                                        std::optional<PrevalidatedSend> prevalidated,
                                                                        bool steer_lane);

} // namespace tovalo::chat::outbox::service::drain
