/*
 * Makes and checks folders that only the current user may enter. ensure_private_directory judges
 * one level and tightens its mode, while create_private_directories fills in a whole chain and
 * leaves existing folders unjudged. app_temp_dir uses the first on both of its levels.
 */
#include "platform/fs/private_dir.hpp"

#include <fmt/core.h>

#include <cerrno>
#include <cstdlib>
#include <string>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>
#include <vector>

namespace tovalo::platform::fs {

std::filesystem::path system_temp_dir() {
    const char* v = std::getenv("TMPDIR");
    if (v && *v) return std::filesystem::path(v);
    return std::filesystem::path("/tmp");
}

std::filesystem::path per_user_temp_root() {
    // The effective user id is also the one the owner check below compares with, so the name and
    // the owner agree.
    return system_temp_dir() / fmt::format("app.tovalo-{}", ::geteuid());
}

Result<void> ensure_private_directory(const std::filesystem::path& dir) {
    const auto fail = [&](std::string_view why) {
        return Err(AppError::file_system_error(fmt::format("{}: {}", dir.string(), why)));
    };
    const auto errno_text = [](int err) { return std::error_code(err, std::generic_category()).message(); };
    if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return fail(errno_text(errno));
    // lstat looks at the name itself: a link put there by someone else shows up as a link and
    // fails the directory test.
    struct stat st {};
    if (::lstat(dir.c_str(), &st) != 0) return fail(errno_text(errno));
    if (!S_ISDIR(st.st_mode)) return fail("not a directory");
    if (st.st_uid != ::geteuid()) return fail("owned by another user");
    // Comes after the owner test, so only a folder of our own is changed.
    if ((st.st_mode & 077) != 0 && ::chmod(dir.c_str(), 0700) != 0) return fail(errno_text(errno));
    return {};
}

Result<void> create_private_directories(const std::filesystem::path& dir) {
    std::vector<std::filesystem::path> missing;
    struct stat st {};
    // Collects from the deepest up: for /a/b/c with only /a present, `missing` is /a/b/c, /a/b.
    // The walk back then makes /a/b first, as mkdir needs the parent.
    for (std::filesystem::path p = dir; !p.empty() && ::stat(p.c_str(), &st) != 0; p = p.parent_path()) {
        missing.push_back(p);
        if (p == p.parent_path()) break;
    }
    const auto failure = [] {
        return Err(AppError::file_system_error(std::error_code(errno, std::generic_category()).message()));
    };
    for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
        if (::mkdir(it->c_str(), 0700) != 0) {
            if (errno == EEXIST) continue; // made by someone else meanwhile: theirs, left alone
            return failure();
        }
        // A umask such as 0200 would leave a new folder we cannot write to.
        if (::chmod(it->c_str(), 0700) != 0) return failure();
    }
    return {};
}

Result<std::filesystem::path> app_temp_dir() {
    const std::filesystem::path root = per_user_temp_root();
    const std::filesystem::path temp = root / "temp";
    // The root comes first, because mkdir of `temp` needs it.
    for (const auto& dir : {root, temp}) {
        if (auto checked = ensure_private_directory(dir); !checked)
            return Err(AppError::file_system_error(fmt::format("Failed to create application temp directory {}: {}",
                                                               temp.string(), checked.error().detail())));
    }
    return temp;
}

} // namespace tovalo::platform::fs
