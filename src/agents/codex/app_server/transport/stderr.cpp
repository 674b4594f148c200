#include "agents/codex/app_server/transport/stderr.hpp"

#include "platform/log/log.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <fmt/format.h>

#include <array>
#include <limits>
#include <utility>

namespace tovalo::agents::codex::app_server::transport::stderr_drain {

namespace asio = boost::asio;

namespace {

constexpr std::string_view kTarget = "app::agents::codex::app_server::transport::stderr";

std::string_view trim(std::string_view text) {
    auto b = text.find_first_not_of(" \t\r\n\f\v");
    if (b == std::string_view::npos) return {};
    return text.substr(b, text.find_last_not_of(" \t\r\n\f\v") - b + 1);
}

std::uint64_t saturating_increment(std::uint64_t value) {
    return value == std::numeric_limits<std::uint64_t>::max() ? value : value + 1;
}

struct DrainCounters {
    std::uint64_t lines = 0;
    std::uint64_t suppressed = 0;
};

void handle_line(StderrTail& tail, DrainCounters& counters, std::string_view raw) {
    std::string_view line = trim(raw);
    if (line.empty()) return;
    counters.lines = saturating_increment(counters.lines);
    record_stderr_line(tail, std::string(line));
    if (!should_log_app_server_stderr_line(line, counters.lines)) {
        counters.suppressed = saturating_increment(counters.suppressed);
        return;
    }
    if (counters.suppressed > 0) {
        TOVALO_LOG(platform::log::Level::Warn, kTarget, "codex app-server stderr: suppressed {} verbose lines; latest: {}",
                   counters.suppressed, line);
        counters.suppressed = 0;
    } else {
        TOVALO_LOG(platform::log::Level::Warn, kTarget, "codex app-server stderr: {}", line);
    }
}

asio::awaitable<void> drain(asio::posix::stream_descriptor stream, std::shared_ptr<StderrTail> tail) {
    DrainCounters counters;
    std::string pending;
    std::array<char, 8192> buffer{};
    while (true) {
        auto [ec, n] = co_await stream.async_read_some(asio::buffer(buffer), asio::as_tuple(asio::use_awaitable));
        pending.append(buffer.data(), n);
        std::size_t start = 0;
        for (std::size_t nl; (nl = pending.find('\n', start)) != std::string::npos; start = nl + 1) {
            handle_line(*tail, counters, std::string_view(pending).substr(start, nl - start));
        }
        pending.erase(0, start);
        if (ec == asio::error::eof) {
            handle_line(*tail, counters, pending);
            co_return;
        }
        if (ec) {
            TOVALO_LOG(platform::log::Level::Warn, kTarget, "Failed to read codex app-server stderr: {}", ec.message());
            co_return;
        }
    }
}

} // namespace

void record_stderr_line(StderrTail& tail, std::string line) {
    std::lock_guard lock(tail.mutex);
    if (tail.lines.size() >= kStderrTailLines) tail.lines.pop_front();
    tail.lines.push_back(std::move(line));
}

std::string stderr_tail_text(StderrTail& tail) {
    std::lock_guard lock(tail.mutex);
    std::string text;
    for (const std::string& line : tail.lines) {
        if (!text.empty()) text += '\n';
        text += line;
    }
    return text;
}

bool should_log_app_server_stderr_line(std::string_view line, std::uint64_t number) {
    if (number < 9 || number % 5000 == 0) return true;
    for (std::string_view keyword : {" ERROR ", " WARN ", "ERROR", "WARN", "panic", "panicked", "failed", "Failed"}) {
        if (line.find(keyword) != std::string_view::npos) return true;
    }
    return false;
}

void spawn_stderr_drain(asio::posix::stream_descriptor stream, std::shared_ptr<StderrTail> tail) {
    auto executor = stream.get_executor();
    asio::co_spawn(executor, drain(std::move(stream), std::move(tail)), asio::detached);
}

} // namespace tovalo::agents::codex::app_server::transport::stderr_drain
