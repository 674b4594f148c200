/*
 * Finds a display name by asking a list of sources in order and passing the first usable answer
 * through normalize. The sources are callables, so the choice in resolve_device_name is separate
 * from the system calls that feed it. get_device_display_name ties the two together and caches the
 * result.
 */
#include "utils/device/name.hpp"

#include "platform/process/child.hpp"
#include "utils/text/unicode.hpp"

#include <unistd.h>

#include <chrono>
#include <climits>

namespace tovalo::utils::device {

namespace {

// hostnamectl asks systemd over D-Bus; a bus that does not answer must not
// hold up the first caller for long.
constexpr auto kHostnamectlLimit = std::chrono::seconds(5);

} // namespace

std::string normalize(std::string_view raw) {
    std::string_view name = text::trim(raw);
    if (name.empty()) return std::string(kUnknownDevice);
    // A character takes at least one byte, so 64 bytes cannot hold more than 64 characters and no
    // counting is needed.
    if (name.size() <= 64) return std::string(name);
    // Cut at a character boundary: the first 64 characters.
    std::size_t chars = 0, i = 0;
    // Each round takes one lead byte and the continuation bytes (10xxxxxx) after it. The limit is
    // on characters, so 64 three-byte characters keep 192 bytes.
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
        // A non-zero exit counts as no answer, which lets the next flag or the host name be tried.
        if (!out || !out->status.success()) return std::nullopt;
        return std::move(out->stdout_bytes);
    };
    sources.host_name = []() -> std::optional<std::string> {
        // Zero-filled with the last byte held back from gethostname, so the text ends in NUL even
        // if the name was truncated.
        char buf[HOST_NAME_MAX + 1] = {0};
        if (::gethostname(buf, sizeof buf - 1) != 0) return std::nullopt;
        return std::string(buf);
    };
    return sources;
}

std::string resolve_device_name(const DeviceNameSources& sources) {
    for (std::string_view flag : {"--pretty", "--static"}) {
        // Calling an empty std::function throws, so an unset source is skipped.
        if (!sources.hostnamectl) break;
        auto out = sources.hostnamectl(flag);
        if (out && text::is_valid_utf8(*out) && !text::trim(*out).empty()) return normalize(*out);
    }
    if (sources.host_name) {
        auto host = sources.host_name();
        if (host && text::is_valid_utf8(*host)) return normalize(*host);
    }
    return normalize(kUnknownDevice);
}

std::string get_device_display_name() {
    // A host renamed later keeps its old name here until the process restarts.
    static const std::string name = resolve_device_name(system_device_name_sources());
    return name;
}

} // namespace tovalo::utils::device
