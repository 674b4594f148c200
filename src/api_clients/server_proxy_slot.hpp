// The server proxy client slot: shared state of the shell, empty at start and
// filled whenever a server URL is set. Readers take a copy of the current
// client and use it outside the lock, so a lock is never held across an await.
#pragma once

#include <memory>
#include <shared_mutex>

namespace tovalo::api_clients {

class ServerProxyClient; // defined with the product server's proxy API

class ServerProxyClientSlot {
public:
    std::shared_ptr<ServerProxyClient> get() const {
        std::shared_lock lock(mutex_);
        return client_;
    }
    void set(std::shared_ptr<ServerProxyClient> client) {
        std::unique_lock lock(mutex_);
        client_ = std::move(client);
    }

private:
    mutable std::shared_mutex mutex_;
    std::shared_ptr<ServerProxyClient> client_;
};

} // namespace tovalo::api_clients
