// Telling a task's cancellation apart from its failure. A task that is
// aborted (or whose time limit passed) unwinds with an exception at its next
// suspension point; a boundary that catches what escapes a task must let
// that one through and treat only the others as failures.
#pragma once

#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>

#include <exception>

namespace tovalo::platform::async {

inline bool is_cancellation(const std::exception& e) {
    const auto* system = dynamic_cast<const boost::system::system_error*>(&e);
    return system && system->code() == boost::asio::error::operation_aborted;
}

} // namespace tovalo::platform::async
