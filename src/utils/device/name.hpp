// The device display name that the desktop sends when it registers for
// mobile access: 1 to 64 characters, resolved once per process.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace tovalo::utils::device {

inline constexpr std::string_view kUnknownDevice = "Unknown Device";

// The name, computed on the first call (concurrent first callers wait for the
// one computation) and kept for the life of the process. Never fails. The
// first call runs hostnamectl (up to 5 s a question): make it on the pool.
std::string get_device_display_name();

// Trims white space; empty becomes "Unknown Device"; a text longer than 64
// bytes is cut to its first 64 characters.
std::string normalize(std::string_view raw);

// The sources of the name, replaceable in tests.
struct DeviceNameSources {
    // Standard output of `hostnamectl <flag>` when it ran and exited with 0.
    std::function<std::optional<std::string>(std::string_view flag)> hostnamectl;
    // The operating system's host name.
    std::function<std::optional<std::string>()> host_name;
};
DeviceNameSources system_device_name_sources();

// The pretty name, else the static name, else the host name (each only when
// valid UTF-8 and, for hostnamectl, not blank), else "Unknown Device"; normalised.
std::string resolve_device_name(const DeviceNameSources& sources);

} // namespace tovalo::utils::device
