// The microphones a recording can use: listing with identifiers that stay the
// same from one listing to the next, the default device, and the way back
// from an identifier the user chose to a device. Nothing is cached; every
// call asks the capture layer again.
#pragma once

#include "error/app_error.hpp"
#include "platform/audio/audio_host.hpp"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tovalo::commands::media::audio::native_recording::devices {

struct ResolvedInputDevice {
    std::string id;
    std::string name;
    bool is_default = false;
    bool operator==(const ResolvedInputDevice&) const = default;
};

// The description when it is readable and not blank, else "Input Device {ordinal}".
std::string device_display_name(const platform::audio::AudioDevice& device, std::uint64_t ordinal);

// The device's own identifier when it is not blank, else one built from the
// sanitised fallback name, the default configuration (when readable) and the
// ordinal: "usb-mic-i16-1ch-48000hz-fallback-2".
std::string stable_device_identifier(const platform::audio::AudioDevice& device, std::uint64_t ordinal,
                                     std::string_view fallback_name);

// Lower-case ASCII letters and digits; every run of anything else becomes one
// "-"; no "-" at the ends; "input-device" when nothing is left.
std::string sanitize_device_id_segment(std::string_view text);

// The capture-capable devices in the host's order; exactly one is default.
Result<std::vector<ResolvedInputDevice>> enumerate_input_devices(platform::audio::AudioHost& host);

// Nothing, a blank text or "default" choose the default device; anything
// else (trimmed) must be a listed identifier.
Result<ResolvedInputDevice> resolve_input_device(platform::audio::AudioHost& host,
                                                 const std::optional<std::string>& requested_id);

// The device with this identifier, looked up again on the calling thread; the
// error is a complete text for the start's report.
platform::audio::AudioResult<std::unique_ptr<platform::audio::AudioDevice>>
resolve_capture_input_device_by_id(platform::audio::AudioHost& host, std::string_view id);

} // namespace tovalo::commands::media::audio::native_recording::devices
