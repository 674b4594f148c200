/*
 * Reads the child's error stream to its end in a detached coroutine, keeps the last lines in a
 * bounded tail and logs a selection of them. The tail is shared with the server, which may read it
 * at any moment, so its mutex guards each access. When the stream ends or fails, a flag is set and
 * waiters are woken, which lets a report of the child's exit include its last words.
 */
#include "agents/codex/app_server/transport/stderr.hpp"

#include "agents/codex/app_server/transport/line_splitter.hpp"
#include "platform/log/log.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <fmt/format.h>

#include <sys/wait.h>

#include <array>
#include <chrono>
#include <limits>
#include <optional>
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

// Stays at the maximum instead of wrapping to 0, where lines would count as the first ones again
// and all be logged.
std::uint64_t saturating_increment(std::uint64_t value) {
    return value == std::numeric_limits<std::uint64_t>::max() ? value : value + 1;
}

struct DrainCounters {
    std::uint64_t lines = 0;
    std::uint64_t suppressed = 0;
};

// Cut on a character boundary and marked, as error texts cut outside input.
std::string cut_stderr_line(std::string_view line) {
    if (line.size() <= kStderrLineBytes) return std::string(line);
    // `line[cut]` is the first byte left out. If it is the second byte of a two-byte character,
    // `cut` moves back by one and the whole character goes.
    std::size_t cut = kStderrLineBytes;
    while (cut > 0 && (static_cast<unsigned char>(line[cut]) & 0xC0) == 0x80) --cut;
    std::string out(line.substr(0, cut));
    out += "\u2026";
    return out;
}

void handle_line(StderrTail& tail, DrainCounters& counters, std::string_view raw) {
    const std::string cut = cut_stderr_line(trim(raw));
    const std::string_view line = cut;
    if (line.empty()) return;
    counters.lines = saturating_increment(counters.lines);
    record_stderr_line(tail, cut);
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
    // A few bytes past the kept length, so that a longer line is still seen
    // as cut; the rest of a long line is dropped as it arrives.
    lines::LineSplitter splitter(kStderrLineBytes + 8);
    std::array<char, 8192> buffer{};
    while (true) {
        auto [ec, n] = co_await stream.async_read_some(asio::buffer(buffer), asio::as_tuple(asio::use_awaitable));
        splitter.append(std::string_view(buffer.data(), n));
        while (std::optional<std::string> line = splitter.next_line()) handle_line(*tail, counters, *line);
        if (ec == asio::error::eof) {
            handle_line(*tail, counters, splitter.take_unfinished());
            // Set after the last unfinished line is recorded, so a woken waiter finds it in the
            // tail.
            mark_stderr_ended(*tail);
            co_return;
        }
        if (ec) {
            TOVALO_LOG(platform::log::Level::Warn, kTarget, "Failed to read codex app-server stderr: {}", ec.message());
            mark_stderr_ended(*tail);
            co_return;
        }
    }
}

} // namespace

void record_stderr_line(StderrTail& tail, std::string line) {
    // A line already cut may exceed the limit by its three-byte mark. Cutting it again steps back
    // to the start of that mark and gives the same text.
    if (line.size() > kStderrLineBytes) line = cut_stderr_line(line);
    std::lock_guard lock(tail.mutex);
    tail.bytes += line.size();
    tail.lines.push_back(std::move(line));
    // Drops the oldest lines until both limits hold. An empty tail has 0 bytes, so the loop ends
    // before front() could fail.
    while (tail.lines.size() > kStderrTailLines || tail.bytes > kStderrTailBytes) {
        tail.bytes -= tail.lines.front().size();
        tail.lines.pop_front();
    }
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

void mark_stderr_ended(StderrTail& tail) {
    {
        std::lock_guard lock(tail.mutex);
        tail.ended = true;
    }
    // Notified after unlocking, so a woken waiter can take the mutex at once.
    tail.ended_cv.notify_all();
}

namespace {

// Whether `pid` has exited, without reaping it: the child's own waiter still
// collects its status. A child already reaped has exited too.
bool has_exited(pid_t pid) {
    siginfo_t info{};
    if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) != 0) return true;
    // With WNOHANG a child still running also gives 0, but leaves si_pid at the zero set above.
    return info.si_pid != 0;
}

} // namespace

// With a grace of 50 ms and a bound of 2000, a child still running at 50 ms ends the wait, while
// one that has exited gets up to 2000.
bool wait_for_stderr_end(StderrTail& tail, pid_t pid, std::chrono::milliseconds grace, std::chrono::milliseconds bound) {
    const auto start = std::chrono::steady_clock::now();
    std::unique_lock lock(tail.mutex);
    while (!tail.ended) {
        const auto waited = std::chrono::steady_clock::now() - start;
        if (waited >= bound) return false;
        if (waited >= grace && !has_exited(pid)) return false;
        // Wakes every 10 ms because the child's exit does not notify the condition variable; the
        // mutex is free meanwhile for the drain.
        tail.ended_cv.wait_for(lock, std::chrono::milliseconds(10));
    }
    return true;
}

// Logs the first eight lines, each 5000th and those with a keyword. Case counts: "error" alone
// does not match.
bool should_log_app_server_stderr_line(std::string_view line, std::uint64_t number) {
    if (number < 9 || number % 5000 == 0) return true;
    for (std::string_view keyword : {" ERROR ", " WARN ", "ERROR", "WARN", "panic", "panicked", "failed", "Failed"}) {
        if (line.find(keyword) != std::string_view::npos) return true;
    }
    return false;
}

void spawn_stderr_drain(asio::posix::stream_descriptor stream, std::shared_ptr<StderrTail> tail) {
    // Fetched first, since the stream is moved away in the next statement.
    auto executor = stream.get_executor();
    asio::co_spawn(executor, drain(std::move(stream), std::move(tail)), asio::detached);
}

} // namespace tovalo::agents::codex::app_server::transport::stderr_drain
