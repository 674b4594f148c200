// write_private_file on the runtime's blocking pool.
#pragma once

#include "error/app_error.hpp"
#include "platform/async/task_fwd.hpp"

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace tovalo::platform::fs {

// The job owns the path and the bytes: a caller that stops waiting leaves a
// write that is either done whole or not at all.
platform::async::Task<Result<void>> write_private_file_async(std::filesystem::path path,
                                                             std::vector<std::uint8_t> bytes);
platform::async::Task<Result<void>> write_private_file_async(std::filesystem::path path, std::string text);

} // namespace tovalo::platform::fs
