// What tells a file's content apart without reading it, for the memories that
// skip hashing a file they have hashed before: a write changes its size or its
// times, a replacement its device or inode.
#pragma once

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdint>

namespace tovalo::platform::fs {

struct FileIdentity {
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
    std::uint32_t mode = 0;
    std::int64_t size = 0;
    std::int64_t modified_seconds = 0;
    std::int64_t modified_nanoseconds = 0;
    std::int64_t changed_seconds = 0;
    std::int64_t changed_nanoseconds = 0;
    bool operator==(const FileIdentity&) const = default;
};

inline FileIdentity file_identity_of(const struct stat& st) {
    return FileIdentity{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino),
                        static_cast<std::uint32_t>(st.st_mode), static_cast<std::int64_t>(st.st_size),
                        st.st_mtim.tv_sec, st.st_mtim.tv_nsec, st.st_ctim.tv_sec, st.st_ctim.tv_nsec};
}

// Changed less than `margin` before `started`: a second change in the same
// tick of the file system's clock (or within its coarser granularity) could
// have kept its times, so they do not prove its bytes.
inline bool changed_within(const FileIdentity& identity, std::chrono::nanoseconds margin,
                           std::chrono::system_clock::time_point started) {
    const auto at = [](std::int64_t seconds, std::int64_t nanoseconds) {
        return std::chrono::system_clock::time_point(std::chrono::duration_cast<std::chrono::system_clock::duration>(
            std::chrono::seconds(seconds) + std::chrono::nanoseconds(nanoseconds)));
    };
    const auto latest = std::max(at(identity.modified_seconds, identity.modified_nanoseconds),
                                 at(identity.changed_seconds, identity.changed_nanoseconds));
    return latest + margin > started;
}

} // namespace tovalo::platform::fs
