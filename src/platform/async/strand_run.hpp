// A coroutine that its caller awaits on a given strand (an object's own, so
// that everything done with that object runs there), with the caller's
// cancellation. co_spawn with a plain use_awaitable would keep its forwarder
// of the caller's cancellation in the caller's own slot, and Asio 1.81's
// forwarder posts a bare pointer to its signal to the strand: a caller
// cancelled from another thread just as the coroutine ends resumes, clears
// that slot (freeing the signal) and leaves the post to run on freed memory.
// Here the signal belongs to a state which the forwarder and the post both
// hold.
//
// Asio headers: include this in source files only.
#pragma once

#include "platform/async/task_fwd.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include <memory>
#include <utility>

namespace tovalo::platform::async {

using Strand = boost::asio::strand<boost::asio::any_io_executor>;

namespace detail {

struct StrandRun {
    explicit StrandRun(Strand s) : strand(std::move(s)) {}

    Strand strand;
    // The rest is touched on `strand` only. Nothing is emitted before the
    // coroutine has started (Asio 1.81's co_spawn would let the exception
    // escape its completion handler) or after it has ended.
    boost::asio::cancellation_signal signal;
    bool started = false;
    bool done = false;
    boost::asio::cancellation_type requested = boost::asio::cancellation_type::none;

    void cancel(boost::asio::cancellation_type type) {
        if (done) return;
        if (!started) {
            requested |= type;
            return;
        }
        signal.emit(type);
    }
};

template <class T>
Task<T> run_on_strand(std::shared_ptr<StrandRun> run, Task<T> inner) {
    struct EndMark {
        StrandRun& run;
        ~EndMark() { run.done = true; }
    } end_mark{*run};
    run->started = true;
    if (run->requested != boost::asio::cancellation_type::none)
        throw boost::system::system_error(boost::asio::error::operation_aborted);
    co_return co_await std::move(inner);
}

} // namespace detail

// Runs `inner` on `strand` and awaits it; the caller's cancellation reaches
// it through that strand, and the caller resumes on its own executor once
// `inner` has ended (so `inner` may use what the caller's frame holds).
template <class T>
Task<T> await_on_strand(Strand strand, Task<T> inner) {
    namespace asio = boost::asio;
    auto run = std::make_shared<detail::StrandRun>(std::move(strand));
    // The caller's slot is cleared when this await resumes; the post keeps
    // the state it emits on.
    auto caller = (co_await asio::this_coro::cancellation_state).slot();
    if (caller.is_connected()) {
        caller.assign([run](asio::cancellation_type type) {
            asio::dispatch(run->strand, [run, type] { run->cancel(type); });
        });
    }
    co_return co_await asio::co_spawn(run->strand, detail::run_on_strand(run, std::move(inner)),
                                      asio::bind_cancellation_slot(run->signal.slot(), asio::use_awaitable));
}

} // namespace tovalo::platform::async
