// The completion token every coroutine of platform/net awaits its socket,
// stream and parser operations with: kUseTuple, use_awaitable with the
// results as a tuple, and no operation ever left without completing.
//
// A composed operation runs code of ours and of its parser inside its
// intermediate handlers (Beast's parser inserts a field there, and throws
// std::length_error for one over 64 KiB). An exception thrown there leaves the
// run loop with the operation's state, final handler included, destroyed on
// the way: the coroutine waiting on it would never be resumed, nor would the
// task that awaits the coroutine end. Here the final handler notices that it
// is destroyed by an exception in flight, without having been called, and
// completes the operation later on its own executor with handler_failed().
// Only for results that can be made empty (an error code and default
// constructible values); an operation whose results cannot (accept's socket)
// keeps Asio's own behaviour.
//
// Asio headers: include this in source files only.
#pragma once

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/associator.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/error_code.hpp>

#include <exception>
#include <string>
#include <type_traits>
#include <utility>

namespace tovalo::platform::net {

class HandlerFailureCategory final : public boost::system::error_category {
public:
    const char* name() const noexcept override { return "tovalo.net.handler"; }
    std::string message(int) const override { return "an exception ended the operation inside one of its handlers"; }
};

inline const boost::system::error_category& handler_failure_category() {
    static const HandlerFailureCategory category;
    return category;
}

// What an operation whose handler threw completes with.
inline boost::system::error_code handler_failed() { return {1, handler_failure_category()}; }

template <class Token>
struct CompleteOnThrow {
    Token token;
};

namespace detail {

template <class Signature>
struct EmptyResults : std::false_type {};
template <class R, class E, class... Args>
struct EmptyResults<R(E, Args...)>
    : std::bool_constant<std::is_convertible_v<boost::system::error_code, std::decay_t<E>> &&
                         (std::is_default_constructible_v<std::decay_t<Args>> && ...)> {};

template <class Handler, class Signature>
class CompleteOnThrowHandler;

template <class Handler, class R, class E, class... Args>
class CompleteOnThrowHandler<Handler, R(E, Args...)> {
public:
    explicit CompleteOnThrowHandler(Handler handler)
        : inner_(std::move(handler)), exceptions_(std::uncaught_exceptions()) {}
    CompleteOnThrowHandler(CompleteOnThrowHandler&& other)
        : inner_(std::move(other.inner_)), armed_(std::exchange(other.armed_, false)),
          exceptions_(std::uncaught_exceptions()) {}
    CompleteOnThrowHandler& operator=(CompleteOnThrowHandler&&) = delete;

    ~CompleteOnThrowHandler() {
        if constexpr (EmptyResults<R(E, Args...)>::value) {
            if (armed_ && std::uncaught_exceptions() > exceptions_) complete_later();
        }
    }

    template <class... Results>
    void operator()(Results&&... results) {
        armed_ = false;
        std::move(inner_)(std::forward<Results>(results)...);
    }

    Handler inner_;

private:
    // Not now: the throw is still unwinding the stack the coroutine would
    // be resumed on.
    void complete_later() noexcept {
        armed_ = false;
        try {
            auto executor = boost::asio::get_associated_executor(inner_);
            boost::asio::post(executor, [handler = std::move(inner_)]() mutable {
                std::move(handler)(handler_failed(), std::decay_t<Args>{}...);
            });
        } catch (...) {
            // Nothing more can be done while one exception is in flight.
        }
    }

    bool armed_ = true;
    int exceptions_ = 0;
};

} // namespace detail

// use_awaitable, the results as a tuple ([error, values...]), never left
// without completing (see above).
inline constexpr CompleteOnThrow<boost::asio::as_tuple_t<boost::asio::use_awaitable_t<>>> kUseTuple{
    boost::asio::as_tuple(boost::asio::use_awaitable)};

} // namespace tovalo::platform::net

namespace boost::asio {

template <class Token, class R, class E, class... Args>
struct async_result<tovalo::platform::net::CompleteOnThrow<Token>, R(E, Args...)>
    : async_result<Token, R(E, Args...)> {
    using Base = async_result<Token, R(E, Args...)>;

    template <class Initiation>
    struct InitWrapper {
        Initiation initiation;

        template <class Handler, class... InitArgs>
        void operator()(Handler&& handler, InitArgs&&... args) {
            std::move(initiation)(
                tovalo::platform::net::detail::CompleteOnThrowHandler<std::decay_t<Handler>, R(E, Args...)>(
                    std::forward<Handler>(handler)),
                std::forward<InitArgs>(args)...);
        }
    };

    template <class Initiation, class RawToken, class... InitArgs>
    static auto initiate(Initiation&& initiation, RawToken&& token, InitArgs&&... args) {
        return Base::initiate(InitWrapper<std::decay_t<Initiation>>{std::forward<Initiation>(initiation)},
                              std::forward<RawToken>(token).token, std::forward<InitArgs>(args)...);
    }
};

template <template <class, class> class Associator, class Handler, class Signature, class DefaultCandidate>
struct associator<Associator, tovalo::platform::net::detail::CompleteOnThrowHandler<Handler, Signature>,
                  DefaultCandidate> : Associator<Handler, DefaultCandidate> {
    using Wrapped = tovalo::platform::net::detail::CompleteOnThrowHandler<Handler, Signature>;
    static typename Associator<Handler, DefaultCandidate>::type get(const Wrapped& h) noexcept {
        return Associator<Handler, DefaultCandidate>::get(h.inner_);
    }
    static auto get(const Wrapped& h, const DefaultCandidate& c) noexcept
        -> decltype(Associator<Handler, DefaultCandidate>::get(h.inner_, c)) {
        return Associator<Handler, DefaultCandidate>::get(h.inner_, c);
    }
};

} // namespace boost::asio
