/*
 * Turns a lookup of a bundled program into a command or an error with an install hint, and reads
 * the long-video threshold from the environment with a strict decimal parser that falls back to
 * 120.
 */
#include "utils/media/ffmpeg/command.hpp"

#include "utils/binaries/bundled.hpp"

#include <fmt/format.h>

#include <cstdlib>
#include <limits>

namespace tovalo::utils::media::ffmpeg {

Result<platform::process::Command> command_for_resolved(std::string_view name,
                                                        const std::optional<std::filesystem::path>& resolved) {
    if (!resolved)
        return Err(AppError::processing(fmt::format(
            "Bundled {} binary is not available. Install the ffmpeg package (scripts/install-deps.sh) and "
            "configure the build again, which places ffmpeg and ffprobe beside the program.",
            name)));
    return platform::process::Command(*resolved);
}

Result<platform::process::Command> background_command(std::string_view name) {
    return command_for_resolved(name, binaries::resolve_bundled_binary_path(name));
}

std::optional<std::uint64_t> parse_plus_decimal(std::string_view text, std::uint64_t max) {
    std::string_view digits = text;
    // Only one plus is dropped: "++5" then fails on its second plus, and a lone "+" leaves no
    // digits and gives none.
    if (digits.starts_with('+')) digits.remove_prefix(1);
    if (digits.empty()) return std::nullopt;
    std::uint64_t result = 0;
    for (char c : digits) {
        if (c < '0' || c > '9') return std::nullopt;
        const auto d = static_cast<std::uint64_t>(c - '0');
        // Tested before multiplying, since the product itself could wrap. With max 255 and 25 read
        // so far, a 6 gives (255 - 6) / 10 = 24 and is refused, while a 5 gives 25 and passes.
        if (result > (max - d) / 10) return std::nullopt;
        result = result * 10 + d;
    }
    return result;
}

std::uint64_t parse_long_threshold_secs(std::optional<std::string_view> value) {
    constexpr std::uint64_t kDefault = 120;
    if (!value) return kDefault;
    // A set but empty variable also gives 120, while "0" is a valid number and stays 0.
    return parse_plus_decimal(*value, std::numeric_limits<std::uint64_t>::max()).value_or(kDefault);
}

std::uint64_t resolve_long_threshold_secs() {
    const char* raw = std::getenv("VIDEO_LONG_THRESHOLD_SECS");
    if (!raw) return parse_long_threshold_secs(std::nullopt);
    return parse_long_threshold_secs(std::string_view(raw));
}

} // namespace tovalo::utils::media::ffmpeg
