// Free disk space of the file system that holds a path.
#pragma once

#include "error/app_error.hpp"

#include <cstdint>
#include <filesystem>

namespace tovalo::utils::filesystem {

// Blocks available to an unprivileged user times the fragment size.
Result<std::uint64_t> get_available_bytes_for_path(const std::filesystem::path& path);

} // namespace tovalo::utils::filesystem
