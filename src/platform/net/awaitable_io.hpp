// The completion token every coroutine of platform/net awaits its socket,
// stream and parser operations with: kUseTuple, use_awaitable with the
// results as a tuple ([error, values...]), so that a failure is a value to
// judge rather than an exception.
//
// An exception thrown inside an operation's intermediate handler would leave
// the run loop with the operation's state destroyed, and the coroutine
// awaiting it never resumed. No operation here runs code that throws so:
// Beast's parser throws std::length_error for a field of 64 KiB or more, and
// the pinned client feeds it whole heads of at most 64 KiB outside any
// operation; the loopback server's request reads, trailer included, are held
// to a 16 KiB buffer; the WebSocket handshake reads its head into Beast's own
// buffer of 1.5 KiB; a buffer held past its bound is an error code of the
// read, not a throw. An operation that would run such code must be bounded
// the same way.
//
// Asio headers: include this in source files only.
#pragma once

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace tovalo::platform::net {

inline constexpr auto kUseTuple = boost::asio::as_tuple(boost::asio::use_awaitable);

} // namespace tovalo::platform::net
