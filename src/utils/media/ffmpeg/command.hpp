// Commands of the application's own ffmpeg and ffprobe, and the duration
// above which a video counts as long.
#pragma once

#include "error/app_error.hpp"
#include "platform/process/command.hpp"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace tovalo::utils::media::ffmpeg {

// A command for one of the application's own programs (found by
// utils::binaries::resolve_bundled_binary_path) with default settings and no
// arguments. AppError::Processing "Bundled {} binary is not available. ..."
// when it is not there.
Result<platform::process::Command> background_command(std::string_view name);

// As background_command, for a lookup result already made.
Result<platform::process::Command> command_for_resolved(std::string_view name,
                                                        const std::optional<std::filesystem::path>& resolved);

// An unsigned decimal as the media settings read it: one optional leading
// "+" and digits only (no blanks, no "-"), not above `max`; none otherwise.
std::optional<std::uint64_t> parse_plus_decimal(std::string_view text, std::uint64_t max);

// "VIDEO_LONG_THRESHOLD_SECS": an optional "+" and decimal digits; anything
// else, or unset, gives 120. Read on every call.
std::uint64_t resolve_long_threshold_secs();
// The same rule on a given value (nothing: unset).
std::uint64_t parse_long_threshold_secs(std::optional<std::string_view> value);

} // namespace tovalo::utils::media::ffmpeg
