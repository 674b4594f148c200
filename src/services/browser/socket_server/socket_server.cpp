#include "services/browser/socket_server/socket_server.hpp"

#include "platform/async/channel.hpp"
#include "platform/async/runtime.hpp"
#include "platform/log/log.hpp"
#include "services/browser/bridge/native_host.hpp"
#include "services/browser/bridge/paths.hpp"
#include "services/browser/command_queue/bridge.hpp"
#include "services/browser/socket_owner/socket_owner.hpp"
#include "services/browser/socket_server/connection.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include <exception>
#include <vector>

namespace tovalo::services::browser::socket_server {

namespace asio = boost::asio;
namespace async = platform::async;
using Acceptor = asio::local::stream_protocol::acceptor;
using socket_owner::SocketFileState;

namespace {
constexpr std::string_view kSocketServerLogTarget = "app::services::browser::socket_server";
} // namespace

struct BrowserBridgeServer::Shared {
    Shared(asio::any_io_executor e, asio::strand<asio::any_io_executor> s) : executor(std::move(e)), strand(std::move(s)) {}
    asio::any_io_executor executor;
    asio::strand<asio::any_io_executor> strand;
    std::filesystem::path path;
    socket_owner::SocketIdentity identity;
    std::shared_ptr<command_queue::BrowserBridge> bridge;
    std::function<void()> rebound;
    ServerTimings timings;
    std::shared_ptr<std::atomic<bool>> stopping = std::make_shared<std::atomic<bool>>(false);
    // Touched on the strand only.
    std::shared_ptr<Acceptor> acceptor;
    std::vector<std::weak_ptr<UnixSocket>> connections;
    // Closed when the accept task has ended.
    std::optional<async::OneshotReceiver<bool>> accept_ended;
    bool stop_started = false; // guarded by the strand too
#ifdef TOVALO_TEST_SEAMS
    std::atomic<std::uint64_t> identity_checks{0};
#endif
};

namespace {

using Shared = BrowserBridgeServer::Shared;

Result<std::shared_ptr<Acceptor>> bind_browser_bridge_socket(const asio::strand<asio::any_io_executor>& strand,
                                                             const std::filesystem::path& path,
                                                             const socket_owner::SocketIdentity& identity) {
    TRY(socket_owner::remove_socket_file(path));
    auto failed = [&](const std::string& why) {
        return AppError::network_error(fmt::format("Failed to start browser bridge socket '{}': {}", path.string(), why));
    };
    try {
        auto acceptor = std::make_shared<Acceptor>(strand);
        const asio::local::stream_protocol::endpoint endpoint(path.string());
        boost::system::error_code ec;
        acceptor->open(endpoint.protocol(), ec);
        if (!ec) acceptor->bind(endpoint, ec);
        if (!ec) acceptor->listen(asio::socket_base::max_listen_connections, ec);
        if (ec) return Err(failed(ec.message()));
        socket_owner::restrict_socket_permissions(path);
        identity.record(path);
        return acceptor;
    } catch (const std::exception& e) {
        // A path too long for a Unix socket address is refused when the address is formed.
        return Err(failed(e.what()));
    }
}

void close_quietly(const std::shared_ptr<Acceptor>& acceptor) {
    boost::system::error_code ignored;
    if (acceptor) acceptor->close(ignored);
}

void report_connection_end(std::exception_ptr e) {
    if (!e) return;
    try {
        std::rethrow_exception(e);
    } catch (const std::exception& ex) {
        LOG_WARN(kSocketServerLogTarget, "Browser bridge IPC task failed: {}", ex.what());
    } catch (...) {
        LOG_WARN(kSocketServerLogTarget, "Browser bridge IPC task failed: unknown exception");
    }
}

// Runs on the strand until the server stops; the sender closes when it ends.
async::Task<void> accept_loop(std::shared_ptr<Shared> s, async::OneshotSender<bool> ended) {
    (void)ended;
    while (!s->stopping->load()) {
        auto acceptor = s->acceptor;
        auto [ec, peer] =
            co_await acceptor->async_accept(asio::make_strand(s->executor), asio::as_tuple(asio::use_awaitable));
        if (s->stopping->load()) break;
        // A re-bind closed the old listener: go on with the new one.
        if (ec == asio::error::operation_aborted) continue;
        if (ec == asio::error::no_descriptors || ec == boost::system::errc::too_many_files_open_in_system) {
            // The pending connection stays queued; it is taken once descriptors are free again.
            LOG_WARN(kSocketServerLogTarget, "Browser bridge IPC accept failed: {}; accepting again in {} ms",
                     ec.message(), std::chrono::duration_cast<std::chrono::milliseconds>(s->timings.accept_pause).count());
            co_await async::sleep(s->timings.accept_pause);
            continue;
        }
        if (ec) {
            LOG_WARN(kSocketServerLogTarget, "Browser bridge IPC accept failed: {}", ec.message());
            continue;
        }
        auto socket = std::make_shared<UnixSocket>(std::move(peer));
        std::erase_if(s->connections, [](const std::weak_ptr<UnixSocket>& c) { return c.expired(); });
        s->connections.push_back(socket);
        auto executor = socket->get_executor();
        asio::co_spawn(executor, handle_ipc_connection(socket, s->bridge, s->timings.request_wait, s->stopping),
                       report_connection_end);
    }
}

// Runs on the strand: re-binds a deleted socket; a replaced one is left alone.
async::Task<void> identity_loop(std::shared_ptr<Shared> s) {
    for (;;) {
        if (s->stopping->load()) co_return;
        if (s->identity.state(s->path) == SocketFileState::Missing) {
            auto rebound = bind_browser_bridge_socket(s->strand, s->path, s->identity);
            if (!rebound) {
                LOG_WARN(kSocketServerLogTarget, "Browser bridge socket rebind failed: {}", rebound.error().to_string());
            } else {
                auto old = std::exchange(s->acceptor, std::move(*rebound));
                close_quietly(old);
                LOG_WARN(kSocketServerLogTarget, "Browser bridge socket was deleted; bound it again");
                if (s->rebound) s->rebound();
            }
        }
#ifdef TOVALO_TEST_SEAMS
        s->identity_checks.fetch_add(1);
#endif
        co_await async::sleep(s->timings.identity_check);
    }
}

// On the strand: marks the stop and closes the listener and every connection.
async::Task<bool> begin_stop(std::shared_ptr<Shared> s) {
    if (s->stop_started) co_return false;
    s->stop_started = true;
    s->stopping->store(true);
    // The accept loop may be waiting on the listener: closing it wakes the loop.
    close_quietly(s->acceptor);
    for (auto& weak : s->connections) {
        if (auto socket = weak.lock()) {
            asio::post(socket->get_executor(), [socket] {
                boost::system::error_code ignored;
                socket->close(ignored);
            });
        }
    }
    s->connections.clear();
    co_return true;
}

} // namespace

BrowserBridgeServer::BrowserBridgeServer(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {}
BrowserBridgeServer::~BrowserBridgeServer() = default;

const std::filesystem::path& BrowserBridgeServer::socket_path() const { return shared_->path; }

void BrowserBridgeServer::refuse_replies() { shared_->stopping->store(true); }

#ifdef TOVALO_TEST_SEAMS
std::uint64_t BrowserBridgeServer::identity_checks_for_tests() const { return shared_->identity_checks.load(); }
#endif

async::Task<Result<void>> BrowserBridgeServer::stop() {
    auto s = shared_;
    const bool first = co_await asio::co_spawn(s->strand, begin_stop(s), asio::use_awaitable);
    if (!first) co_return Result<void>{};
    if (s->accept_ended) (void)co_await s->accept_ended->receive();
    if (s->identity.state(s->path) != SocketFileState::Owned) co_return Result<void>{};
    co_return socket_owner::remove_socket_file(s->path);
}

async::Task<Result<std::shared_ptr<BrowserBridgeServer>>> start_browser_bridge_server_at(
    std::filesystem::path path, std::shared_ptr<command_queue::BrowserBridge> bridge, std::function<void()> rebound,
    ServerTimings timings) {
    auto executor = co_await asio::this_coro::executor;
    auto s = std::make_shared<Shared>(executor, asio::make_strand(executor));
    s->path = std::move(path);
    s->bridge = std::move(bridge);
    s->rebound = std::move(rebound);
    s->timings = timings;
    auto acceptor = bind_browser_bridge_socket(s->strand, s->path, s->identity);
    if (!acceptor) co_return Err(std::move(acceptor).error());
    s->acceptor = std::move(*acceptor);
    auto [ended, accept_ended] = async::oneshot<bool>();
    s->accept_ended.emplace(std::move(accept_ended));
    asio::co_spawn(s->strand, accept_loop(s, std::move(ended)), report_connection_end);
    asio::co_spawn(s->strand, identity_loop(s), report_connection_end);
    co_return std::make_shared<BrowserBridgeServer>(s);
}

async::Task<Result<std::shared_ptr<BrowserBridgeServer>>> start_browser_bridge_server(
    std::shared_ptr<command_queue::BrowserBridge> bridge, ServerTimings timings) {
    auto path = bridge::browser_bridge_socket_path();
    if (!path) co_return Err(std::move(path).error());
    auto server = co_await start_browser_bridge_server_at(std::move(*path), std::move(bridge),
                                                          &bridge::reinstall_native_host, timings);
    co_return server;
}

} // namespace tovalo::services::browser::socket_server
