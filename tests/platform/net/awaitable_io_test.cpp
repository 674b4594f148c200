// An operation whose handler throws still completes, with an error, for the
// coroutine that awaits it through kUseTuple.
#include "platform/net/awaitable_io.hpp"

#include "platform/async/runtime.hpp"

#include <boost/asio/compose.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <stdexcept>

namespace tovalo::platform::net {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

enum class ThrowAt { Initiation, IntermediateHandler, Nowhere };

// A composed operation shaped like a parser's read: a wait, then the step
// that parses what came, which throws where it is told to.
template <class Token>
auto async_parse_step(asio::steady_timer& timer, ThrowAt at, Token&& token) {
    return asio::async_compose<Token, void(boost::system::error_code, std::size_t)>(
        [&timer, at, started = false](auto& self, boost::system::error_code = {}) mutable {
            if (!started) {
                started = true;
                if (at == ThrowAt::Initiation) throw std::length_error("field value too large");
                timer.expires_after(1ms);
                timer.async_wait(std::move(self));
                return;
            }
            if (at == ThrowAt::IntermediateHandler) throw std::length_error("field value too large");
            self.complete({}, 7);
        },
        token, timer);
}

async::Task<boost::system::error_code> await_parse_step(ThrowAt at) {
    auto timer = std::make_unique<asio::steady_timer>(co_await asio::this_coro::executor);
    auto [ec, n] = co_await async_parse_step(*timer, at, kUseTuple);
    if (!ec && n != 7) co_return asio::error::invalid_argument;
    co_return ec;
}

TEST(AwaitableIo, AnOperationWhoseHandlerThrowsCompletesWithAnError) {
    struct Case {
        const char* name;
        ThrowAt at;
        boost::system::error_code expected;
    };
    const Case cases[] = {
        {"thrown while the operation starts", ThrowAt::Initiation, handler_failed()},
        {"thrown in a handler of the operation", ThrowAt::IntermediateHandler, handler_failed()},
        {"nothing thrown", ThrowAt::Nowhere, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Left running at the limit: a coroutine that is never resumed would
        // hold block_on for ever otherwise.
        auto ended = async::block_on(async::Runtime::global(), await_parse_step(c.at), 5s, async::AtLimit::LeaveIt);
        ASSERT_TRUE(ended) << "the awaiting coroutine was not resumed within 5 s";
        EXPECT_EQ(*ended, c.expected) << ended->message();
    }
    EXPECT_EQ(handler_failed().message(), "an exception ended the operation inside one of its handlers");
}

} // namespace
} // namespace tovalo::platform::net
