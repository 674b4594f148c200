// The host's framing and relay steps on pipes and socket pairs of the test.
#include "browser_bridge_host/host.hpp"
#include "browser_bridge_host/ipc_client.hpp"
#include "browser_bridge_host/native_messaging.hpp"

#include "support/scoped_env.hpp"

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include <atomic>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <sys/socket.h>
#include <thread>
#include <vector>
#include <unistd.h>

namespace tovalo::browser_bridge_host {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

// Everything written to a pipe by `write`, read while it writes.
std::string captured(const std::function<void(int fd)>& write) {
    int fds[2];
    EXPECT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    std::string received;
    std::thread reader([&] {
        char buffer[65536];
        for (ssize_t n; (n = ::read(fds[0], buffer, sizeof buffer)) > 0;) received.append(buffer, static_cast<std::size_t>(n));
    });
    write(fds[1]);
    ::close(fds[1]);
    reader.join();
    ::close(fds[0]);
    return received;
}

TEST(NativeMessagingTest, AnOutgoingFrameMayHoldOneMebibyteAndNoMore) {
    for (const std::size_t payload : {kMaxOutgoingFrameBytes, kMaxOutgoingFrameBytes + 1}) {
        SCOPED_TRACE(payload);
        const json value = std::string(payload - 2, 'x'); // the quotes complete it
        HostResult<void> written;
        const std::string bytes = captured([&](int fd) { written = write_native_message(fd, value); });
        if (payload == kMaxOutgoingFrameBytes) {
            ASSERT_TRUE(written) << written.error();
            ASSERT_EQ(bytes.size(), 4 + payload);
            std::uint32_t length = 0;
            std::memcpy(&length, bytes.data(), 4);
            EXPECT_EQ(length, payload);
            EXPECT_EQ(bytes.substr(4), value.dump());
        } else {
            ASSERT_FALSE(written);
            EXPECT_EQ(written.error(), "Native host response exceeds Chrome's 1 MB limit.");
            EXPECT_TRUE(bytes.empty()) << "nothing at all is written";
        }
    }
}

TEST(NativeMessagingTest, AClosedOutputIsAWriteFailure) {
    int fds[2];
    ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    ::close(fds[0]);
    const auto previous = std::signal(SIGPIPE, SIG_IGN);
    const auto written = write_native_message(fds[1], json::object());
    std::signal(SIGPIPE, previous);
    ::close(fds[1]);
    ASSERT_FALSE(written);
    EXPECT_EQ(written.error(), "Failed to write Chrome native messaging response: Broken pipe");
}

// Chrome may already have closed the port: the failure reply is lost, the
// standard error line is still written and the run still ends with status 0.
TEST(NativeMessagingTest, AFailureIsStillReportedOnStandardErrorWhenChromeIsGone) {
    int out[2];
    ASSERT_EQ(::pipe2(out, O_CLOEXEC), 0);
    ::close(out[0]);
    int in[2];
    ASSERT_EQ(::pipe2(in, O_CLOEXEC), 0);
    ::close(in[1]);
    const auto previous = std::signal(SIGPIPE, SIG_IGN);
    int status = -1;
    const std::string errors = captured([&](int err_fd) {
        const std::vector<std::string> args{"tovalo-browser-bridge-host"};
        status = run_browser_bridge_host(args, in[0], out[1], err_fd, HostWaits{});
    });
    std::signal(SIGPIPE, previous);
    ::close(in[0]);
    ::close(out[1]);
    EXPECT_EQ(status, 0);
    EXPECT_EQ(errors, "Tovalo browser native host failed: Chrome did not provide a native messaging caller origin.\n");
}

TEST(NativeMessagingTest, TheProgramsWaitsAreFiveAndThirtyFiveSeconds) {
    tovalo::testing::ScopedEnv unset(kTestWaitsEnv, nullptr);
    const HostWaits waits = host_waits();
    EXPECT_EQ(waits.connect, 5s);
    EXPECT_EQ(waits.reply, 35s);
    EXPECT_EQ(reply_timeout_text(waits.reply),
              "Timed out waiting for Tovalo desktop browser bridge response after 35 seconds.");
    // Only a well-formed value shortens them.
    for (const char* value : {"", "200", "200,", ",300", "a,300", "200,300x", "0,300", "-1,300"}) {
        SCOPED_TRACE(value);
        tovalo::testing::ScopedEnv set(kTestWaitsEnv, value);
        EXPECT_EQ(host_waits().reply, 35s);
    }
    tovalo::testing::ScopedEnv set(kTestWaitsEnv, "200,300");
    EXPECT_EQ(host_waits().connect, 200ms);
    EXPECT_EQ(host_waits().reply, 300ms);
}

// A desktop that sends without end costs the host no more than the line limit:
// it gives up as soon as the line cannot fit, long before its wait passes.
TEST(NativeMessagingTest, AReplyThatCannotFitIsGivenUpWithoutWaitingForItsEnd) {
    int pair[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
    std::atomic<bool> done{false};
    std::thread desktop([&] {
        char request[4096];
        (void)::read(pair[1], request, sizeof request);
        const std::string chunk(65536, 'r');
        while (!done && ::send(pair[1], chunk.data(), chunk.size(), MSG_NOSIGNAL) > 0) {
        }
    });
    const auto reply = send_ipc_request_on_stream(pair[0], json{{"type", "tovalo.status"}}, 600s);
    done = true;
    ::shutdown(pair[0], SHUT_RDWR);
    desktop.join();
    ::close(pair[0]);
    ::close(pair[1]);
    ASSERT_FALSE(reply);
    EXPECT_EQ(reply.error(), "Browser bridge response is too large.");
}

} // namespace
} // namespace tovalo::browser_bridge_host
