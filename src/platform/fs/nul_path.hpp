// A path with a NUL byte names one file to the kernel (the part before the NUL)
// and another to every check made on its text, so every path check and file
// operation refuses it. Header-only: the bridge host uses it too.
#pragma once

#include "error/app_error.hpp"

#include <filesystem>
#include <string>

namespace tovalo::platform::fs {

inline bool contains_nul(const std::filesystem::path& p) { return p.native().find('\0') != std::string::npos; }

// InvalidPath "Path {quoted} contains a NUL byte".
inline AppError nul_in_path_error(const std::filesystem::path& p) {
    return AppError::invalid_path("Path " + error::quote_input(p.native()) + " contains a NUL byte");
}

} // namespace tovalo::platform::fs
