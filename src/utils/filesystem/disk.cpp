/*
 * Asks statvfs about the file system behind a path and reports a failure as an AppError with the
 * system's own text.
 */
#include "utils/filesystem/disk.hpp"

#include "error/app_error.hpp"
#include "utils/paths/components.hpp"

#include <fmt/core.h>
#include <sys/statvfs.h>

#include <cerrno>
#include <system_error>

namespace tovalo::utils::filesystem {

Result<std::uint64_t> get_available_bytes_for_path(const std::filesystem::path& path) {
    // c_str() would end at the first NUL, so another, shorter path would be queried.
    if (paths::contains_nul(path)) return Err(paths::nul_in_path_error(path));
    struct statvfs st {};
    if (::statvfs(path.c_str(), &st) != 0) {
        const auto text = std::error_code(errno, std::generic_category()).message();
        return Err(AppError::file_system_error(fmt::format("Failed to get available disk space for {}: {}", error::cap_input(path.string()), text)));
    }
    // Widened before multiplying, so the product is computed in 64 bits.
    return static_cast<std::uint64_t>(st.f_bavail) * static_cast<std::uint64_t>(st.f_frsize);
}

} // namespace tovalo::utils::filesystem
