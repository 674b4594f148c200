// The names of the asynchronous runtime without Asio: for headers that declare
// coroutines (`Task<T> f();`) or keep a pointer to the runtime. A file that
// defines, awaits or spawns a task includes platform/async/runtime.hpp instead.
#pragma once

#include <chrono>
#include <string>

namespace boost::asio {
class any_io_executor;
template <typename T, typename Executor>
class awaitable;
} // namespace boost::asio

namespace tovalo::platform::async {

template <class T = void>
using Task = boost::asio::awaitable<T, boost::asio::any_io_executor>;

using Duration = std::chrono::steady_clock::duration;

class Runtime;

// The limit of a time-limited wait passed without an answer. message() names
// the bound ("deadline of 30 seconds elapsed"); callers wrap it in their own text.
struct Elapsed {
    Duration bound;
    std::string message() const;
    bool operator==(const Elapsed&) const = default;
};

} // namespace tovalo::platform::async
