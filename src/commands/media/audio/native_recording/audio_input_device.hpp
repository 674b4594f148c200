// The device record as the interface receives it from the device list.
#pragma once

#include "commands/media/audio/native_recording/devices/audio_devices.hpp"
#include "error/app_error.hpp"
#include "platform/audio/audio_host.hpp"

#include <string>
#include <vector>

namespace tovalo::commands::media::audio::native_recording {

struct AudioInputDevice {
    std::string id;
    std::string name;
    bool is_default = false;
    bool operator==(const AudioInputDevice&) const = default;
};

// {"id", "name", "isDefault"} in this order; the list as a JSON array.
std::string to_json_text(const AudioInputDevice& device);
std::string to_json_text(const std::vector<AudioInputDevice>& devices);

// The body of the device list: one record per enumerated device, in order.
Result<std::vector<AudioInputDevice>> list_audio_input_devices(platform::audio::AudioHost& host);

} // namespace tovalo::commands::media::audio::native_recording
