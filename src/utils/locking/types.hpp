// Records of the in-process file lock manager.
#pragma once

#include <filesystem>
#include <ostream>
#include <string>

namespace tovalo::utils::locking {

enum class LockMode { Read, Write };

// Identity of one granted lock: a random (version 4) UUID, hyphenated lower case.
struct FileLockId {
    std::string value;

    static FileLockId generate();
    bool operator==(const FileLockId&) const = default;
    friend std::ostream& operator<<(std::ostream& os, const FileLockId& id) { return os << id.value; }
};

struct FileLockInfo {
    FileLockId id;
    std::filesystem::path path; // the normalised path
    LockMode mode;
};

} // namespace tovalo::utils::locking
