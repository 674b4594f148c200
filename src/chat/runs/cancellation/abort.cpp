/*
 * Keeps one background settlement per (session, run) key and lets many requesters watch its
 * result. A request looks the key up in a mutex-guarded map and either subscribes to the channel
 * found there, or registers a new one, takes a cancellation intent and spawns the settling
 * coroutine. That coroutine repeats the dispatch until a worker delivers an outcome, publishes it,
 * gives up the intent and then asks for the outbox drain. The status functions turn the outcome
 * into an answer, and the lookup by run id reads the same map.
 */
#include "chat/runs/cancellation/abort.hpp"

#include "agents/dispatch/cancel/cancel_run.hpp"
#include "chat/outbox/service/scope/outbox_scope.hpp"
#include "chat/runs/registry/start_cancel.hpp"
#include "platform/async/runtime.hpp"
#include "platform/async/task_handle.hpp"
#include "platform/log/log.hpp"
#include "platform/shell/app_handle.hpp"

#include <fmt/format.h>

#include <map>
#include <mutex>
#include <utility>

namespace tovalo::chat::runs::cancellation {

namespace {

using platform::async::WatchReceiver;
using platform::async::WatchSender;
using Outcome = std::expected<bool, std::string>;
using Key = std::pair<std::string, std::string>;
using AppPtr = std::shared_ptr<platform::shell::AppHandle>;

constexpr std::string_view kLogTarget = "tovalo::chat::runs::cancellation";

// ACTIVE_CHAT_RUN_CANCELLATIONS: the sending side of each settlement's
// channel. Nothing waits under the lock; the intent count is taken inside it
// (this map first, then the intents).
struct Cancellations {
    std::mutex mutex;
    std::map<Key, std::shared_ptr<WatchSender<Settlement>>> channels;
};

Cancellations& cancellations() {
    static Cancellations registry;
    return registry;
}

// Held by the settlement for its whole life; releasing it removes the map's
// entry only when it is still this settlement's channel.
class Registration {
public:
    // The shared sender is also in the map and serves as the entry's identity. The publisher is a
    // clone, so publishing still works after unregister() has dropped the shared one.
    Registration(Key key, std::shared_ptr<WatchSender<Settlement>> registered, WatchSender<Settlement> publisher)
        : key_(std::move(key)), registered_(std::move(registered)), publisher_(std::move(publisher)) {}
    // Moving leaves the source's shared pointer null, so the source's destructor does not touch
    // the map.
    Registration(Registration&&) noexcept = default;
    Registration& operator=(Registration&&) = delete;
    ~Registration() { release(); }

    void publish(Outcome outcome) {
        if (publisher_) publisher_->send(Settlement(std::move(outcome)));
    }

    // Takes the key out of the map; receivers already subscribed still hear the publication.
    void unregister() {
        // Makes a second call harmless: after a failure, settle() unregisters first and release()
        // comes through here again.
        if (!registered_) return;
        {
            auto& c = cancellations();
            std::lock_guard lock(c.mutex);
            const auto it = c.channels.find(key_);
            if (it != c.channels.end() && it->second == registered_) c.channels.erase(it);
        }
        // Erasing the entry drops the map's reference while this one still holds the sender, so
        // the sender is not destroyed under the mutex.
        registered_.reset();
    }

    void release() {
        unregister();
        publisher_.reset();
    }

private:
    Key key_;
    std::shared_ptr<WatchSender<Settlement>> registered_;
    std::optional<WatchSender<Settlement>> publisher_;
};

// Writes the slot only when the dispatch returns. If it ends any other way the slot stays empty,
// which is how settle() tells an abnormal end from an answer.
platform::async::Task<void> settlement_worker(AppPtr app, std::string session_id, std::string run_id,
                                              std::shared_ptr<std::optional<Outcome>> out) {
    auto outcome = co_await agents::dispatch::cancel::cancel_run(std::move(app), std::move(session_id),
                                                                 std::move(run_id));
    *out = std::move(outcome);
}

platform::async::Task<void> settle(AppPtr app, ChatRunTarget target,
                                   registry::OutboxRunCancellationIntentGuard intent, Registration registration) {
    Outcome outcome;
    for (;;) {
        auto out = std::make_shared<std::optional<Outcome>>();
        auto worker = platform::async::spawn_with_handle(settlement_worker(app, target.session_id, target.run_id, out));
        auto ended = co_await worker.join();
        // An error returned by the dispatcher is still an answer and ends the loop. Only a failed
        // join or an empty slot leads to another attempt, after 250 ms, with the intent and the
        // registration still held.
        if (ended && *out) {
            outcome = std::move(**out);
            break;
        }
        LOG_ERROR(kLogTarget, "Cancellation settlement worker for run '{}' failed; retaining authority and retrying: {}",
                  target.run_id, ended ? std::string("it ended without a result") : ended.error());
        co_await platform::async::sleep(kWorkerRetryDelay);
    }
    // True for both flags: a run reported as not stopped is also a successful settlement and is
    // retained.
    const bool succeeded = outcome.has_value();
    // A failure is not kept: the key goes before the publication, so a request
    // that reads the failure's text can never be answered by it again.
    if (!succeeded) registration.unregister();
    registration.publish(std::move(outcome));
    { auto released = std::move(intent); }
    // The intent is given up just before this, so the drain does not start while this cancellation
    // still counts against the session.
    outbox::service::scope::spawn_outbox_scope_drain(app, target.session_id);
    // The key stays registered during this sleep, so a repeated request within 60 seconds reads
    // the finished result instead of dispatching again.
    if (succeeded) co_await platform::async::sleep(kSettledRetention);
    registration.release();
}

Outcome ended_without_result(const ChatRunTarget& target) {
    return std::unexpected(fmt::format("Cancellation settlement for run '{}' ended without a result", target.run_id));
}

AbortResult as_status(const Outcome& outcome) {
    if (!outcome) return std::unexpected(outcome.error());
    return *outcome ? AbortStatus::Stopped : AbortStatus::NotStopped;
}

platform::async::Task<AbortResult> settle_status(AppPtr app, ChatRunTarget target) {
    auto receiver = chat_run_cancellation_receiver(app, target);
    // A retained result is answered at once, without entering the timed wait.
    if (auto current = receiver.borrow()) co_return as_status(*current);
    // The bound ends this requester's wait only. The settlement was spawned on its own and goes
    // on, so a later request can join it.
    auto waited = co_await platform::async::timeout(kAbortSettleBound,
                                                    wait_for_chat_run_cancellation(std::move(receiver), target));
    if (!waited) co_return AbortStatus::Unknown;
    co_return as_status(*waited);
}

} // namespace

#ifdef TOVALO_TEST_SEAMS
ChatRunCanceller::~ChatRunCanceller() = default;
#endif

// Lookup and registration happen under one lock, so two simultaneous requests for a key cannot
// both start a settlement.
WatchReceiver<Settlement> chat_run_cancellation_receiver(AppPtr app, const ChatRunTarget& target) {
    Key key{target.session_id, target.run_id};
    std::optional<registry::OutboxRunCancellationIntentGuard> intent;
    std::optional<Registration> registration;
    std::optional<WatchReceiver<Settlement>> receiver;
    {
        auto& c = cancellations();
        std::lock_guard lock(c.mutex);
        if (const auto it = c.channels.find(key); it != c.channels.end()) return it->second->subscribe();
        auto [sender, rx] = platform::async::watch_channel<Settlement>(std::nullopt);
        intent.emplace(registry::register_outbox_run_cancellation_intent(target.session_id));
        auto registered = std::make_shared<WatchSender<Settlement>>(std::move(sender));
        auto publisher = registered->clone();
        // The map gets a copy of the key here, because the next line moves the key into the
        // registration.
        c.channels.emplace(key, registered);
        registration.emplace(std::move(key), std::move(registered), std::move(publisher));
        receiver.emplace(std::move(rx));
    }
    // Spawned after the lock is released. The three optionals are filled on this path, since a
    // joined settlement has already returned above.
    platform::async::spawn(settle(std::move(app), target, std::move(*intent), std::move(*registration)));
    return std::move(*receiver);
}

platform::async::Task<Outcome> wait_for_chat_run_cancellation(WatchReceiver<Settlement> receiver,
                                                              ChatRunTarget target) {
    for (;;) {
        auto changed = co_await receiver.changed();
        // The value is read before the failed change is considered, so a result published just
        // before the channel closed is still delivered.
        if (auto value = receiver.borrow()) co_return std::move(*value);
        if (!changed) co_return ended_without_result(target);
    }
}

platform::async::Task<AbortResult> abort_chat_run_target_status(AppPtr app, ChatRunTarget target) {
#ifdef TOVALO_TEST_SEAMS
    if (auto scripted = app->try_state<ChatRunCanceller>()) {
        auto status = co_await scripted->abort_chat_run_target_status(std::move(app), std::move(target));
        co_return status;
    }
#endif
    auto status = co_await settle_status(std::move(app), std::move(target));
    co_return status;
}

platform::async::Task<Outcome> abort_chat_run_target(AppPtr app, ChatRunTarget target) {
    // Copied now because the target is moved into the call, and the Unknown text needs the run id.
    const std::string run_id = target.run_id;
    auto status = co_await abort_chat_run_target_status(std::move(app), std::move(target));
    if (!status) co_return std::unexpected(std::move(status).error());
    if (*status == AbortStatus::Unknown) {
        co_return std::unexpected(
            fmt::format("Cancellation for run '{}' is still settling. Retry to check its result.", run_id));
    }
    co_return *status == AbortStatus::Stopped;
}

// The map is ordered by session first, so a run id alone needs a full scan. Successful settlements
// still in retention are found as well.
Result<std::optional<ChatRunTarget>> chat_cancellation_target_by_run_id(std::string_view run_id) {
    std::optional<ChatRunTarget> found;
    auto& c = cancellations();
    std::lock_guard lock(c.mutex);
    for (const auto& [key, channel] : c.channels) {
        if (key.second != run_id) continue;
        if (found) {
            return Err(AppError::internal_error(fmt::format("Run cancellation identity '{}' is ambiguous", run_id)));
        }
        found = ChatRunTarget{key.first, key.second};
    }
    return found;
}

} // namespace tovalo::chat::runs::cancellation
