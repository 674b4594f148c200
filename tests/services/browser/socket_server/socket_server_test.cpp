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
#include "support/async_runtime.hpp"

#include <boost/asio/local/connect_pair.hpp>
#include <nlohmann/json.hpp>

#include <atomic>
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
    timeval limit{60, 0};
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

class SocketServerTest : public tovalo::testing::BridgeEnvTest {
protected:
    void SetUp() override {
        std::filesystem::create_directories(bridge_dir());
        (void)platform::log::capture_take();
        platform::log::capture_start();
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
    bool wait_for_log(std::string_view text, std::chrono::milliseconds limit = 3000ms) {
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
    std::this_thread::sleep_for(4 * kFast.identity_check);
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
    // Reading and parsing 64 MiB takes seconds in a debug build.
    server_ = MUST(start(socket_path(), ServerTimings{kFast.identity_check, 60s}));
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
    (void)platform::log::capture_take();
    platform::log::capture_start();
    auto client = extension({"--mode", "huge"});
    EXPECT_EQ(client.wait(60s), 0) << client.output();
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

TEST_F(SocketServerTest, StoppingDuringALongPollClosesIt) {
    bridge_ = command_queue::BrowserBridge::create(nullptr, 20s);
    server_ = MUST(start(socket_path()));
    (void)secret();
    auto client = extension({"--polls", "1"});
    ASSERT_TRUE(tovalo::testing::eventually([&] {
        auto status = run(bridge_->status());
        return !status["lastClientSeenAt"].is_null();
    }, 10000ms));
    const auto stopping = std::chrono::steady_clock::now();
    ASSERT_TRUE(run(server_->stop()));
    server_.reset();
    EXPECT_NE(client.wait(3s), -1);
    EXPECT_LT(std::chrono::steady_clock::now() - stopping, 3s);
    EXPECT_NE(client.output().find("closed"), std::string::npos) << client.output();
    EXPECT_EQ(client.output().find("reply"), std::string::npos) << client.output();
    run(bridge_->shutdown());
}

} // namespace
} // namespace tovalo::services::browser::socket_server
