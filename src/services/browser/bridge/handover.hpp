// How a command crosses the bridge socket, so that it reaches Chrome at most
// once. The desktop cannot tell from its socket whether the host program
// passed a reply on (a host stopped for a while reads it long after the
// desktop gave up), so the hand-over is said in lines on the poll's
// connection, each one compact JSON object:
//
//   desktop: {"id": <command id>, "type": "tovalo.offer"}
//   host:    {"id": <command id>, "type": "tovalo.take"}, once it has read
//            the offer and Chrome is still there to take the command
//   desktop: the poll's reply with the command, when the take came within
//            the wait and the command's caller still waits; otherwise the
//            command went back to the queue (or, its caller gone, was
//            dropped) and the reply is the poll's answer without a command
//   host:    {"id": <command id>, "type": "tovalo.delivered"}, once the
//            frame that followed its take is written to Chrome
//
// The desktop decides once, when the take comes or the wait runs out, and
// writes the command only for a take: a host passes on only what follows its
// take, so a command put back is never also in Chrome. A command taken goes
// back only when its reply never reached the host whole (the write failed,
// or the connection was reset with the reply unread). Both sides count the
// reply whole only with its line feed: the host passes on nothing of a reply
// that the stream ends before, even one short of only that. Once it did, the
// command is never put back, even when its host ends before
// "tovalo.delivered": it may already be in Chrome, and its caller's wait runs
// out instead. Chrome and the extension see the same frames as without the
// hand-over.
#pragma once

#include <cstddef>
#include <string_view>

namespace tovalo::services::browser::bridge {

inline constexpr std::string_view kOfferType = "tovalo.offer";
inline constexpr std::string_view kTakeType = "tovalo.take";
inline constexpr std::string_view kDeliveredType = "tovalo.delivered";

// The longest hand-over line either side reads, its line feed included: the
// lines hold a command id of 36 characters, and a peer's longer line is
// refused rather than gathered.
inline constexpr std::size_t kMaxHandoverLineBytes = 1024;

} // namespace tovalo::services::browser::bridge
