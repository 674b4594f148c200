/*
 * Serves two page commands: one replaces the live subscription of the calling window and answers
 * with the starting snapshot, the other hands a batch of listener receipts to the stream events
 * code. The first awaits and so is registered as a spawned body; the second runs straight through
 * as a direct body. A batch is parsed in full before its first receipt is recorded, so one
 * malformed receipt leaves the whole batch unrecorded.
 */
#include "chat/entrypoints/ipc_commands/live_timeline.hpp"

#include "chat/runs/live_timeline/subscriptions.hpp"
#include "chat/runs/stream_events/stream_events.hpp"
#include "ipc/dispatcher.hpp"
#include "platform/async/runtime.hpp"
#include "platform/json/json.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <array>
#include <string_view>

namespace tovalo::chat::entrypoints::ipc_commands {

namespace {

namespace subscriptions = runs::live_timeline::subscriptions;

// These have to stay the same names that read_receipt asks the reader for.
constexpr std::array<std::string_view, 4> kReceiptFields = {"subscriptionId", "streamRevision", "listenerSeenAtMs",
                                                            "listenerHandlerDurationUs"};

Result<LiveTimelineListenerSeenReceipt> read_receipt(const nlohmann::json& value) {
    auto reader = TRY(platform::json::ObjectReader::open_record(value, "LiveTimelineListenerSeenReceipt",
                                                               kReceiptFields, kReceiptFields.size()));
    LiveTimelineListenerSeenReceipt receipt;
    receipt.subscription_id = TRY(reader.string("subscriptionId"));
    receipt.stream_revision = TRY(reader.u64("streamRevision"));
    // Read as signed, unlike the other numbers, so that a negative page clock gets through parsing
    // and is clamped by the command instead of failing the batch.
    receipt.listener_seen_at_ms = TRY(reader.i64("listenerSeenAtMs"));
    receipt.listener_handler_duration_us = TRY(reader.u64("listenerHandlerDurationUs"));
    return receipt;
}

platform::async::Task<ipc::IpcAnswer> chat_replace_live_timeline_subscription_command(ipc::CommandContext ctx) {
    auto args = CO_ARG_TRY(ipc::CommandArgs::open(ctx));
    auto subscription_id = CO_ARG_TRY(args.string("subscriptionId"));
    auto app_session_id = CO_ARG_TRY(args.optional_string("appSessionId"));
    auto thread_id = CO_ARG_TRY(args.optional_string("threadId"));
    // The window label comes from the command context, not from the arguments, so a page can only
    // replace the subscription of its own window.
    auto snapshot = co_await subscriptions::replace_chat_live_timeline_subscription(
        ctx.shell, ctx.window_label, std::move(subscription_id), std::move(app_session_id), std::move(thread_id));
    if (!snapshot) co_return ipc::answer_serializable(std::move(snapshot).error());
    co_return ipc::IpcAnswer::resolved_raw(subscriptions::to_ordered_json(*snapshot).dump());
}

ipc::IpcAnswer chat_record_live_timeline_listener_seen_command(ipc::CommandContext& ctx) {
    auto args = ARG_TRY(ipc::CommandArgs::open(ctx));
    auto value = ARG_TRY(args.value("receipts"));
    auto receipts = read_listener_seen_receipts(value);
    // The parse error is reported again under the argument name, so the page learns that
    // "receipts" was at fault.
    if (!receipts) return args.error_for("receipts", receipts.error().detail()).answer();
    // Receipts past the cap are dropped without an error: of 200 sent, the first 128 are recorded
    // and the answer is still null. The other 72 have been parsed all the same, so a bad one among
    // them still refuses the call.
    const std::size_t taken = std::min(receipts->size(), kMaxReceiptsPerCall);
    for (std::size_t i = 0; i < taken; ++i) {
        const auto& receipt = (*receipts)[i];
        // A page clock before the emit reads as the earliest time, not as a wrapped one.
        const std::uint64_t seen_at =
            receipt.listener_seen_at_ms < 0 ? 0 : static_cast<std::uint64_t>(receipt.listener_seen_at_ms);
        // The handler duration is capped as well: 90,000,000 µs is recorded as 60,000,000.
        runs::stream_events::record_live_delivery_listener_seen(
            ctx.window_label, receipt.subscription_id, receipt.stream_revision, seen_at,
            std::min(receipt.listener_handler_duration_us, kMaxHandlerDurationUs));
    }
    return ipc::answer_null();
}

} // namespace

Result<std::vector<LiveTimelineListenerSeenReceipt>> read_listener_seen_receipts(const nlohmann::json& value) {
    // Null and objects are refused here, while an empty array passes and gives an empty list, for
    // which the command records nothing.
    if (!value.is_array()) {
        return Err(AppError::json_error(
            fmt::format("invalid type: {}, expected a sequence", platform::json::describe(value))));
    }
    std::vector<LiveTimelineListenerSeenReceipt> receipts;
    receipts.reserve(value.size());
    for (const auto& element : value) receipts.push_back(TRY(read_receipt(element)));
    return receipts;
}

void register_live_timeline_commands(ipc::CommandRegistry& registry) {
    MUST(registry.set("chat_replace_live_timeline_subscription_command",
                      ipc::SpawnedBody(chat_replace_live_timeline_subscription_command)));
    MUST(registry.set("chat_record_live_timeline_listener_seen_command",
                      ipc::DirectBody(chat_record_live_timeline_listener_seen_command)));
}

} // namespace tovalo::chat::entrypoints::ipc_commands
