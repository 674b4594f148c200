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

Result<std::string> input_path_argument(const std::filesystem::path& path) {
    std::error_code ec;
    auto absolute = std::filesystem::absolute(path, ec);
    if (ec) return Err(AppError::from_io(ec));
    return absolute.string();
}

std::uint64_t parse_long_threshold_secs(std::optional<std::string_view> value) {
    constexpr std::uint64_t kDefault = 120;
    if (!value) return kDefault;
    std::string_view digits = *value;
    if (digits.starts_with('+')) digits.remove_prefix(1);
    if (digits.empty()) return kDefault;
    std::uint64_t result = 0;
    for (char c : digits) {
        if (c < '0' || c > '9') return kDefault;
        const auto d = static_cast<std::uint64_t>(c - '0');
        if (result > (std::numeric_limits<std::uint64_t>::max() - d) / 10) return kDefault;
        result = result * 10 + d;
    }
    return result;
}

std::uint64_t resolve_long_threshold_secs() {
    const char* raw = std::getenv("VIDEO_LONG_THRESHOLD_SECS");
    if (!raw) return parse_long_threshold_secs(std::nullopt);
    return parse_long_threshold_secs(std::string_view(raw));
}

std::string utf8_lossy(std::string_view s) {
    static constexpr std::string_view kReplacement = "\xEF\xBF\xBD";
    std::string out;
    out.reserve(s.size());
    std::size_t i = 0;
    auto byte = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
    while (i < s.size()) {
        const unsigned char c = byte(i);
        if (c < 0x80) {
            out.push_back(static_cast<char>(c));
            ++i;
            continue;
        }
        std::size_t len = 0;
        unsigned char lo = 0x80, hi = 0xBF; // allowed range of the second byte
        if (c >= 0xC2 && c <= 0xDF) {
            len = 2;
        } else if (c >= 0xE0 && c <= 0xEF) {
            len = 3;
            if (c == 0xE0) lo = 0xA0;
            if (c == 0xED) hi = 0x9F;
        } else if (c >= 0xF0 && c <= 0xF4) {
            len = 4;
            if (c == 0xF0) lo = 0x90;
            if (c == 0xF4) hi = 0x8F;
        }
        if (len == 0) {
            out += kReplacement;
            ++i;
            continue;
        }
        // The maximal valid prefix of the sequence is replaced as one.
        std::size_t k = 1;
        while (k < len && i + k < s.size()) {
            const unsigned char b = byte(i + k);
            const bool ok = (k == 1) ? (b >= lo && b <= hi) : (b >= 0x80 && b <= 0xBF);
            if (!ok) break;
            ++k;
        }
        if (k == len) {
            out.append(s.substr(i, len));
        } else {
            out += kReplacement;
        }
        i += k;
    }
    return out;
}

} // namespace tovalo::utils::media::ffmpeg
