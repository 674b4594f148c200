// The bridge socket served for real: bound in a private folder of the test,
// reached by the scripted extension client (a child process) and by raw
// Unix-socket clients of the test itself.
#include "services/browser/socket_server/socket_server.hpp"

#include "platform/async/runtime.hpp"
#include "platform/log/log.hpp"
#include "services/browser/bridge/secret.hpp"
#include "services/browser/command_queue/bridge.hpp"
#include "services/browser/socket_server/connection.hpp"
#include "fakes/browser_extension_client/launcher.hpp"
#include "services/browser/bridge_env.hpp"
#include "services/browser/pending_task.hpp"
#include "support/async_runtime.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/local/connect_pair.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <nlohmann/json.hpp>

#include <atomic>
#include <fcntl.h>
#include <functional>
#include <future>
#include <mutex>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>

namespace tovalo::services::browser::socket_server {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

constexpr ServerTimings kFast{std::chrono::milliseconds(40), std::chrono::milliseconds(300)};

// A raw client: sends `data` (optionally ending its side), returns the reply line or nothing.
std::optional<std::string> raw_exchange(const std::filesystem::path& socket, const std::string& data, bool end_after) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, socket.c_str(), sizeof(addr.sun_path) - 1);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
        ::close(fd);
        return std::nullopt;
    }
    std::size_t sent = 0;
    while (sent < data.size()) {
        const ssize_t n = ::send(fd, data.data() + sent, data.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) break;
        sent += static_cast<std::size_t>(n);
    }
    if (end_after) ::shutdown(fd, SHUT_WR);
    // The server answers or closes the connection; the limit only stops a
    // server that does neither. Generous: a loaded machine takes minutes to
    // read and parse a request the size of the whole limit.
    timeval limit{300, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof(limit));
    std::string line;
    char buffer[8192];
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof(buffer));
        if (n <= 0) break;
        line.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(fd);
    if (line.empty()) return std::nullopt;
    return line;
}

// A connected raw client, or -1.
int connect_client(const std::filesystem::path& socket) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, socket.c_str(), sizeof(addr.sun_path) - 1);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

void send_all(int fd, std::string_view data) {
    while (!data.empty()) {
        const ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
        if (n <= 0) return;
        data.remove_prefix(static_cast<std::size_t>(n));
    }
}

// Everything the peer sends until it closes (or 20 s pass).
std::string read_to_end(int fd) {
    timeval limit{20, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof(limit));
    std::string received;
    char buffer[65536];
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof(buffer));
        if (n <= 0) break;
        received.append(buffer, static_cast<std::size_t>(n));
    }
    return received;
}

std::size_t count_of(std::string_view text, std::string_view part) {
    std::size_t count = 0;
    for (auto at = text.find(part); at != std::string_view::npos; at = text.find(part, at + part.size())) ++count;
    return count;
}

class SocketServerTest : public tovalo::testing::BridgeEnvTest {
protected:
    void SetUp() override {
        std::filesystem::create_directories(bridge_dir());
        (void)platform::log::capture_drain();
    }
    void TearDown() override {
        if (server_) (void)run(server_->stop());
        (void)platform::log::capture_take();
    }

    template <class T>
    T run(platform::async::Task<T> task) {
        return tovalo::testing::run(platform::async::Runtime::global(), std::move(task));
    }
    std::filesystem::path socket_path() const { return bridge_dir() / "bridge.sock"; }
    Result<std::shared_ptr<BrowserBridgeServer>> start(std::filesystem::path path, ServerTimings timings = kFast) {
        return run(start_browser_bridge_server_at(std::move(path), bridge_, [this] { ++rebinds_; }, timings));
    }
    std::string secret() { return MUST(bridge::browser_bridge_ipc_secret()); }
    std::string logs() const { return platform::log::capture_peek(); }
    // Generous: it returns as soon as the line is in, and only ever waits for lines that come.
    bool wait_for_log(std::string_view text, std::chrono::milliseconds limit = 60000ms) {
        return tovalo::testing::eventually([&] { return logs().find(text) != std::string::npos; }, limit);
    }
    tovalo::testing::FakeExtensionClient extension(std::vector<std::string> args) {
        std::vector<std::string> all{"--socket", socket_path().string(), "--secret", (bridge_dir() / "ipc-secret").string()};
        all.insert(all.end(), args.begin(), args.end());
        return tovalo::testing::FakeExtensionClient(TOVALO_FAKE_BROWSER_EXTENSION, all,
                                                    root() / fmt::format("client-{}.out", ++clients_));
    }

    std::shared_ptr<command_queue::BrowserBridge> bridge_ = command_queue::BrowserBridge::create(nullptr, 2s);
    std::shared_ptr<BrowserBridgeServer> server_;
    std::atomic<int> rebinds_{0};
    int clients_ = 0;
};

TEST_F(SocketServerTest, BindingReplacesAStaleFileAndLocksTheSocketDown) {
    write_text(socket_path(), "left by a crashed run");
    auto started = start(socket_path());
    ASSERT_TRUE(started) << started.error().to_string();
    server_ = *started;
    struct stat st {};
    ASSERT_EQ(::lstat(socket_path().c_str(), &st), 0);
    EXPECT_TRUE(S_ISSOCK(st.st_mode));
    EXPECT_EQ(mode_of(socket_path()), 0600u);
    ASSERT_TRUE(run(server_->stop()));
    server_.reset();
    EXPECT_FALSE(std::filesystem::exists(socket_path()));
}

TEST_F(SocketServerTest, APathTooLongForASocketAddressIsRefused) {
    const auto deep = root() / std::string(120, 'd') / "bridge.sock";
    std::filesystem::create_directories(deep.parent_path());
    auto started = start(deep);
    ASSERT_FALSE(started);
    EXPECT_EQ(started.error().code(), "NETWORK_ERROR");
    EXPECT_TRUE(started.error().detail().starts_with(fmt::format("Failed to start browser bridge socket '{}': ", deep.string())))
        << started.error().detail();
}

TEST_F(SocketServerTest, ADeletedSocketIsBoundAgainAndAReplacedOneIsLeftAlone) {
    server_ = MUST(start(socket_path()));
    std::filesystem::remove(socket_path());
    ASSERT_TRUE(wait_for_log("Browser bridge socket was deleted; bound it again")) << logs();
    EXPECT_TRUE(tovalo::testing::eventually([&] { return rebinds_ == 1; }));
    ASSERT_TRUE(raw_exchange(socket_path(), json{{"type", "tovalo.status"}, {"bridgeSecret", secret()}}.dump() + "\n", false));

    // Another process's socket put over ours (a rename leaves no moment without
    // a file): never re-bound, never removed.
    const auto elsewhere = bridge_dir() / "other.sock";
    const int other = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, elsewhere.c_str(), sizeof(addr.sun_path) - 1);
    ASSERT_EQ(::bind(other, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
    std::filesystem::rename(elsewhere, socket_path());
    struct stat before {};
    ::lstat(socket_path().c_str(), &before);
    // The check under way when the file was replaced may have looked before;
    // the one after it began once the file was there.
    const auto checks = server_->identity_checks_for_tests();
    ASSERT_TRUE(tovalo::testing::eventually([&] { return server_->identity_checks_for_tests() >= checks + 2; }));
    ASSERT_TRUE(run(server_->stop()));
    server_.reset();
    struct stat after {};
    ASSERT_EQ(::lstat(socket_path().c_str(), &after), 0);
    EXPECT_EQ(after.st_ino, before.st_ino);
    EXPECT_EQ(rebinds_, 1);
    ::close(other);
}

TEST_F(SocketServerTest, ABadConnectionClosesWithoutAReply) {
    server_ = MUST(start(socket_path()));
    (void)secret();
    struct Case {
        std::string mode;
        std::string logged;
    };
    const std::vector<Case> cases = {
        {"silent", "Browser bridge IPC request failed: Network error: Browser bridge IPC client did not send a request "
                   "within 0.3 seconds."},
        {"close", "Browser bridge IPC request failed: Network error: Browser bridge IPC client closed before sending a "
                  "request."},
        {"invalid-json", "Browser bridge IPC request failed: JSON error: Invalid browser bridge IPC JSON: "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.mode);
        auto client = extension({"--mode", c.mode});
        ASSERT_TRUE(client.started());
        EXPECT_EQ(client.wait(10s), 0) << client.output();
        EXPECT_EQ(client.output().find("reply"), std::string::npos) << client.output();
        EXPECT_TRUE(wait_for_log(c.logged)) << logs();
    }
    // A blank line is not JSON either.
    EXPECT_EQ(raw_exchange(socket_path(), " \r\n", false), std::nullopt);
    EXPECT_TRUE(wait_for_log("Invalid browser bridge IPC JSON: EOF while parsing a value")) << logs();

    auto wrong = extension({"--mode", "wrong-secret"});
    EXPECT_EQ(wrong.wait(10s), 0);
    EXPECT_NE(wrong.output().find(R"(reply {"error":"Browser bridge IPC request is not authorized.","type":"tovalo.error"})"),
              std::string::npos)
        << wrong.output();
}

TEST_F(SocketServerTest, RequestLinesAreFramedLeniently) {
    server_ = MUST(start(socket_path()));
    const json status{{"type", "tovalo.status"}, {"bridgeSecret", secret()}};
    struct Case {
        std::string label;
        std::string data;
        bool end_after;
    };
    const std::vector<Case> cases = {
        {"carriage return and line feed", status.dump() + " \t\r\n", false},
        {"no newline, end of stream", status.dump(), true},
        {"text after the line is ignored", status.dump() + "\n{\"second\":1}\n", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        auto reply = raw_exchange(socket_path(), c.data, c.end_after);
        ASSERT_TRUE(reply);
        ASSERT_TRUE(reply->ends_with("\n"));
        EXPECT_EQ(reply->find('\n'), reply->size() - 1) << "one compact line";
        EXPECT_EQ(json::parse(*reply)["ok"], true);
    }
}

TEST_F(SocketServerTest, ARequestLineMayFillTheWholeLimit) {
    // Reading and parsing 64 MiB takes seconds in a debug build, and many
    // more on a machine busy with other tests: the wait is not what is tested.
    server_ = MUST(start(socket_path(), ServerTimings{kFast.identity_check, 300s}));
    json status{{"type", "tovalo.status"}, {"bridgeSecret", secret()}, {"pad", ""}};
    const std::size_t bare = status.dump().size() + 1;
    status["pad"] = std::string(kMaxRequestBytes - bare, 'p');
    std::string line = status.dump() + "\n";
    ASSERT_EQ(line.size(), kMaxRequestBytes);
    EXPECT_TRUE(raw_exchange(socket_path(), line, false));
    status["pad"] = std::string(kMaxRequestBytes - bare + 1, 'p');
    EXPECT_EQ(raw_exchange(socket_path(), status.dump() + "\n", false), std::nullopt);
    EXPECT_TRUE(wait_for_log("Browser bridge IPC request is too large.")) << logs().substr(0, 2000);

    // The scripted extension's oversized message, without a newline.
    (void)platform::log::capture_drain();
    auto client = extension({"--mode", "huge"});
    EXPECT_EQ(client.wait(300s), 0) << client.output();
    EXPECT_TRUE(wait_for_log("Browser bridge IPC request failed: Network error: Browser bridge IPC request is too large."));
}

TEST_F(SocketServerTest, RepliesStayBelowTheHostsLineLimit) {
    struct Case {
        std::size_t text_bytes;
        bool written;
    };
    for (const auto& c : {Case{kMaxReplyBytes, true}, Case{kMaxReplyBytes + 1, false}}) {
        SCOPED_TRACE(c.text_bytes);
        auto& rt = platform::async::Runtime::global();
        auto ours = std::make_shared<UnixSocket>(rt.executor());
        UnixSocket theirs(rt.executor());
        boost::asio::local::connect_pair(*ours, theirs);
        const json value = std::string(c.text_bytes - 2, 'r'); // the two quotes complete it
        std::string received;
        std::thread reader([&] {
            boost::system::error_code ec;
            std::array<char, 65536> buffer{};
            for (;;) {
                const std::size_t n = theirs.read_some(boost::asio::buffer(buffer), ec);
                if (ec) break;
                received.append(buffer.data(), n);
            }
        });
        auto written = run(write_line_json(ours, value));
        ours->close();
        reader.join();
        EXPECT_EQ(written.has_value(), c.written);
        if (c.written) {
            EXPECT_EQ(received.size(), c.text_bytes + 1);
            EXPECT_TRUE(received.ends_with("\n"));
        } else {
            EXPECT_EQ(written.error().to_string(),
                      "Network error: Browser bridge IPC response is too large for Chrome native messaging.");
            EXPECT_TRUE(received.empty());
        }
    }
}

// The request wait's timer can complete just as the whole request comes in;
// its completion is then queued and runs while the request is being served,
// and cancelling the timer cannot take it back. Here that completion runs
// once the request has been read and its long poll waits; a command queued
// after it is taken by the poll and its reply reaches the client. (Closing the
// socket there lost the reply of a long poll that had taken its command.)
TEST_F(SocketServerTest, ARequestReadJustBeforeTheWaitEndsGetsItsReply) {
    (void)secret();
    std::mutex expiries_mutex;
    std::vector<std::function<void()>> expiries;
    ScopedConnectionWaitExpiryForTests hook([&](std::function<void()> expire) {
        std::lock_guard lock(expiries_mutex);
        expiries.push_back(std::move(expire));
    });
    auto& rt = platform::async::Runtime::global();
    auto strand = boost::asio::make_strand(rt.executor());
    auto ours = std::make_shared<UnixSocket>(strand);
    UnixSocket theirs(rt.executor());
    boost::asio::local::connect_pair(*ours, theirs);
    // The real timers and the poll's own wait never end within the test.
    constexpr auto kNever = std::chrono::hours(1);
    const auto bridge = command_queue::BrowserBridge::create(nullptr, kNever);
    boost::asio::co_spawn(strand, handle_ipc_connection(std::move(ours), bridge, kNever, std::make_shared<std::atomic<bool>>(false)),
                          boost::asio::detached);
    send_all(theirs.native_handle(),
             json{{"type", "tovalo.next"}, {"bridgeSecret", secret()}, {"requestId", "late"}}.dump() + "\n");
    // The poll records its time once the request is read and routed.
    ASSERT_TRUE(tovalo::testing::eventually([&] { return !run(bridge->status())["lastClientSeenAt"].is_null(); },
                                            10000ms));
    std::function<void()> request_wait_expiry;
    {
        std::lock_guard lock(expiries_mutex);
        ASSERT_EQ(expiries.size(), 1u) << "only the request's wait has started";
        request_wait_expiry = expiries.front();
    }
    std::promise<void> expired;
    boost::asio::post(strand, [&] {
        request_wait_expiry();
        expired.set_value();
    });
    expired.get_future().wait();

    tovalo::testing::PendingTask<Result<json>> submitted(rt, bridge->submit_command("extract", json{{"tab", 1}}, kNever));
    const std::string reply = read_to_end(theirs.native_handle());
    ASSERT_FALSE(reply.empty()) << "the reply was lost; " << logs();
    const json answer = json::parse(reply);
    EXPECT_EQ(answer["type"], "tovalo.command");
    EXPECT_EQ(answer["requestId"], "late");
    EXPECT_EQ(answer["command"]["action"], "extract");
    EXPECT_TRUE(run(bridge->complete_command(answer["command"]["id"].get<std::string>(), json{{"done", true}})));
    const auto result = submitted.get();
    ASSERT_TRUE(result.has_value());
    ASSERT_TRUE(result->has_value()) << result->error().to_string();
    EXPECT_EQ(**result, (json{{"done", true}}));
    run(bridge->shutdown());
}

// A client that asks and never reads holds its connection no longer than the
// request wait: the blocked write is given up and the socket closed.
TEST_F(SocketServerTest, AClientThatNeverReadsItsReplyIsClosedAfterTheWait) {
    server_ = MUST(start(socket_path()));
    const int client = connect_client(socket_path());
    ASSERT_GE(client, 0);
    send_all(client, json{{"type", "tovalo.next"}, {"bridgeSecret", secret()}}.dump() + "\n");
    // A command far larger than the socket's buffers makes the reply's write block.
    const std::string pad(900 * 1024, 'p');
    tovalo::testing::PendingTask<Result<json>> submitted(platform::async::Runtime::global(),
                                                         bridge_->submit_command("extract", json{{"pad", pad}}, 3s));
    EXPECT_TRUE(wait_for_log("Browser bridge IPC client did not read its reply within 0.3 seconds.", 10000ms)) << logs();
    const std::string received = read_to_end(client);
    ::close(client);
    EXPECT_LT(received.size(), pad.size()) << "the reply was cut off when the connection closed";
    EXPECT_TRUE(submitted.get().has_value());
}

// Out of descriptors, accept fails at once every time: the loop rests between
// tries and logs once per rest instead of spinning. The waiting client is
// served once descriptors are free again.
TEST_F(SocketServerTest, OutOfDescriptorsTheAcceptLoopRestsAndLogsOncePerRest) {
    server_ = MUST(start(socket_path(), ServerTimings{kFast.identity_check, 5s, 200ms}));
    const std::string status = json{{"type", "tovalo.status"}, {"bridgeSecret", secret()}}.dump() + "\n";
    // The client's own descriptor is made while there are still some.
    const int client = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(client, 0);
    rlimit saved{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
    rlimit low = saved;
    low.rlim_cur = 64;
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
    std::vector<int> fillers;
    for (int fd; (fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;) fillers.push_back(fd);
    const int exhausted = errno;
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, socket_path().c_str(), sizeof(addr.sun_path) - 1);
    const int connected = ::connect(client, reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
    const auto started = std::chrono::steady_clock::now();
    // The first failure, then a second of failing: a spinning loop fails
    // thousands of times in it, a resting one about five.
    const bool failed = wait_for_log("Browser bridge IPC accept failed: Too many open files", 10000ms);
    std::this_thread::sleep_for(1s);
    const std::string during = logs();
    const auto elapsed = std::chrono::steady_clock::now() - started;
    for (const int fd : fillers) ::close(fd);
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &saved), 0);
    EXPECT_EQ(exhausted, EMFILE);
    ASSERT_EQ(connected, 0);
    EXPECT_TRUE(failed);

    const std::size_t failures = count_of(during, "Browser bridge IPC accept failed: Too many open files");
    EXPECT_GE(failures, 1u) << during.substr(0, 2000);
    EXPECT_LE(failures, static_cast<std::size_t>(elapsed / 200ms) + 2) << during.substr(0, 2000);
    send_all(client, status);
    const std::string reply = read_to_end(client);
    ::close(client);
    ASSERT_FALSE(reply.empty()) << logs().substr(0, 2000);
    EXPECT_EQ(json::parse(reply)["ok"], true);
}

TEST_F(SocketServerTest, CommandsTravelToTheExtensionAndBack) {
    server_ = MUST(start(socket_path()));
    (void)secret();
    auto client = extension({"--script", R"({"extract":{"success":true,"markdown":"# Page"}})", "--double-result"});
    auto result = run(bridge_->submit_command("extract", json{{"url", "https://example.com"}}, 5s));
    ASSERT_TRUE(result) << result.error().to_string() << client.output();
    EXPECT_EQ(*result, json({{"success", true}, {"markdown", "# Page"}}));
    EXPECT_EQ(client.wait(5s), 0) << client.output();
    // The second result for one id finds nobody waiting.
    EXPECT_NE(client.output().find(R"("accepted":false)"), std::string::npos) << client.output();
}

TEST_F(SocketServerTest, ACommandNoPollReplyCouldCarryIsRefusedWhenItIsQueued) {
    server_ = MUST(start(socket_path()));
    (void)secret();
    auto client = extension({"--script", R"({"type":{"success":true}})"});
    // Refused at once, naming the limit, instead of being taken by a poll
    // whose reply Chrome would drop.
    const auto too_large = run(bridge_->submit_command("type", json{{"text", std::string(kMaxReplyBytes, 'x')}}, 5s));
    ASSERT_FALSE(too_large);
    const std::string text = too_large.error().to_string();
    EXPECT_TRUE(text.starts_with("External service error: Browser command 'type' is too large for Chrome native "
                                 "messaging: its message would be "))
        << text;
    EXPECT_TRUE(text.ends_with(" bytes, and the limit is 1048575 bytes.")) << text;
    EXPECT_EQ(run(bridge_->status())["pendingCommandCount"], 0);
    // One that fits travels as before (small: this server gives a reply 0.3 s to be read).
    auto fits = run(bridge_->submit_command("type", json{{"text", std::string(64 * 1024, 'x')}}, 5s));
    ASSERT_TRUE(fits) << fits.error().to_string() << client.output();
    EXPECT_EQ(*fits, json({{"success", true}}));
    EXPECT_EQ(client.wait(5s), 0) << client.output();
}

// The extension reloaded: the old poll's client went while its poll waited.
// That poll ends with its connection, so a command queued afterwards goes to
// the poll of the new client, not into a reply nobody reads.
TEST_F(SocketServerTest, APollWhoseClientWentTakesNoCommand) {
    bridge_ = command_queue::BrowserBridge::create(nullptr, 20s);
    server_ = MUST(start(socket_path(), ServerTimings{kFast.identity_check, 10s}));
    const std::string poll = json{{"type", "tovalo.next"}, {"bridgeSecret", secret()}, {"client", "old"}}.dump() + "\n";
    const int gone = connect_client(socket_path());
    ASSERT_GE(gone, 0);
    send_all(gone, poll);
    ASSERT_TRUE(tovalo::testing::eventually([&] { return !run(bridge_->status())["lastClientSeenAt"].is_null(); },
                                            10000ms));
    ::close(gone);
    const std::string dropped = "Browser bridge IPC client closed its connection before its reply";
    EXPECT_TRUE(wait_for_log(dropped, 10000ms)) << logs();

    tovalo::testing::PendingTask<Result<json>> submitted(platform::async::Runtime::global(),
                                                         bridge_->submit_command("extract", json{{"tab", 1}}, 30s));
    // Queued; a poll still waiting for the gone client would have taken it at once.
    ASSERT_TRUE(tovalo::testing::eventually(
        [&] {
            const auto status = run(bridge_->status());
            return status["inFlightCommandCount"] == 1 &&
                   (status["pendingCommandCount"] == 0 || logs().find(dropped) != std::string::npos);
        },
        10000ms));
    const int next = connect_client(socket_path());
    ASSERT_GE(next, 0);
    send_all(next, poll);
    const std::string reply = read_to_end(next);
    ::close(next);
    ASSERT_FALSE(reply.empty()) << logs();
    const json answer = json::parse(reply);
    ASSERT_TRUE(answer["command"].is_object()) << reply << logs();
    EXPECT_EQ(answer["command"]["action"], "extract");
    EXPECT_TRUE(run(bridge_->complete_command(answer["command"]["id"].get<std::string>(), json{{"done", true}})));
    const auto result = submitted.get();
    ASSERT_TRUE(result.has_value());
    ASSERT_TRUE(result->has_value()) << result->error().to_string();
    EXPECT_EQ(logs().find("Broken pipe"), std::string::npos) << logs();
}

// A poll took the command, and its client went before reading the reply:
// the reply's write fails, and the command goes to the next poll (woken
// while it waits) while its caller still waits.
TEST_F(SocketServerTest, ACommandWhoseReplyCouldNotBeWrittenGoesToTheNextPoll) {
    bridge_ = command_queue::BrowserBridge::create(nullptr, 20s);
    server_ = MUST(start(socket_path(), ServerTimings{kFast.identity_check, 10s}));
    const auto poll_as = [&](const std::string& client) {
        return json{{"type", "tovalo.next"}, {"bridgeSecret", secret()}, {"client", client}}.dump() + "\n";
    };
    const auto status = [&] { return run(bridge_->status()); };
    const int gone = connect_client(socket_path());
    ASSERT_GE(gone, 0);
    send_all(gone, poll_as("gone"));
    // The label is recorded as the poll starts to wait.
    ASSERT_TRUE(tovalo::testing::eventually([&] { return status()["lastClientLabel"] == "gone"; }, 10000ms));
    // Far larger than the socket's buffers: its write waits for a reader.
    const std::string pad(900 * 1024, 'p');
    tovalo::testing::PendingTask<Result<json>> submitted(platform::async::Runtime::global(),
                                                         bridge_->submit_command("extract", json{{"pad", pad}}, 30s));
    // Queued and taken off the queue again: only the gone client's poll can
    // have taken it.
    ASSERT_TRUE(tovalo::testing::eventually(
        [&] {
            const auto now = status();
            return now["inFlightCommandCount"] == 1 && now["pendingCommandCount"] == 0;
        },
        10000ms));
    const int next = connect_client(socket_path());
    ASSERT_GE(next, 0);
    send_all(next, poll_as("next"));
    ASSERT_TRUE(tovalo::testing::eventually([&] { return status()["lastClientLabel"] == "next"; }, 10000ms));
    ::close(gone);

    const std::string reply = read_to_end(next);
    ::close(next);
    ASSERT_FALSE(reply.empty()) << logs();
    const json answer = json::parse(reply);
    ASSERT_TRUE(answer["command"].is_object()) << reply.substr(0, 200) << logs();
    EXPECT_EQ(answer["command"]["arguments"]["pad"], pad);
    EXPECT_TRUE(run(bridge_->complete_command(answer["command"]["id"].get<std::string>(), json{{"done", true}})));
    const auto result = submitted.get();
    ASSERT_TRUE(result.has_value());
    ASSERT_TRUE(result->has_value()) << result->error().to_string();
}

// The reply was written whole into the client's socket, and the client
// closed without reading it (the host program does so when Chrome has gone):
// the command goes to the next poll.
TEST_F(SocketServerTest, ACommandWhoseReplyWasLeftUnreadGoesToTheNextPoll) {
    bridge_ = command_queue::BrowserBridge::create(nullptr, 20s);
    server_ = MUST(start(socket_path(), ServerTimings{kFast.identity_check, 10s}));
    const auto poll_as = [&](const std::string& client) {
        return json{{"type", "tovalo.next"}, {"bridgeSecret", secret()}, {"client", client}}.dump() + "\n";
    };
    const int gone = connect_client(socket_path());
    ASSERT_GE(gone, 0);
    send_all(gone, poll_as("gone"));
    ASSERT_TRUE(tovalo::testing::eventually([&] { return run(bridge_->status())["lastClientLabel"] == "gone"; },
                                            10000ms));
    tovalo::testing::PendingTask<Result<json>> submitted(platform::async::Runtime::global(),
                                                         bridge_->submit_command("extract", json{{"tab", 1}}, 30s));
    pollfd arrived{gone, POLLIN, 0};
    ASSERT_EQ(::poll(&arrived, 1, 10000), 1) << logs();
    ::close(gone);

    const int next = connect_client(socket_path());
    ASSERT_GE(next, 0);
    send_all(next, poll_as("next"));
    const std::string reply = read_to_end(next);
    ::close(next);
    ASSERT_FALSE(reply.empty()) << logs();
    const json answer = json::parse(reply);
    ASSERT_TRUE(answer["command"].is_object()) << reply << logs();
    EXPECT_EQ(answer["command"]["action"], "extract");
    EXPECT_TRUE(run(bridge_->complete_command(answer["command"]["id"].get<std::string>(), json{{"done", true}})));
    const auto result = submitted.get();
    ASSERT_TRUE(result.has_value());
    ASSERT_TRUE(result->has_value()) << result->error().to_string();
    EXPECT_NE(logs().find("closed its connection before it took its reply"), std::string::npos) << logs();
}

// Every reply carries the poll's "requestId": a command is measured with the
// longest one a poll may carry, and a poll with a longer one is refused.
TEST_F(SocketServerTest, CommandsAreMeasuredWithTheLongestRequestIdAPollMayCarry) {
    server_ = MUST(start(socket_path(), ServerTimings{kFast.identity_check, 10s}));
    const auto poll_with = [&](const std::string& request_id) {
        return json{{"type", "tovalo.next"}, {"bridgeSecret", secret()}, {"requestId", request_id}}.dump() + "\n";
    };
    // Escapes count: a control character takes six bytes of the reply.
    for (const std::string& refused : {std::string(command_queue::kMaxPollRequestIdBytes + 1, 'r'), std::string(43, '\x01')}) {
        SCOPED_TRACE(refused.size());
        const auto reply = raw_exchange(socket_path(), poll_with(refused), false);
        ASSERT_TRUE(reply);
        EXPECT_EQ(json::parse(*reply),
                  (json{{"type", "tovalo.error"}, {"error", "Browser bridge poll requestId is longer than 256 bytes."}}));
    }

    const command_queue::BrowserBridgeCommand sample{std::string(36, 'i'), "type", json{{"text", ""}},
                                                     std::chrono::duration_cast<std::chrono::milliseconds>(
                                                         std::chrono::system_clock::now().time_since_epoch())
                                                         .count()};
    const std::size_t overhead = command_queue::longest_poll_reply_bytes(sample);
    const auto with_text = [&](std::size_t bytes) {
        return bridge_->submit_command("type", json{{"text", std::string(bytes, 'x')}}, 15s);
    };
    // One byte over: refused at once, though its reply without an id would fit.
    const auto over = run(with_text(kMaxReplyBytes - overhead + 1));
    ASSERT_FALSE(over);
    EXPECT_EQ(over.error().to_string(),
              "External service error: Browser command 'type' is too large for Chrome native messaging: its message "
              "would be 1048576 bytes, and the limit is 1048575 bytes.");
    EXPECT_EQ(run(bridge_->status())["pendingCommandCount"], 0);

    // At the limit: a poll with the longest id gets it whole.
    tovalo::testing::PendingTask<Result<json>> at_limit(platform::async::Runtime::global(),
                                                        with_text(kMaxReplyBytes - overhead));
    const std::string longest(command_queue::kMaxPollRequestIdBytes, 'r');
    const auto reply = raw_exchange(socket_path(), poll_with(longest), false);
    ASSERT_TRUE(reply) << logs();
    EXPECT_EQ(reply->size(), kMaxReplyBytes + 1);
    const json answer = json::parse(*reply);
    EXPECT_EQ(answer["requestId"], longest);
    ASSERT_TRUE(answer["command"].is_object()) << logs();
    EXPECT_TRUE(run(bridge_->complete_command(answer["command"]["id"].get<std::string>(), json{{"done", true}})));
    const auto result = at_limit.get();
    ASSERT_TRUE(result.has_value());
    EXPECT_TRUE(result->has_value()) << result->error().to_string();
}

TEST_F(SocketServerTest, StoppingDuringALongPollClosesIt) {
    bridge_ = command_queue::BrowserBridge::create(nullptr, 20s);
    server_ = MUST(start(socket_path()));
    (void)secret();
    auto client = extension({"--polls", "1"});
    ASSERT_TRUE(tovalo::testing::eventually([&] {
        auto status = run(bridge_->status());
        return !status["lastClientSeenAt"].is_null();
    }, 10000ms));
    ASSERT_TRUE(run(server_->stop()));
    server_.reset();
    // A poll left to its 20 s would end with an empty reply, not "closed".
    EXPECT_NE(client.wait(30s), -1);
    EXPECT_NE(client.output().find("closed"), std::string::npos) << client.output();
    EXPECT_EQ(client.output().find("reply"), std::string::npos) << client.output();
    run(bridge_->shutdown());
}

} // namespace
} // namespace tovalo::services::browser::socket_server
