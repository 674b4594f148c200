// Which messages of a running Claude turn still wait for proof that Claude
// took them, and what in the host's output counts as evidence that it did.
#pragma once

#include "agents/claude/history/reconcile.hpp"
#include "agents/claude/runtime/process.hpp"
#include "agents/claude/runtime/storage.hpp"
#include "platform/async/clock.hpp"
#include "platform/async/channel.hpp"
#include "platform/async/task_handle.hpp"

#include <nlohmann/json_fwd.hpp>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tovalo::agents::claude::run::delivery {

enum class WaitingState : std::uint8_t { Waiting, Seen, Cancelled };

// One message of the turn whose delivery is not yet proven.
struct Waiting {
    runtime::storage::ClaudeOperation operation;
    // When the saved transcript is next to be searched for it; none when no
    // check is due.
    std::optional<platform::async::Clock::MonoTime> check_at;
    bool joined = false;  // false for the run's own message
    WaitingState state = WaitingState::Waiting;

    bool operator==(const Waiting&) const = default;
};

// A seen message not yet in the transcript is looked for again after this.
inline constexpr std::chrono::seconds kSeenMessageRecheck{1};

// The waiting entries of one turn, in the order they were added; the operation
// id identifies an entry.
class Messages {
public:
    void push(Waiting entry);
    // Applies one agent message (not an idle report) as evidence.
    void observe(const nlohmann::json& message, platform::async::Clock::MonoTime now);
    // Removes every joined entry and answers their operations in list order.
    std::vector<runtime::storage::ClaudeOperation> take_joined();

    // The earliest check time among the entries.
    std::optional<platform::async::Clock::MonoTime> next_check() const;
    // The first entry due at `now`, its check time cleared; its operation id.
    std::optional<std::string> take_due(platform::async::Clock::MonoTime now);
    // A check found nothing or failed: a seen entry without a check time is
    // looked for again one second later.
    void check_found_nothing(std::string_view operation_id, platform::async::Clock::MonoTime now);
    // Removes and answers the entry of that operation.
    std::optional<Waiting> remove(std::string_view operation_id);
    Waiting* find(std::string_view operation_id);
    const std::vector<Waiting>& entries() const { return entries_; }

private:
    std::vector<Waiting> entries_;
};

inline constexpr std::string_view kDeliveryLogTarget = "app::agents::claude::run::delivery";

// The proof of a running turn: its waiting messages and at most one check of
// the saved transcript at a time, which outlives the pass of the loop that
// started it.
class DeliveryProof {
public:
    DeliveryProof(std::shared_ptr<platform::shell::AppHandle> app, std::string app_session_id,
                  std::string native_session_id, std::shared_ptr<runtime::process::ClaudeHost> host, std::string cwd,
                  runtime::process::ClaudeHostOptions transcript_options = {});
    // A check still running is stopped: its answer would reach no one.
    ~DeliveryProof();
    DeliveryProof(DeliveryProof&&) noexcept = default;
    DeliveryProof& operator=(DeliveryProof&&) = delete;

    // Completes when a transcript check has finished, with the entry it proved
    // delivered (now out of the list) or nothing; never completes in a pass
    // where no check is due, so the loop waits on it beside its other sources.
    platform::async::Task<std::optional<Waiting>> settled();
    bool checking() const { return checking_.has_value(); }

    // The same, in steps, for a wait on several sources at once. While no
    // check runs: when the next one is due (none: never).
    std::optional<platform::async::Clock::MonoTime> due_at() const;
    // Starts the check of the first entry due at `now`; false when none is
    // due any more.
    bool start_due_check(platform::async::Clock::MonoTime now);
    // While a check runs: where its outcome arrives (a taken outcome goes to
    // `finish_check`); null otherwise.
    platform::async::Receiver<history::Reconciled>* check_outcome();
    // The end of the running check: the entry it proved delivered, now out
    // of the list, or nothing (a seen entry is then looked for again later).
    std::optional<Waiting> finish_check(std::optional<history::Reconciled> outcome,
                                        platform::async::Clock::MonoTime now);

    Messages messages;

private:
    struct Check {
        std::string operation_id;
        platform::async::Receiver<history::Reconciled> outcome;
        platform::async::TaskHandle<> task;
    };

    std::shared_ptr<platform::shell::AppHandle> app_;
    std::string app_session_id_;
    std::string native_session_id_;
    std::shared_ptr<runtime::process::ClaudeHost> host_;
    std::string cwd_;
    runtime::process::ClaudeHostOptions transcript_options_;
    std::optional<Check> checking_;
};

} // namespace tovalo::agents::claude::run::delivery
