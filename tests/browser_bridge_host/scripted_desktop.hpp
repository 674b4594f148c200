// A scripted desktop side of the bridge socket for the host program's tests:
// a Unix socket at the bridge's path, served by one thread, one connection
// at a time. Every connection's request line is read first and kept; then the
// connection gets the next step of the script (the last step repeats).
#pragma once

#include <atomic>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace tovalo::testing {

class ScriptedDesktop {
public:
    enum class Act {
        Reply,  // write the bytes, then wait until the host closes
        ReplyThenEnd, // write the bytes and end the stream, then wait until the host closes
        Close,  // close without a byte
        Silent, // send nothing; wait until the host closes
    };
    struct Step {
        Act act = Act::Reply;
        std::string bytes;
    };
    struct Connection {
        std::string request;     // what came before the first line feed (included), or before the end
        bool closed_by_host = false; // the host closed its end after the step
    };

    ScriptedDesktop(const std::filesystem::path& socket, std::vector<Step> steps) : steps_(std::move(steps)) {
        std::filesystem::create_directories(socket.parent_path());
        listener_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::strncpy(addr.sun_path, socket.c_str(), sizeof(addr.sun_path) - 1);
        bound_ = ::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 && ::listen(listener_, 8) == 0;
        if (bound_) thread_ = std::thread([this] { serve(); });
    }
    ~ScriptedDesktop() {
        stop_ = true;
        if (thread_.joinable()) thread_.join();
        ::close(listener_);
    }
    ScriptedDesktop(const ScriptedDesktop&) = delete;
    ScriptedDesktop& operator=(const ScriptedDesktop&) = delete;

    bool bound() const { return bound_; }
    std::vector<Connection> connections() const {
        std::lock_guard lock(mutex_);
        return connections_;
    }

private:
    // Ready to read, or false once the desktop stops.
    bool wait_readable(int fd) const {
        while (!stop_) {
            pollfd p{fd, POLLIN, 0};
            const int n = ::poll(&p, 1, 20);
            if (n > 0) return true;
            if (n < 0 && errno != EINTR) return false;
        }
        return false;
    }

    std::string read_request(int fd) const {
        std::string request;
        char buffer[65536];
        while (wait_readable(fd)) {
            const ssize_t n = ::read(fd, buffer, sizeof buffer);
            if (n <= 0) break;
            request.append(buffer, static_cast<std::size_t>(n));
            if (const auto at = request.find('\n'); at != std::string::npos) {
                request.resize(at + 1);
                break;
            }
        }
        return request;
    }

    bool wait_for_host_close(int fd) const {
        char buffer[4096];
        while (wait_readable(fd)) {
            const ssize_t n = ::read(fd, buffer, sizeof buffer);
            if (n == 0) return true;
            if (n < 0 && errno != EINTR) return false;
        }
        return false;
    }

    void serve() {
        std::size_t next = 0;
        while (wait_readable(listener_)) {
            const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0) continue;
            Connection connection;
            connection.request = read_request(fd);
            const Step& step = steps_[std::min(next++, steps_.size() - 1)];
            if (step.act == Act::Reply || step.act == Act::ReplyThenEnd) {
                std::string_view rest = step.bytes;
                while (!rest.empty()) {
                    const ssize_t n = ::send(fd, rest.data(), rest.size(), MSG_NOSIGNAL);
                    if (n <= 0) break;
                    rest.remove_prefix(static_cast<std::size_t>(n));
                }
            }
            if (step.act == Act::ReplyThenEnd) ::shutdown(fd, SHUT_WR);
            if (step.act != Act::Close) connection.closed_by_host = wait_for_host_close(fd);
            ::close(fd);
            std::lock_guard lock(mutex_);
            connections_.push_back(std::move(connection));
        }
    }

    std::vector<Step> steps_;
    int listener_ = -1;
    bool bound_ = false;
    std::atomic<bool> stop_{false};
    mutable std::mutex mutex_;
    std::vector<Connection> connections_;
    std::thread thread_;
};

} // namespace tovalo::testing
