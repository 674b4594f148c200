#include "browser_bridge_host/ipc_client.hpp"

#include "browser_bridge_host/fd_io.hpp"
#include "platform/fs/errno_text.hpp"
#include "platform/json/json.hpp"
#include "services/browser/bridge/handover.hpp"
#include "services/browser/bridge/paths.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <csignal>
#include <cstring>
#include <poll.h>
#include <string_view>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

namespace tovalo::browser_bridge_host {

namespace {

using Clock = std::chrono::steady_clock;

std::unexpected<std::string> relay_failure(std::string text) { return std::unexpected(std::move(text)); }

bool relay_reply_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; }

timeval as_timeval(std::chrono::milliseconds wait) {
    const auto whole = std::chrono::duration_cast<std::chrono::seconds>(wait);
    return timeval{static_cast<time_t>(whole.count()),
                   static_cast<suseconds_t>(std::chrono::duration_cast<std::chrono::microseconds>(wait - whole).count())};
}

// A connected Unix stream socket, or the failure text. A Unix socket connects
// at once or is refused, except when the listener's backlog is full: the
// connect then waits, for no longer than the send time-out set here.
HostResult<int> connect_within(const std::filesystem::path& path, std::chrono::milliseconds wait) {
    const auto connect_failed = [&](int err) {
        return relay_failure(fmt::format("Failed to connect to '{}': {}", path.string(), platform::fs::errno_text(err)));
    };
    const auto timed_out = [&] { return relay_failure(fmt::format("Timed out connecting to '{}'.", path.string())); };
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    const std::string& text = path.native();
    if (text.size() >= sizeof addr.sun_path) return connect_failed(ENAMETOOLONG);
    std::memcpy(addr.sun_path, text.c_str(), text.size() + 1);

    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return connect_failed(errno);
    OwnedFd owned(fd);
    const auto deadline = Clock::now() + wait;
    for (;;) {
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
        if (left <= std::chrono::milliseconds::zero()) return timed_out();
        const timeval limit = as_timeval(left);
        if (::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit) != 0) return connect_failed(errno);
        if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0) break;
        const int err = errno;
        if (err == EINTR) continue;
        if (err == EAGAIN || err == EINPROGRESS) return timed_out();
        return connect_failed(err);
    }
    // The request's write has no time limit.
    const timeval none{};
    if (::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &none, sizeof none) != 0) return connect_failed(errno);
    return owned.release();
}

} // namespace

HostWaits host_waits() {
#ifdef TOVALO_TEST_SEAMS
    if (auto shortened = host_waits_from_test_environment()) return *shortened;
#endif
    return HostWaits{};
}

#ifdef TOVALO_TEST_SEAMS
std::optional<HostWaits> host_waits_from_test_environment() {
    const char* value = std::getenv(kTestWaitsEnv);
    if (!value) return std::nullopt;
    const std::string_view text(value);
    const auto comma = text.find(',');
    if (comma == std::string_view::npos) return std::nullopt;
    const auto number = [](std::string_view digits) -> std::optional<std::chrono::milliseconds> {
        long long ms = 0;
        const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), ms);
        if (ec != std::errc() || end != digits.data() + digits.size() || ms <= 0) return std::nullopt;
        return std::chrono::milliseconds(ms);
    };
    const auto connect = number(text.substr(0, comma));
    const auto reply = number(text.substr(comma + 1));
    if (!connect || !reply) return std::nullopt;
    return HostWaits{*connect, *reply};
}
#endif

std::string reply_timeout_text(std::chrono::milliseconds wait) {
    return fmt::format("Timed out waiting for Tovalo desktop browser bridge response after {} seconds.",
                       std::chrono::duration<double>(wait).count());
}

HostResult<std::filesystem::path> browser_bridge_ipc_endpoint() {
    auto path = services::browser::bridge::browser_bridge_socket_path();
    if (!path) return relay_failure(path.error().to_string());
    return std::move(*path);
}

namespace {

// The id of the command a desktop's first line offers, or nothing when the
// line is the reply itself.
std::optional<std::string> offered_command(const nlohmann::json& line) {
    if (!line.is_object()) return std::nullopt;
    const auto type = line.find("type");
    const auto id = line.find("id");
    if (type == line.end() || !type->is_string() || *type != services::browser::bridge::kOfferType) return std::nullopt;
    if (id == line.end() || !id->is_string()) return std::nullopt;
    return id->get<std::string>();
}

std::string handover_line(std::string_view type, const std::string& id) {
    return platform::json::dump(nlohmann::json{{"id", id}, {"type", type}}) + "\n";
}

// Chrome has closed the port's input (a pipe without a writer reports
// POLLHUP, a socket POLLRDHUP).
bool input_ended(int fd) {
    if (fd < 0) return false;
    pollfd p{fd, POLLRDHUP, 0};
    while (::poll(&p, 1, 0) < 0 && errno == EINTR) {
    }
    return (p.revents & (POLLHUP | POLLERR | POLLRDHUP)) != 0;
}

#ifdef TOVALO_TEST_SEAMS
// `readable` (when not -1): the stop waits, for at most 60 s, until bytes
// have come on it.
void stop_here_for_tests(std::string_view step, int readable = -1) {
    const char* value = std::getenv(kTestStopEnv);
    if (!value || step != value) return;
    if (readable >= 0) {
        pollfd p{readable, POLLIN, 0};
        while (::poll(&p, 1, 60'000) < 0 && errno == EINTR) {
        }
    }
    ::raise(SIGSTOP);
}
#else
void stop_here_for_tests(std::string_view, int = -1) {}
#endif

// Whether a reply may end with the stream instead of its line feed.
enum class LineEnd { feed_or_stream, feed_only };

// The line the reply reader reads, its line feed included, within `wait`.
HostResult<std::optional<nlohmann::json>> read_reply_line(int fd, std::chrono::milliseconds reply_wait, int chrome_input,
                                                          LineEnd end = LineEnd::feed_or_stream);

} // namespace

HostResult<bool> send_ipc_request(const nlohmann::json& message, const HostWaits& waits, ChromePipes chrome,
                                  const ReplyDelivery& deliver) {
    const auto path = browser_bridge_ipc_endpoint();
    if (!path) return relay_failure(path.error());
    const auto fd = connect_within(*path, waits.connect);
    if (!fd) return relay_failure(fd.error());
    OwnedFd connection(*fd);
    auto first = send_ipc_request_on_stream(connection.get(), message, waits.reply, chrome.input);
    if (!first) return relay_failure(std::move(first).error());
    if (!*first) return false;
    const auto offered = offered_command(**first);
    if (!offered) {
        if (auto delivered = deliver(**first); !delivered) return relay_failure(std::move(delivered).error());
        return true;
    }
    // A command taken is never offered again: it is taken only while Chrome
    // can still get it. Without a take the desktop gives it to the next poll.
    if (input_ended(chrome.input)) return false;
    if (auto output = check_chrome_output(chrome.output); !output) return relay_failure(std::move(output).error());
    stop_here_for_tests("before-take");
    // A desktop that has given up on the offer has closed the connection
    // after its answer, which is read all the same.
    (void)write_fully(connection.get(), handover_line(services::browser::bridge::kTakeType, *offered));
    stop_here_for_tests("reply-unread", connection.get());
    // The desktop counts the command's reply as the host's only once its line
    // feed is written, and otherwise gives the command to the next poll: a
    // reply cut off before it is no reply here either, or the command would
    // run twice.
    auto reply = read_reply_line(connection.get(), waits.reply, -1, LineEnd::feed_only);
    if (!reply) return relay_failure(std::move(reply).error());
    if (!*reply) return false;
    if (auto delivered = deliver(**reply); !delivered) return relay_failure(std::move(delivered).error());
    stop_here_for_tests("before-delivered");
    // Only said: the desktop holds nothing for it, and Chrome has the frame.
    (void)write_fully(connection.get(), handover_line(services::browser::bridge::kDeliveredType, *offered));
    return true;
}

HostResult<std::optional<nlohmann::json>> send_ipc_request_on_stream(int fd, const nlohmann::json& message,
                                                                     std::chrono::milliseconds reply_wait,
                                                                     int chrome_input) {
    // Values come from the strict reader, whose strings are valid UTF-8, so
    // serialising cannot fail.
    std::string line = platform::json::dump(message);
    if (line.size() > kMaxRelayRequestBytes) return relay_failure("Browser bridge IPC request is too large.");
    line.push_back('\n');
    if (const int err = write_fully(fd, line); err != 0)
        return relay_failure(fmt::format("Failed to write browser bridge request: {}", platform::fs::errno_text(err)));
    line.clear();
    line.shrink_to_fit();
    return read_reply_line(fd, reply_wait, chrome_input);
}

namespace {

HostResult<std::optional<nlohmann::json>> read_reply_line(int fd, std::chrono::milliseconds reply_wait, int chrome_input,
                                                          LineEnd end) {
    // The reply is read up to its line feed (or the end of the stream, where
    // `end` allows it), and
    // given up as too large as soon as it cannot fit: a desktop that never
    // ends its line costs no more than the limit. Bytes are looked at before
    // they are taken, so that nothing after the line feed is taken.
    const auto failed_read = [](int err) {
        return relay_failure(fmt::format("Failed to read browser bridge response: {}", platform::fs::errno_text(err)));
    };
    const auto deadline = Clock::now() + reply_wait;
    std::string reply;
    std::array<char, 65536> buffer{};
    // Only the end of Chrome's input is watched: a pipe without a writer
    // reports POLLHUP, which poll reports unasked, a socket POLLRDHUP, asked
    // for here. A message Chrome has already sent waits for the next read.
    int watched = chrome_input;
    bool line_ended = false;
    for (;;) {
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
        if (left <= std::chrono::milliseconds::zero()) return relay_failure(reply_timeout_text(reply_wait));
        std::array<pollfd, 2> ready{pollfd{fd, POLLIN, 0}, pollfd{watched, POLLRDHUP, 0}};
        const int polled =
            ::poll(ready.data(), ready.size(), static_cast<int>(std::min<long long>(left.count(), 1'000'000'000)));
        if (polled < 0 && errno == EINTR) continue;
        if (polled < 0) return failed_read(errno);
        // Before the reply, even one that has come: Chrome would not get it.
        if ((ready[1].revents & (POLLHUP | POLLERR | POLLRDHUP)) != 0) return std::optional<nlohmann::json>{};
        if ((ready[1].revents & POLLNVAL) != 0) watched = -1;
        if (ready[0].revents == 0) continue; // the deadline is checked at the top
        const ssize_t n = ::recv(fd, buffer.data(), buffer.size(), MSG_PEEK | MSG_DONTWAIT);
        if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        if (n < 0) return failed_read(errno);
        if (n == 0) break;
        const std::string_view chunk(buffer.data(), static_cast<std::size_t>(n));
        const auto newline = chunk.find('\n');
        const std::size_t take = newline == std::string_view::npos ? chunk.size() : newline + 1;
        if (reply.size() + take > kMaxRelayReplyLineBytes) return relay_failure("Browser bridge response is too large.");
        reply.append(chunk.substr(0, newline == std::string_view::npos ? take : newline));
        // The bytes just looked at are there to take: this host is the only reader.
        for (std::size_t taken = 0; taken < take;) {
            const ssize_t got = ::recv(fd, buffer.data(), take - taken, MSG_DONTWAIT);
            if (got < 0 && errno == EINTR) continue;
            if (got <= 0) return failed_read(got < 0 ? errno : EPIPE);
            taken += static_cast<std::size_t>(got);
        }
        if (newline != std::string_view::npos) {
            line_ended = true;
            break;
        }
    }
    if (!line_ended && (reply.empty() || end == LineEnd::feed_only))
        return relay_failure("Tovalo desktop closed the browser bridge response.");
    std::string_view text(reply);
    while (!text.empty() && relay_reply_space(text.back())) text.remove_suffix(1);
    auto parsed = platform::json::parse(text, platform::json::Duplicates::LastWins);
    if (!parsed) return relay_failure(fmt::format("Invalid browser bridge response JSON: {}", parsed.error().detail()));
    return std::optional<nlohmann::json>(std::move(*parsed));
}

} // namespace

} // namespace tovalo::browser_bridge_host
