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
#include "support/hang_guard.hpp"
#include "support/joined_thread.hpp"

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

// The next line of a connection (its line feed left out), or nothing when
// the peer closed first or 20 s passed; bytes after it stay in `buffered`.
std::optional<std::string> next_line(int fd, std::string& buffered) {
    timeval limit{20, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof(limit));
    char buffer[65536];
    for (;;) {
        if (const auto at = buffered.find('\n'); at != std::string::npos) {
            std::string line = buffered.substr(0, at);
            buffered.erase(0, at + 1);
            return line;
        }
        const ssize_t n = ::read(fd, buffer, sizeof(buffer));
        if (n <= 0) return std::nullopt;
        buffered.append(buffer, static_cast<std::size_t>(n));
    }
}

std::string handover_line(std::string_view type, const std::string& id) {
    return json{{"id", id}, {"type", type}}.dump() + "\n";
}

// The id a line offers, or empty when it is no offer.
std::string offered_id(const std::string& line) {
    const json value = json::parse(line, nullptr, false);
    if (!value.is_object() || value.value("type", "") != "tovalo.offer") return {};
    return value.value("id", "");
}

// A poll's reply as the host program gets it: an offered command is taken,
// and its delivery said. Empty when the bridge closed without a reply.
std::string take_reply(int fd) {
    std::string buffered;
    auto line = next_line(fd, buffered);
    if (!line) return {};
    const std::string offered = offered_id(*line);
    if (offered.empty()) return *line;
    send_all(fd, handover_line("tovalo.take", offered));
    line = next_line(fd, buffered);
    if (!line) return {};
    send_all(fd, handover_line("tovalo.delivered", offered));
    return *line;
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
    bool wait_for_log(std::string_view text, std::chrono::milliseconds limit = tovalo::testing::kHangGuard) {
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
        EXPECT_EQ(client.wait(tovalo::testing::kHangGuard), 0) << client.output();
        EXPECT_EQ(client.output().find("reply"), std::string::npos) << client.output();
        EXPECT_TRUE(wait_for_log(c.logged)) << logs();
    }
    // A blank line is not JSON either.
    EXPECT_EQ(raw_exchange(socket_path(), " \r\n", false), std::nullopt);
    EXPECT_TRUE(wait_for_log("Invalid browser bridge IPC JSON: EOF while parsing a value")) << logs();

    auto wrong = extension({"--mode", "wrong-secret"});
    EXPECT_EQ(wrong.wait(tovalo::testing::kHangGuard), 0);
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
    EXPECT_EQ(client.wait(tovalo::testing::kHangGuard), 0) << client.output();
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
        tovalo::testing::JoinedThread reader(
            [&] {
                boost::system::error_code ec;
                std::array<char, 65536> buffer{};
                for (;;) {
                    const std::size_t n = theirs.read_some(boost::asio::buffer(buffer), ec);
                    if (ec) break;
                    received.append(buffer.data(), n);
                }
            },
            [&] { ours->close(); });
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
    ASSERT_TRUE(tovalo::testing::eventually([&] { return !run(bridge->status())["lastClientSeenAt"].is_null(); }));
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
    const std::string reply = take_reply(theirs.native_handle());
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
    const bool failed = wait_for_log("Browser bridge IPC accept failed: Too many open files");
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
    // A command taken is never sent again: its reply gets the program's wait.
    server_ = MUST(start(socket_path(), ServerTimings{kFast.identity_check, 10s}));
    (void)secret();
    auto client = extension({"--script", R"({"extract":{"success":true,"markdown":"# Page"}})", "--double-result"});
    auto result = run(bridge_->submit_command("extract", json{{"url", "https://example.com"}}, 5s));
    ASSERT_TRUE(result) << result.error().to_string() << client.output();
    EXPECT_EQ(*result, json({{"success", true}, {"markdown", "# Page"}}));
    EXPECT_EQ(client.wait(tovalo::testing::kHangGuard), 0) << client.output();
    // The second result for one id finds nobody waiting.
    EXPECT_NE(client.output().find(R"("accepted":false)"), std::string::npos) << client.output();
}

TEST_F(SocketServerTest, ACommandNoPollReplyCouldCarryIsRefusedWhenItIsQueued) {
    server_ = MUST(start(socket_path(), ServerTimings{kFast.identity_check, 10s}));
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
    // One that fits travels as before.
    auto fits = run(bridge_->submit_command("type", json{{"text", std::string(64 * 1024, 'x')}}, 5s));
    ASSERT_TRUE(fits) << fits.error().to_string() << client.output();
    EXPECT_EQ(*fits, json({{"success", true}}));
    EXPECT_EQ(client.wait(tovalo::testing::kHangGuard), 0) << client.output();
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
    ASSERT_TRUE(tovalo::testing::eventually([&] { return !run(bridge_->status())["lastClientSeenAt"].is_null(); }));
    ::close(gone);
    const std::string dropped = "Browser bridge IPC client closed its connection before its reply";
    EXPECT_TRUE(wait_for_log(dropped)) << logs();

    tovalo::testing::PendingTask<Result<json>> submitted(platform::async::Runtime::global(),
                                                         bridge_->submit_command("extract", json{{"tab", 1}}, 30s));
    // Queued; a poll still waiting for the gone client would have taken it at once.
    ASSERT_TRUE(tovalo::testing::eventually(
        [&] {
            const auto status = run(bridge_->status());
            return status["inFlightCommandCount"] == 1 &&
                   (status["pendingCommandCount"] == 0 || logs().find(dropped) != std::string::npos);
        }));
    const int next = connect_client(socket_path());
    ASSERT_GE(next, 0);
    send_all(next, poll);
    const std::string reply = take_reply(next);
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

// A poll took the command and offered it, and its client did not take it:
// it went, answered with something else, or stayed silent past the wait (a
// host program stopped for a while). The command goes to the next poll, and a
// client that reads its offer late finds the poll answered without it. A
// take that comes after the caller's own wait ended, within the wait for the
// take, finds the poll answered without the command too, and nothing queues
// it again: the caller was told that it did not complete.
TEST_F(SocketServerTest, ACommandNoClientTookGoesToTheNextPoll) {
    enum class Then { Close, TakeAnother, ReadLate, TakeAfterTheCallersWait };
    struct Case {
        std::string label;
        Then then;
        std::string logged;
    };
    const std::vector<Case> cases = {
        {"closed after the offer", Then::Close, "did not take command '{}' (Network error: Browser bridge IPC client closed its connection.)"},
        {"took another command", Then::TakeAnother, "did not take command '{}' (it answered with something else)"},
        {"read the offer after the wait", Then::ReadLate, "did not take command '{}' (within 4 seconds)"},
        {"took it after its caller's wait", Then::TakeAfterTheCallersWait,
         "took command '{}' after its caller stopped waiting; it is answered without the command."},
    };
    bridge_ = command_queue::BrowserBridge::create(nullptr, 20s);
    server_ = MUST(start(socket_path(), ServerTimings{kFast.identity_check, 4s}));
    const auto poll_as = [&](const std::string& client) {
        return json{{"type", "tovalo.next"}, {"bridgeSecret", secret()}, {"client", client}, {"requestId", client}}.dump() +
               "\n";
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        (void)platform::log::capture_drain();
        const int first = connect_client(socket_path());
        ASSERT_GE(first, 0);
        send_all(first, poll_as("first"));
        ASSERT_TRUE(tovalo::testing::eventually([&] { return run(bridge_->status())["lastClientLabel"] == "first"; }));
        // Shorter than the wait for the take: the caller's wait ends first.
        const auto caller_wait = c.then == Then::TakeAfterTheCallersWait ? 1s : 30s;
        tovalo::testing::PendingTask<Result<json>> submitted(platform::async::Runtime::global(),
                                                             bridge_->submit_command("extract", json{{"tab", 1}}, caller_wait));
        std::string buffered;
        std::string offered;
        if (c.then == Then::ReadLate) {
            ASSERT_TRUE(wait_for_log("it goes to the next poll.")) << logs();
        } else {
            const auto offer = next_line(first, buffered);
            ASSERT_TRUE(offer) << logs();
            offered = offered_id(*offer);
            ASSERT_FALSE(offered.empty()) << *offer;
        }
        if (c.then == Then::Close) ::close(first);
        if (c.then == Then::TakeAnother) send_all(first, handover_line("tovalo.take", std::string(36, '0')));
        if (c.then == Then::ReadLate) {
            const auto offer = next_line(first, buffered);
            ASSERT_TRUE(offer) << logs();
            offered = offered_id(*offer);
            send_all(first, handover_line("tovalo.take", offered));
            const auto answer = next_line(first, buffered);
            ASSERT_TRUE(answer) << logs();
            EXPECT_EQ(json::parse(*answer), (json{{"type", "tovalo.command"}, {"command", nullptr}, {"requestId", "first"}}));
        }
        if (c.then == Then::TakeAnother) {
            EXPECT_TRUE(wait_for_log("it goes to the next poll.")) << logs();
            // Nothing follows an offer not taken but the poll's answer without it.
            const auto answer = next_line(first, buffered);
            ASSERT_TRUE(answer) << logs();
            EXPECT_TRUE(json::parse(*answer)["command"].is_null()) << *answer;
        }
        if (c.then == Then::TakeAfterTheCallersWait) {
            const auto result = submitted.get();
            ASSERT_TRUE(result.has_value());
            ASSERT_FALSE(result->has_value());
            EXPECT_TRUE(result->error().to_string().starts_with(fmt::format(
                "External service error: Browser extension did not complete command '{}' within 1 seconds. Install "
                "the Tovalo Chrome extension, keep Chrome open, and try again.",
                offered)))
                << result->error().to_string();
            send_all(first, handover_line("tovalo.take", offered));
            const auto answer = next_line(first, buffered);
            ASSERT_TRUE(answer) << logs();
            EXPECT_EQ(json::parse(*answer), (json{{"type", "tovalo.command"}, {"command", nullptr}, {"requestId", "first"}}));
            // Nothing but that answer: the command never reaches the client.
            EXPECT_EQ(read_to_end(first), "");
        }
        if (c.then == Then::Close) EXPECT_TRUE(wait_for_log("it goes to the next poll.")) << logs();
        else ::close(first);
        EXPECT_TRUE(wait_for_log(fmt::format(fmt::runtime(c.logged), offered))) << logs();
        if (c.then == Then::TakeAfterTheCallersWait) {
            EXPECT_EQ(run(bridge_->status())["pendingCommandCount"], 0);
            EXPECT_EQ(run(bridge_->status())["inFlightCommandCount"], 0);
            continue;
        }

        const int next = connect_client(socket_path());
        ASSERT_GE(next, 0);
        send_all(next, poll_as("next"));
        const std::string reply = take_reply(next);
        ::close(next);
        ASSERT_FALSE(reply.empty()) << logs();
        const json answer = json::parse(reply);
        ASSERT_TRUE(answer["command"].is_object()) << reply << logs();
        EXPECT_EQ(answer["command"]["id"], offered);
        EXPECT_TRUE(run(bridge_->complete_command(offered, json{{"done", true}})));
        const auto result = submitted.get();
        ASSERT_TRUE(result.has_value());
        ASSERT_TRUE(result->has_value()) << result->error().to_string();
        EXPECT_EQ(run(bridge_->status())["pendingCommandCount"], 0);
    }
}

// A command its client took is the client's once its reply is in the
// client's socket whole: when the client goes without saying that Chrome has
// it (it never read the reply, or read it and ended) it may already be in
// Chrome, and it is not sent again; its caller's wait runs out instead, with
// the text that says the command may have run.
TEST_F(SocketServerTest, ACommandTakenIsNotSentAgainWhenItsClientGoesWithoutSayingChromeHasIt) {
    struct Case {
        std::string label;
        bool reads_reply;
        std::string logged;
    };
    const std::vector<Case> cases = {
        {"never read the reply", false, "and did not say within 2 seconds that Chrome has it; it is not sent again."},
        {"read it and closed", true,
         "and ended without saying that Chrome has it (Network error: Browser bridge IPC client closed its "
         "connection.); it is not sent again."},
    };
    // The poll outlasts any delay before its command is queued.
    bridge_ = command_queue::BrowserBridge::create(nullptr, 20s);
    server_ = MUST(start(socket_path(), ServerTimings{kFast.identity_check, 2s}));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        (void)platform::log::capture_drain();
        const int client = connect_client(socket_path());
        ASSERT_GE(client, 0);
        send_all(client, json{{"type", "tovalo.next"}, {"bridgeSecret", secret()}}.dump() + "\n");
        tovalo::testing::PendingTask<Result<json>> submitted(platform::async::Runtime::global(),
                                                             bridge_->submit_command("extract", json{{"tab", 1}}, 4s));
        std::string buffered;
        const auto offer = next_line(client, buffered);
        ASSERT_TRUE(offer) << logs();
        const std::string id = offered_id(*offer);
        ASSERT_FALSE(id.empty()) << *offer;
        send_all(client, handover_line("tovalo.take", id));
        if (c.reads_reply) {
            const auto reply = next_line(client, buffered);
            ASSERT_TRUE(reply) << logs();
            EXPECT_EQ(json::parse(*reply)["command"]["id"], id);
            ::close(client);
        }
        EXPECT_TRUE(wait_for_log(fmt::format("took command '{}' {}", id, c.logged))) << logs();
        if (!c.reads_reply) {
            // The whole reply waited in the client's socket: a client stopped
            // for a while still reads it and passes it on.
            const std::string received = read_to_end(client);
            ::close(client);
            EXPECT_NE(received.find(id), std::string::npos) << received;
        }
        EXPECT_EQ(run(bridge_->status())["pendingCommandCount"], 0);
        const auto result = submitted.get();
        ASSERT_TRUE(result.has_value());
        ASSERT_FALSE(result->has_value());
        EXPECT_TRUE(result->error().to_string().starts_with(fmt::format(
            "External service error: Browser extension took command '{}' but its result did not come back within 4 "
            "seconds; the command may have run. Check the browser before trying again.",
            id)))
            << result->error().to_string();
        EXPECT_EQ(run(bridge_->status())["pendingCommandCount"], 0);
    }
}

// A command taken whose reply never reached its client whole cannot be in
// Chrome: its write failed (the client went while it was written, or did not
// read it within the wait), or the client's end went with the reply unread in
// it. It goes back to the head of the queue, and the next poll gets it.
TEST_F(SocketServerTest, ACommandTakenWhoseReplyNeverReachedItsClientWholeGoesToTheNextPoll) {
    enum class Then { CloseAtOnce, NeverRead, CloseUnread };
    struct Case {
        std::string label;
        Then then;
        std::string why; // the start of the reason logged
    };
    const std::vector<Case> cases = {
        {"closed while its reply was written", Then::CloseAtOnce,
         "(Network error: Failed to write browser bridge IPC response: "},
        {"did not read its reply within the wait", Then::NeverRead, "(it did not read it within 2 seconds)"},
        {"closed with its reply unread", Then::CloseUnread, "(its connection was reset with the reply unread)"},
    };
    bridge_ = command_queue::BrowserBridge::create(nullptr, 20s);
    server_ = MUST(start(socket_path(), ServerTimings{kFast.identity_check, 2s}));
    const std::string poll = json{{"type", "tovalo.next"}, {"bridgeSecret", secret()}}.dump() + "\n";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        (void)platform::log::capture_drain();
        const int client = connect_client(socket_path());
        ASSERT_GE(client, 0);
        send_all(client, poll);
        // Far larger than the socket's buffers: its write waits for a reader.
        const std::string pad(c.then == Then::CloseUnread ? 16 : 900 * 1024, 'p');
        tovalo::testing::PendingTask<Result<json>> submitted(platform::async::Runtime::global(),
                                                             bridge_->submit_command("extract", json{{"pad", pad}}, 60s));
        std::string buffered;
        const auto offer = next_line(client, buffered);
        ASSERT_TRUE(offer) << logs();
        const std::string id = offered_id(*offer);
        ASSERT_FALSE(id.empty()) << *offer;
        send_all(client, handover_line("tovalo.take", id));
        if (c.then == Then::CloseUnread) {
            pollfd readable{client, POLLIN, 0};
            ASSERT_EQ(::poll(&readable, 1, 20000), 1) << logs();
        }
        if (c.then != Then::NeverRead) ::close(client);
        ASSERT_TRUE(wait_for_log(fmt::format("took command '{}' and did not get its reply whole {}", id, c.why)))
            << logs();
        EXPECT_NE(logs().find("it goes to the next poll."), std::string::npos) << logs();
        if (c.then == Then::NeverRead) {
            EXPECT_LT(read_to_end(client).size(), pad.size()) << "the reply was cut off when the connection closed";
            ::close(client);
        }

        const int next = connect_client(socket_path());
        ASSERT_GE(next, 0);
        send_all(next, poll);
        const std::string reply = take_reply(next);
        ::close(next);
        ASSERT_FALSE(reply.empty()) << logs();
        const json answer = json::parse(reply);
        ASSERT_TRUE(answer["command"].is_object()) << logs();
        EXPECT_EQ(answer["command"]["id"], id);
        EXPECT_TRUE(run(bridge_->complete_command(id, json{{"done", true}})));
        const auto result = submitted.get();
        ASSERT_TRUE(result.has_value());
        ASSERT_TRUE(result->has_value()) << result->error().to_string();
        EXPECT_EQ(**result, (json{{"done", true}}));
        EXPECT_EQ(run(bridge_->status())["pendingCommandCount"], 0);
    }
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
    const int client = connect_client(socket_path());
    ASSERT_GE(client, 0);
    send_all(client, poll_with(longest));
    const std::string reply = take_reply(client);
    ::close(client);
    ASSERT_FALSE(reply.empty()) << logs();
    EXPECT_EQ(reply.size(), kMaxReplyBytes);
    const json answer = json::parse(reply);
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
    }));
    ASSERT_TRUE(run(server_->stop()));
    server_.reset();
    // A poll left to its 20 s would end with an empty reply, not "closed".
    EXPECT_NE(client.wait(tovalo::testing::kHangGuard), -1);
    EXPECT_NE(client.output().find("closed"), std::string::npos) << client.output();
    EXPECT_EQ(client.output().find("reply"), std::string::npos) << client.output();
    run(bridge_->shutdown());
}

} // namespace
} // namespace tovalo::services::browser::socket_server
