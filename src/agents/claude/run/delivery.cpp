/*
 * Turns evidence from the host's output into proof that a message was delivered. Messages::observe
 * gives entries a check time, start_due_check spawns a task for the first due entry, and that task
 * asks the host whether the message is saved before it searches the transcript. The outcome
 * returns through a one-slot channel to finish_check, which removes a proven entry or schedules
 * another look. settled() runs these steps as one wait, while a loop with several sources can call
 * due_at, start_due_check, check_outcome and finish_check itself, in that order. Both ways share
 * checking_, which limits them to one check at a time.
 */
#include "agents/claude/run/delivery.hpp"

#include "platform/async/runtime.hpp"
#include "platform/log/log.hpp"
#include "platform/shell/app_handle.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <utility>

namespace tovalo::agents::claude::run::delivery {

namespace {

bool delivery_text_member_is(const nlohmann::json& message, const char* key, std::string_view value) {
    auto it = message.find(key);
    return it != message.end() && it->is_string() && it->get_ref<const std::string&>() == value;
}

// Whether the host's message names this Claude message id as taken.
bool delivery_names_message(const nlohmann::json& message, std::string_view message_id) {
    // A lifecycle message is judged by its command_uuid and state alone: any state but "started"
    // or "completed" is no evidence, even when the id matches.
    if (delivery_text_member_is(message, "type", "command_lifecycle")) {
        if (!delivery_text_member_is(message, "command_uuid", message_id)) return false;
        return delivery_text_member_is(message, "state", "started") ||
               delivery_text_member_is(message, "state", "completed");
    }
    // This test has to come before the id tests below, because a thinking_tokens message doesn't
    // count even when it carries the matching user_message_uuid.
    if (delivery_text_member_is(message, "subtype", "thinking_tokens")) return false;
    if (delivery_text_member_is(message, "user_message_uuid", message_id)) return true;
    auto many = message.find("user_message_uuids");
    if (many == message.end() || !many->is_array()) return false;
    return std::any_of(many->begin(), many->end(), [&](const nlohmann::json& id) {
        return id.is_string() && id.get_ref<const std::string&>() == message_id;
    });
}

// An assistant message whose parent_tool_use_id is missing or null counts as the lead's; any other
// value there rules it out.
bool delivery_is_lead_reply(const nlohmann::json& message) {
    if (!delivery_text_member_is(message, "type", "assistant")) return false;
    auto parent = message.find("parent_tool_use_id");
    return parent == message.end() || parent->is_null();
}

// "messageSaved" on the run's own host first, so that the transcript host of
// the reconcile starts only for a message Claude has saved.
platform::async::Task<history::Reconciled> delivery_check(std::shared_ptr<platform::shell::AppHandle> app,
                                                          std::string app_session_id, std::string operation_id,
                                                          std::string native_session_id, std::string message_id,
                                                          std::shared_ptr<runtime::process::ClaudeHost> host,
                                                          std::string cwd,
                                                          runtime::process::ClaudeHostOptions options) {
    nlohmann::json request{{"method", "messageSaved"},
                           {"cwd", cwd},
                           {"sessionId", native_session_id},
                           {"messageId", std::move(message_id)}};
    auto answer = co_await host->request(std::move(request));
    if (!answer) co_return std::unexpected(answer.error().to_string());
    auto saved = answer->is_object() ? answer->find("saved") : answer->end();
    // Only a boolean true goes on to the transcript. Any other answer ends as "not found" and not
    // as an error, so finish_check logs no warning for it.
    if (!answer->is_object() || saved == answer->end() || !saved->is_boolean() || !saved->get<bool>()) {
        co_return history::Reconciled{std::nullopt};
    }
    co_return co_await history::reconcile_operation(std::move(app), std::move(app_session_id),
                                                    std::move(operation_id), std::move(native_session_id),
                                                    std::move(options));
}

// Carries the check's result out through a channel, so the spawned task itself returns nothing and
// the receiver can be waited on again by a later pass.
platform::async::Task<void> delivery_check_into(platform::async::Task<history::Reconciled> check,
                                                platform::async::Sender<history::Reconciled> outcome) {
    (void)co_await outcome.send(co_await std::move(check));
}

// Parks the caller until it is cancelled: the sender lives in the frame.
platform::async::Task<void> delivery_never() {
    auto slot = platform::async::oneshot<int>();
    (void)co_await slot.second.receive();
}

} // namespace

DeliveryProof::DeliveryProof(std::shared_ptr<platform::shell::AppHandle> app, std::string app_session_id,
                             std::string native_session_id, std::shared_ptr<runtime::process::ClaudeHost> host,
                             std::string cwd, runtime::process::ClaudeHostOptions transcript_options)
    : app_(std::move(app)), app_session_id_(std::move(app_session_id)), native_session_id_(std::move(native_session_id)),
      host_(std::move(host)), cwd_(std::move(cwd)), transcript_options_(std::move(transcript_options)) {}

DeliveryProof::~DeliveryProof() {
    // Moving an optional leaves the source engaged, so after a move checking_ can still hold a
    // Check whose task handle was moved out; hence the second test.
    if (checking_ && checking_->task) checking_->task.abort();
}

// A caller may drop this wait and call again. Dropped during the sleep, the entry keeps its check
// time; dropped during recv, checking_ still holds the receiver, so the next call skips the start
// and waits for the same check.
platform::async::Task<std::optional<Waiting>> DeliveryProof::settled() {
    if (!checking_) {
        auto next = due_at();
        if (!next) {
            co_await delivery_never();
            co_return std::nullopt;
        }
        co_await platform::async::sleep_until(*next);
        auto clock = co_await platform::async::current_clock();
        // The list is asked again after the sleep, since the entry that set the wake time may have
        // been removed meanwhile.
        if (!start_due_check(clock->monotonic_now())) {
            co_await delivery_never();
            co_return std::nullopt;
        }
    }
    auto ended = co_await checking_->outcome.recv();
    auto clock = co_await platform::async::current_clock();
    co_return finish_check(std::move(ended), clock->monotonic_now());
}

std::optional<platform::async::Clock::MonoTime> DeliveryProof::due_at() const {
    if (checking_) return std::nullopt;
    return messages.next_check();
}

bool DeliveryProof::start_due_check(platform::async::Clock::MonoTime now) {
    if (checking_) return false;
    auto due = messages.take_due(now);
    if (!due) return false;
    // The pointer is used only to build the task's arguments, before anything can change the list.
    // The task gets its own copies, so the entry may be removed while the check runs.
    const auto* entry = messages.find(*due);
    auto& rt = platform::async::Runtime::or_global(transcript_options_.runtime);
    auto slot = platform::async::channel<history::Reconciled>(1);
    auto task = platform::async::spawn_with_handle(
        rt, delivery_check_into(delivery_check(app_, app_session_id_, *due, native_session_id_,
                                               entry->operation.native_message_id, host_, cwd_, transcript_options_),
                                std::move(slot.first)));
    checking_.emplace(Check{*due, std::move(slot.second), std::move(task)});
    return true;
}

// The pointer leads into checking_ and is dead once finish_check has reset it.
platform::async::Receiver<history::Reconciled>* DeliveryProof::check_outcome() {
    return checking_ ? &checking_->outcome : nullptr;
}

std::optional<Waiting> DeliveryProof::finish_check(std::optional<history::Reconciled> ended,
                                                   platform::async::Clock::MonoTime now) {
    if (!checking_) return std::nullopt;
    const std::string operation_id = std::move(checking_->operation_id);
    // Cleared before the outcome is looked at, so after a failure too due_at reports times again
    // and a new check can start.
    checking_.reset();
    history::Reconciled outcome =
        ended ? std::move(*ended) : history::Reconciled{std::unexpected(std::string("the transcript check ended before it answered"))};
    if (!outcome) {
        LOG_WARN(kDeliveryLogTarget, "Could not read the Claude transcript for operation '{}': {}", operation_id,
                 outcome.error());
        messages.check_found_nothing(operation_id, now);
        return std::nullopt;
    }
    // Two layers: the outer one is empty when the check failed, the inner one when it ran but
    // found no proof. Both lead to the same retry rule.
    if (!*outcome) {
        messages.check_found_nothing(operation_id, now);
        return std::nullopt;
    }
    // Gives nothing if the entry left the list during the check, for example through take_joined.
    return messages.remove(operation_id);
}

void Messages::push(Waiting entry) { entries_.push_back(std::move(entry)); }

void Messages::observe(const nlohmann::json& message, platform::async::Clock::MonoTime now) {
    if (!message.is_object()) return;
    const bool lead_reply = delivery_is_lead_reply(message);
    for (auto& entry : entries_) {
        if (entry.state == WaitingState::Cancelled) continue;
        const bool own_waiting = entry.state == WaitingState::Waiting && !entry.joined;
        // The run's own message needs no id: the first object message marks it Seen. A joined
        // entry must be named to become Seen. A lead reply that doesn't name it only makes a check
        // due and leaves it Waiting, so a fruitless check isn't repeated until new evidence comes.
        if (own_waiting || delivery_names_message(message, entry.operation.native_message_id)) {
            entry.state = WaitingState::Seen;
            entry.check_at = now;
        } else if (lead_reply && entry.state == WaitingState::Waiting) {
            entry.check_at = now;
        }
    }
}

std::vector<runtime::storage::ClaudeOperation> Messages::take_joined() {
    std::vector<runtime::storage::ClaudeOperation> joined;
    std::vector<Waiting> kept;
    for (auto& entry : entries_) {
        // Joined entries leave whatever their state, cancelled ones included.
        if (entry.joined) joined.push_back(std::move(entry.operation));
        else kept.push_back(std::move(entry));
    }
    entries_ = std::move(kept);
    return joined;
}

std::optional<platform::async::Clock::MonoTime> Messages::next_check() const {
    std::optional<platform::async::Clock::MonoTime> earliest;
    for (const auto& entry : entries_) {
        if (entry.check_at && (!earliest || *entry.check_at < *earliest)) earliest = entry.check_at;
    }
    return earliest;
}

// Picks by list order, not by the earliest time: with entries due at 5 and 3 and now at 6, the one
// due at 5 goes first if it was added first. Clearing its time keeps it from being taken twice for
// the same evidence.
std::optional<std::string> Messages::take_due(platform::async::Clock::MonoTime now) {
    for (auto& entry : entries_) {
        if (entry.check_at && *entry.check_at <= now) {
            entry.check_at.reset();
            return entry.operation.operation_id;
        }
    }
    return std::nullopt;
}

void Messages::check_found_nothing(std::string_view operation_id, platform::async::Clock::MonoTime now) {
    auto* entry = find(operation_id);
    // Evidence that arrived during the check has already set a new time, which is kept: a check
    // ending at 10 s sets 11 s, but a time of 9.5 s set meanwhile stays and is due at once.
    if (entry && entry->state == WaitingState::Seen && !entry->check_at) entry->check_at = now + kSeenMessageRecheck;
}

std::optional<Waiting> Messages::remove(std::string_view operation_id) {
    auto it = std::find_if(entries_.begin(), entries_.end(),
                           [&](const Waiting& entry) { return entry.operation.operation_id == operation_id; });
    if (it == entries_.end()) return std::nullopt;
    Waiting taken = std::move(*it);
    entries_.erase(it);
    return taken;
}

// The pointer holds only until push, remove or take_joined changes the vector.
Waiting* Messages::find(std::string_view operation_id) {
    auto it = std::find_if(entries_.begin(), entries_.end(),
                           [&](const Waiting& entry) { return entry.operation.operation_id == operation_id; });
    return it == entries_.end() ? nullptr : &*it;
}

} // namespace tovalo::agents::claude::run::delivery
