// Where this process asks the file system about folders: while a watch lives,
// every stat, lstat and realpath of a path beneath one of its folders is
// counted, with whether it ran in a job of the blocking pool. On a mount
// that stopped answering exactly these calls never return, so one counted
// off the pool is one that would hold a runtime worker for good. The calls
// are this test executable's own definitions of the C library's functions
// (the C++ library's file system calls reach them), handing each on to the
// C library's.
#pragma once

#include <cstddef>
#include <filesystem>
#include <string>
#include <vector>

namespace tovalo::remote_api::handlers::files::testing {

class FolderStatWatch {
public:
    explicit FolderStatWatch(std::vector<std::filesystem::path> folders);
    ~FolderStatWatch();
    FolderStatWatch(const FolderStatWatch&) = delete;
    FolderStatWatch& operator=(const FolderStatWatch&) = delete;

    std::size_t made() const;
    // The paths asked about off the pool, in the order asked.
    std::vector<std::string> off_pool() const;
};

} // namespace tovalo::remote_api::handlers::files::testing
