// The identity of the bridge's socket file: which file this server bound
// (device and inode, read without following links), so that the server re-binds
// a socket that was deleted and never touches one another process put there.
// Short blocking file-system calls.
#pragma once

#include "error/app_error.hpp"

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace tovalo::services::browser::socket_owner {

enum class SocketFileState {
    Owned,    // the file is the one last recorded
    Missing,  // no file can be seen at the path
    Replaced, // a file is there, but not the recorded one (or none was recorded)
};

// A file that does not exist counts as removed. FILE_SYSTEM_ERROR "Failed to
// remove browser bridge socket '{}': {}".
Result<void> remove_socket_file(const std::filesystem::path& path);

// Mode 0600 when the file can be looked at; failures are ignored.
void restrict_socket_permissions(const std::filesystem::path& path);

// Copies share one recorded pair.
class SocketIdentity {
public:
    SocketIdentity();
    // Stores the file's device and inode; no pair when the status call fails.
    void record(const std::filesystem::path& path) const;
    SocketFileState state(const std::filesystem::path& path) const;

private:
    struct Shared {
        std::mutex mutex;
        std::optional<std::pair<std::uint64_t, std::uint64_t>> pair;
    };
    std::shared_ptr<Shared> shared_;
};

} // namespace tovalo::services::browser::socket_owner
