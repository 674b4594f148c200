/*
 * Routes the event payloads of runs: blocks pass through the coalescer to the windows that follow
 * them, while other payloads first drain the coalescer and then go to the desktop unchanged. One
 * process-wide state holds the coalescer and the ledger. Pending rows leave through a later
 * admission, a delayed flush task or a drain, and each path holds the delivery mutex from its
 * decision to its last emit. Addressed emits are bracketed by ledger calls, while receipts and
 * abandonments reach the same ledger from outside. The relay copy runs without the delivery mutex.
 */
#include "chat/runs/stream_events/stream_events.hpp"

#include "chat/runs/live_timeline/relay.hpp"
#include "chat/runs/live_timeline/subscriptions.hpp"
#include "platform/async/runtime.hpp"
#include "platform/log/log.hpp"
#include "platform/shell/app_handle.hpp"
#include "services/device_link_client/client.hpp"

#include <nlohmann/json.hpp>

#include <chrono>
#include <limits>
#include <mutex>
#include <string>

namespace tovalo::chat::runs::stream_events {

namespace {

constexpr std::string_view kLogTarget = "app::chat::runs::stream_events";

namespace subscriptions = live_timeline::subscriptions;

// DESKTOP_BLOCKS_DELIVERY serialises every desktop delivery and flush, so that
// coalescing decisions and the emits they cause happen in one order; the
// coalescer lock is taken after it and released before any emit; the ledger
// lock is taken alone, around ledger calls only.
struct StreamState {
    std::mutex delivery;
    std::mutex coalescer_lock;
    BlocksEventCoalescer coalescer;
    std::mutex ledger_lock;
    LiveDeliveryLedger ledger;
};

StreamState& state() {
    // Never destroyed, so flush tasks and late receipts can still use the mutexes while the
    // process exits. The static initialiser runs once even when threads race for the first call.
    static StreamState* instance = new StreamState();
    return *instance;
}

bool is_event(const nlohmann::json& payload, std::string_view name) {
    auto event = payload.find("event");
    return event != payload.end() && event->is_string() && event->get_ref<const std::string&>() == name;
}

bool is_lifecycle_event(const nlohmann::json& payload) {
    return is_event(payload, "started") || is_event(payload, "completed") || is_event(payload, "failed") ||
           is_event(payload, "aborted");
}

// {"appSessionId", "event", "operationId"?, "runId", "timestamp"} (keys sorted),
// or none when the payload lacks what the summary needs.
std::optional<nlohmann::json> progress_summary(const nlohmann::json& payload) {
    auto session = subscriptions::non_empty_payload_text(payload, "appSessionId");
    auto run = subscriptions::non_empty_payload_text(payload, "runId");
    auto timestamp = payload.find("timestamp");
    if (!session || !run || timestamp == payload.end()) return std::nullopt;
    // The library keeps parsed non-negative integers as unsigned, so those need the upper bound:
    // 9223372036854775807 passes, 9223372036854775808 does not. Signed integers fit as they are,
    // and a float such as 1.5 gives no summary.
    const bool fits_i64 = timestamp->is_number_integer() &&
                          (!timestamp->is_number_unsigned() ||
                           timestamp->get<std::uint64_t>() <=
                               static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()));
    if (!fits_i64) return std::nullopt;
    // at throws when "event" is absent, so callers must have matched the event first, as the
    // lifecycle check does.
    nlohmann::json summary = {{"appSessionId", *session},
                              {"event", payload.at("event")},
                              {"runId", *run},
                              {"timestamp", *timestamp}};
    if (auto operation = subscriptions::non_empty_payload_text(payload, "operationId")) {
        summary["operationId"] = *operation;
    }
    return summary;
}

Result<void> emit_serialized_subscription_snapshot(platform::shell::AppHandle& app, std::string_view label,
                                                   std::string_view subscription_id, std::uint64_t revision,
                                                   std::string_view text) {
    auto& s = state();
    DeliveryAdmission admission;
    {
        // The record must exist before the emit, because the page's receipt can come in while
        // emit_to_raw is still running. The lock is released in between so that this receipt can
        // enter the ledger.
        std::lock_guard lock(s.ledger_lock);
        admission = s.ledger.begin(DeliveryKey{std::string(label), std::string(subscription_id), revision},
                                   text.size(), std::chrono::steady_clock::now(), epoch_ms_now());
    }
    auto emitted = app.emit_to_raw(label, kChatStreamEvent, text);
    std::lock_guard lock(s.ledger_lock);
    // After a failed emit the record has to go, or it would stay outstanding and take up one of
    // the 512 places.
    if (!emitted) {
        s.ledger.forget(admission);
        return emitted;
    }
    s.ledger.commit(admission, epoch_ms_now());
    return {};
}

void emit_pending_blocks(platform::shell::AppHandle& app, PendingBlocksPayload pending) {
    if (!subscriptions::non_empty_payload_text(pending.payload, "appSessionId")) return;
    auto matches = subscriptions::matching_desktop_live_subscriptions(app, pending.payload);
    for (std::size_t i = 0; i < matches.size(); ++i) {
        const auto& match = matches[i];
        // The address fields are written into the payload, so each match needs its own; only the
        // last may take the original. With three matches the first two copy and the third moves.
        // pending.revision is a separate member and stays readable after the move.
        nlohmann::json addressed = i + 1 == matches.size() ? std::move(pending.payload) : pending.payload;
        addressed["subscriptionId"] = match.subscription_id;
        addressed["streamRevision"] = pending.revision;
        std::string text;
        text.reserve(128);
        try {
            // dump throws on text that is not valid UTF-8. The failure skips this match before the
            // ledger is touched, so no record is left behind.
            text = addressed.dump();
        } catch (const nlohmann::json::exception& e) {
            LOG_WARN(kLogTarget, "Failed to serialize {} event: {}", kChatStreamEvent, e.what());
            continue;
        }
        auto emitted =
            emit_serialized_subscription_snapshot(app, match.webview_label, match.subscription_id, pending.revision, text);
        if (!emitted) {
            LOG_WARN(kLogTarget, "Failed to emit {} event to webview '{}': {}", kChatStreamEvent, match.webview_label,
                     emitted.error().to_string());
        }
    }
}

void emit_pending_list(platform::shell::AppHandle& app, std::vector<PendingBlocksPayload> list) {
    for (auto& pending : list) emit_pending_blocks(app, std::move(pending));
}

platform::async::Task<void> flush_after_delay(std::shared_ptr<platform::shell::AppHandle> app, BlocksTargetKey key,
                                              std::uint64_t generation) {
    // The parameters are values so that they outlive the caller during this wait, and the shared
    // handle keeps the application alive. No lock is held yet, so deliveries go on meanwhile.
    co_await platform::async::sleep(kBlocksFlushDelay);
    auto& s = state();
    std::lock_guard delivery(s.delivery);
    std::vector<PendingBlocksPayload> ready;
    {
        std::lock_guard lock(s.coalescer_lock);
        ready = s.coalescer.take_ready_through_generation(key, generation);
    }
    emit_pending_list(*app, std::move(ready));
}

void schedule_blocks_flush(platform::shell::AppHandle& app, BlocksTargetKey key, std::uint64_t generation) {
    // The task outlives this call and needs an owning pointer, which exists only while a
    // shared_ptr owns the handle; without one no flush task is started.
    auto shared = app.weak_from_this().lock();
    if (!shared) {
        LOG_ERROR(kLogTarget, "Cannot schedule the flush of pending blocks: the application handle is not shared");
        return;
    }
    platform::async::spawn(flush_after_delay(std::move(shared), std::move(key), generation));
}

// The caller holds DESKTOP_BLOCKS_DELIVERY.
void deliver_blocks_locked(platform::shell::AppHandle& app, nlohmann::json payload) {
    // Rows no window follows are dropped before any copy.
    if (!subscriptions::has_matching_desktop_live_subscription(app, payload)) return;
    auto key = blocks_target_key(payload);
    if (!key) return;
    // Drawn under the delivery mutex, so revisions are taken in the order payloads are admitted. A
    // payload without a target has returned by now and uses none.
    const std::uint64_t revision = subscriptions::next_desktop_stream_revision();
    BlocksAdmission admission;
    {
        auto& s = state();
        std::lock_guard lock(s.coalescer_lock);
        admission = s.coalescer.admit(*key, std::move(payload), revision);
    }
    // The flush task has to wait for the delivery mutex held here, so it cannot overtake the two
    // lists below even if it wakes before they are sent.
    if (admission.flush_generation) schedule_blocks_flush(app, *key, *admission.flush_generation);
    emit_pending_list(app, std::move(admission.flushed));
    emit_pending_list(app, std::move(admission.drained));
}

} // namespace

std::uint64_t epoch_ms_now() {
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                        std::chrono::system_clock::now().time_since_epoch())
                        .count();
    // A negative count would wrap in the cast: -5 would become 18446744073709551611.
    return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

std::optional<BlocksTargetKey> blocks_target_key(const nlohmann::json& payload) {
    auto session = subscriptions::non_empty_payload_text(payload, "appSessionId");
    if (!session) return std::nullopt;
    // The session is copied here and moved only on the next line, so the fallback must be read
    // first. Session "s1" without a thread gives a target with "s1" in both places.
    auto thread = subscriptions::non_empty_payload_text(payload, "threadId").value_or(*session);
    return BlocksTargetKey{std::move(*session), std::move(thread)};
}

void emit_chat_desktop_stream_event(platform::shell::AppHandle& app, nlohmann::json payload) {
    auto& s = state();
    // std::mutex is not recursive, so callers must not hold it already. Keeping it to the end
    // stops new blocks from slipping in between the drain and this event.
    std::lock_guard delivery(s.delivery);
    if (is_event(payload, "blocks")) {
        deliver_blocks_locked(app, std::move(payload));
        return;
    }
    // Every row admitted before this event reaches its windows first.
    std::vector<PendingBlocksPayload> pending;
    {
        std::lock_guard lock(s.coalescer_lock);
        pending = s.coalescer.drain();
    }
    emit_pending_list(app, std::move(pending));
    if (auto emitted = app.emit(kChatStreamEvent, payload); !emitted) {
        LOG_WARN(kLogTarget, "Failed to emit {} event: {}", kChatStreamEvent, emitted.error().to_string());
    }
}

void emit_chat_relay_timeline_event(platform::shell::AppHandle& app, const nlohmann::json& payload) {
    auto client = app.try_state<services::device_link_client::DeviceLinkClient>();
    if (!client) return;
    auto relayed = live_timeline::relay::relay_timeline_event_payload(payload, *client, std::chrono::steady_clock::now());
    if (!relayed) return;
    auto admitted = client->admit_event_with_transport_recovery(relayed->event, relayed->payload, true);
    if (!admitted) {
        LOG_WARN(kLogTarget, "Failed to admit {} relay event: {}", relayed->event, admitted.error().to_string());
    }
}

void emit_chat_stream_event(platform::shell::AppHandle& app, nlohmann::json payload) {
    if (is_event(payload, "blocks")) {
        // The relay reads the payload first, since the delivery below moves it away.
        emit_chat_relay_timeline_event(app, payload);
        auto& s = state();
        std::lock_guard delivery(s.delivery);
        deliver_blocks_locked(app, std::move(payload));
        return;
    }
    // Passes a copy, since the summary and the relay still read the payload. The call takes the
    // delivery mutex itself and has released it on return.
    emit_chat_desktop_stream_event(app, payload);
    if (is_lifecycle_event(payload)) {
        if (auto summary = progress_summary(payload)) {
            if (auto emitted = app.emit(kChatProgressEvent, *summary); !emitted) {
                LOG_WARN(kLogTarget, "Failed to emit {} event: {}", kChatProgressEvent, emitted.error().to_string());
            }
        }
    }
    emit_chat_relay_timeline_event(app, payload);
}

void record_live_delivery_listener_seen(std::string_view webview_label, std::string_view subscription_id,
                                        std::uint64_t stream_revision, std::uint64_t listener_seen_at_ms,
                                        std::uint64_t handler_duration_us) {
    auto& s = state();
    std::lock_guard lock(s.ledger_lock);
    // The key must equal the one used for the emit in all three parts, or the receipt counts as
    // stale or duplicate.
    s.ledger.listener_seen(DeliveryKey{std::string(webview_label), std::string(subscription_id), stream_revision},
                           listener_seen_at_ms, handler_duration_us, epoch_ms_now());
}

void abandon_live_delivery_records(std::string_view webview_label, std::optional<std::string_view> subscription_id) {
    auto& s = state();
    std::lock_guard lock(s.ledger_lock);
    s.ledger.abandon(webview_label, subscription_id);
}

LiveDeliveryObservabilitySnapshot live_delivery_observability_snapshot() {
    auto& s = state();
    std::lock_guard lock(s.ledger_lock);
    // Ages are measured on the steady clock, the same one begin was given, so a change of the wall
    // clock does not distort them.
    return s.ledger.snapshot(std::chrono::steady_clock::now());
}

#ifdef TOVALO_TEST_SEAMS
void reset_chat_stream_state_for_tests() {
    auto& s = state();
    // Held throughout, so no desktop delivery falls between the two resets. The coalescer lock is
    // released before the ledger lock is taken.
    std::lock_guard delivery(s.delivery);
    {
        std::lock_guard lock(s.coalescer_lock);
        s.coalescer = BlocksEventCoalescer{};
    }
    std::lock_guard lock(s.ledger_lock);
    s.ledger = LiveDeliveryLedger{};
}
#endif

} // namespace tovalo::chat::runs::stream_events
