#include "commands/media/audio/native_recording/audio_input_device.hpp"

#include "platform/json/json.hpp"

namespace tovalo::commands::media::audio::native_recording {

namespace {

platform::json::OrderedJson to_ordered(const AudioInputDevice& device) {
    platform::json::OrderedJson out = platform::json::OrderedJson::object();
    out["id"] = device.id;
    out["name"] = device.name;
    out["isDefault"] = device.is_default;
    return out;
}

} // namespace

std::string to_json_text(const AudioInputDevice& device) { return platform::json::dump(to_ordered(device)); }

std::string to_json_text(const std::vector<AudioInputDevice>& devices) {
    platform::json::OrderedJson out = platform::json::OrderedJson::array();
    for (const auto& device : devices) out.push_back(to_ordered(device));
    return platform::json::dump(out);
}

Result<std::vector<AudioInputDevice>> list_audio_input_devices(platform::audio::AudioHost& host) {
    auto records = TRY(devices::enumerate_input_devices(host));
    std::vector<AudioInputDevice> out;
    out.reserve(records.size());
    for (auto& record : records) out.push_back({std::move(record.id), std::move(record.name), record.is_default});
    return out;
}

} // namespace tovalo::commands::media::audio::native_recording
