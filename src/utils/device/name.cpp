#include "utils/device/name.hpp"

#include "platform/process/child.hpp"

#include <unistd.h>

#include <chrono>
#include <climits>

namespace tovalo::utils::device {

namespace {

// hostnamectl asks systemd over D-Bus; a bus that does not answer must not
// hold up the first caller for long.
constexpr auto kHostnamectlLimit = std::chrono::seconds(5);

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

std::string_view trim(std::string_view s) {
    while (!s.empty() && is_space(s.front())) s.remove_prefix(1);
    while (!s.empty() && is_space(s.back())) s.remove_suffix(1);
    return s;
}

bool is_valid_utf8(std::string_view s) {
    std::size_t i = 0;
    while (i < s.size()) {
        const auto c = static_cast<unsigned char>(s[i]);
        std::size_t len;
        std::uint32_t cp;
        if (c < 0x80) {
            ++i;
            continue;
        } else if ((c & 0xE0) == 0xC0) {
            len = 2, cp = c & 0x1F;
        } else if ((c & 0xF0) == 0xE0) {
            len = 3, cp = c & 0x0F;
        } else if ((c & 0xF8) == 0xF0) {
            len = 4, cp = c & 0x07;
        } else {
            return false;
        }
        if (i + len > s.size()) return false;
        for (std::size_t k = 1; k < len; ++k) {
            const auto cc = static_cast<unsigned char>(s[i + k]);
            if ((cc & 0xC0) != 0x80) return false;
            cp = (cp << 6) | (cc & 0x3F);
        }
        if ((len == 2 && cp < 0x80) || (len == 3 && cp < 0x800) || (len == 4 && cp < 0x10000) || cp > 0x10FFFF ||
            (cp >= 0xD800 && cp <= 0xDFFF))
            return false;
        i += len;
    }
    return true;
}

} // namespace

std::string normalize(std::string_view raw) {
    std::string_view name = trim(raw);
    if (name.empty()) return std::string(kUnknownDevice);
    if (name.size() <= 64) return std::string(name);
    // Cut at a character boundary: the first 64 characters.
    std::size_t chars = 0, i = 0;
    while (i < name.size() && chars < 64) {
        ++i;
        while (i < name.size() && (static_cast<unsigned char>(name[i]) & 0xC0) == 0x80) ++i;
        ++chars;
    }
    return std::string(name.substr(0, i));
}

DeviceNameSources system_device_name_sources() {
    DeviceNameSources sources;
    sources.hostnamectl = [](std::string_view flag) -> std::optional<std::string> {
        auto out = platform::process::run(platform::process::Command("hostnamectl").arg(std::string(flag)),
                                          kHostnamectlLimit);
        if (!out || !out->status.success()) return std::nullopt;
        return std::move(out->stdout_bytes);
    };
    sources.host_name = []() -> std::optional<std::string> {
        char buf[HOST_NAME_MAX + 1] = {0};
        if (::gethostname(buf, sizeof buf - 1) != 0) return std::nullopt;
        return std::string(buf);
    };
    return sources;
}

std::string resolve_device_name(const DeviceNameSources& sources) {
    for (std::string_view flag : {"--pretty", "--static"}) {
        if (!sources.hostnamectl) break;
        auto out = sources.hostnamectl(flag);
        if (out && is_valid_utf8(*out) && !trim(*out).empty()) return normalize(*out);
    }
    if (sources.host_name) {
        auto host = sources.host_name();
        if (host && is_valid_utf8(*host)) return normalize(*host);
    }
    return normalize(kUnknownDevice);
}

std::string get_device_display_name() {
    static const std::string name = resolve_device_name(system_device_name_sources());
    return name;
}

} // namespace tovalo::utils::device
