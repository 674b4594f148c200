/*
 * Finds the home folder from HOME or, failing that, from the password database.
 */
#include "platform/fs/home_dir.hpp"

#include <cstdlib>
#include <pwd.h>
#include <unistd.h>
#include <vector>

namespace tovalo::platform::fs {

std::optional<std::filesystem::path> home_dir() {
    if (const char* v = std::getenv("HOME"); v && *v) return std::filesystem::path(v);
    const long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
    // sysconf may give -1 for no fixed limit.
    std::vector<char> buf(size > 0 ? static_cast<std::size_t>(size) : 16384);
    struct passwd pw {};
    struct passwd* result = nullptr;
    // `result` stays null when the user has no entry, and its strings lie in `buf`, so the path
    // copies them before returning.
    if (::getpwuid_r(::getuid(), &pw, buf.data(), buf.size(), &result) == 0 && result && result->pw_dir &&
        *result->pw_dir)
        return std::filesystem::path(result->pw_dir);
    return std::nullopt;
}

} // namespace tovalo::platform::fs
