// The app-server's standard error: drained to its end so the child never
// blocks on a full pipe, sampled into the log, and its last lines kept for
// the error that reports a lost connection.
#pragma once

#include <boost/asio/posix/stream_descriptor.hpp>

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

namespace tovalo::agents::codex::app_server::transport::stderr_drain {

inline constexpr std::size_t kStderrTailLines = 40;
// A line longer than this is kept cut, marked with an ellipsis, and so is the
// log line it gives: a line of many megabytes must not become an error text.
inline constexpr std::size_t kStderrLineBytes = 4 * 1024;
// The tail's lines hold at most this many bytes together; the oldest go first.
inline constexpr std::size_t kStderrTailBytes = 16 * 1024;

struct StderrTail {
    std::mutex mutex;
    std::deque<std::string> lines;
    std::size_t bytes = 0;
    // True once the drain has read the stream to its end (or there is none):
    // a child that closes its output usually writes why on its way out, and
    // the report of the closed output waits for those lines.
    bool ended = false;
    std::condition_variable ended_cv;
};

// Cuts `line` to kStderrLineBytes on a character boundary, then keeps it.
void record_stderr_line(StderrTail& tail, std::string line);
std::string stderr_tail_text(StderrTail& tail);
void mark_stderr_ended(StderrTail& tail);
// Blocks the calling thread until the stream has ended, or `bound` (real
// time) has passed, or the child `pid` has not begun to exit by `grace`: a
// child that lives on after closing its output keeps its error stream open.
// True when the stream ended.
bool wait_for_stderr_end(StderrTail& tail, pid_t pid, std::chrono::milliseconds grace, std::chrono::milliseconds bound);
bool should_log_app_server_stderr_line(std::string_view line, std::uint64_t number);

// Starts the detached drain on the stream's executor.
void spawn_stderr_drain(boost::asio::posix::stream_descriptor stream, std::shared_ptr<StderrTail> tail);

} // namespace tovalo::agents::codex::app_server::transport::stderr_drain
