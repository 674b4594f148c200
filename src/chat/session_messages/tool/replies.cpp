/*
 * Turns the receipt or the failure of a send into JSON text with a status, the recipient and
 * advice on what to do next.
 */
#include "chat/session_messages/tool/replies.hpp"

#include "platform/json/json.hpp"

#include <nlohmann/json.hpp>

#include <fmt/format.h>

#include <type_traits>

namespace tovalo::chat::session_messages::tool {

std::string receipt_text(const send::SessionMessageReceipt& receipt) {
    using Receipt = send::SessionMessageReceipt;
    nlohmann::json out = nlohmann::json::object();
    std::visit(
        [&](const auto& status) {
            using T = std::decay_t<decltype(status)>;
            // The final else takes every remaining alternative, so a new one added to the variant
            // would be reported as "already-sent" unless it gets its own branch.
            if constexpr (std::is_same_v<T, Receipt::Queued>) {
                out["status"] = "queued";
                out["next"] = kQueuedNext;
            } else if constexpr (std::is_same_v<T, Receipt::WaitingForApproval>) {
                out["status"] = "waiting-for-approval";
                // With fmt::runtime the format string is not checked at compile time; a
                // placeholder that does not fit the single argument would throw here.
                out["next"] = fmt::format(fmt::runtime(kWaitingNext), status.hold_reason);
            } else {
                out["status"] = "already-sent";
                out["next"] = kAlreadySentNext;
            }
        },
        receipt.status);
    out["recipient"] = to_json_value(receipt.recipient);
    return platform::json::dump(out);
}

std::string failure_text(const send::SessionMessageFailure& failure) {
    nlohmann::json out = nlohmann::json::object();
    out["status"] = "failed";
    out["reason"] = failure.reason;
    // An absent recipient or next step leaves its key out altogether rather than writing null.
    if (failure.recipient) out["recipient"] = to_json_value(*failure.recipient);
    if (failure.next_step) out["next"] = *failure.next_step;
    return platform::json::dump(out);
}

} // namespace tovalo::chat::session_messages::tool
