// The operation ledger's statuses as exact lower-case texts: "sending",
// "sent", "canceled", "failed"; any other text is an unknown status. Only
// "sent" proves that an operation must not be sent again.
#pragma once

#include <string_view>

namespace tovalo::chat::operation_ledger::status {

inline constexpr std::string_view kSending = "sending";
inline constexpr std::string_view kSent = "sent";
inline constexpr std::string_view kCanceled = "canceled";
inline constexpr std::string_view kFailed = "failed";

// Exactly "sent": no trimming, no case folding.
constexpr bool operation_has_sent_authority(std::string_view status) { return status == kSent; }

} // namespace tovalo::chat::operation_ledger::status
