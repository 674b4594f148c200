#include "commands/media/audio/native_recording/devices/audio_devices.hpp"

#include "utils/text/unicode.hpp"

#include <fmt/format.h>

namespace tovalo::commands::media::audio::native_recording::devices {

namespace {

using platform::audio::AudioDevice;
using platform::audio::AudioHost;

using utils::text::is_blank;

constexpr std::string_view kDefaultFallbackName = "default-input-device";

} // namespace

std::string device_display_name(const AudioDevice& device, std::uint64_t ordinal) {
    auto name = device.name();
    if (name && !is_blank(*name)) return *name;
    return fmt::format("Input Device {}", ordinal);
}

std::string sanitize_device_id_segment(std::string_view text) {
    std::string out;
    bool pending_dash = false;
    for (char raw : text) {
        const char c = (raw >= 'A' && raw <= 'Z') ? static_cast<char>(raw - 'A' + 'a') : raw;
        if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) {
            if (pending_dash && !out.empty()) out.push_back('-');
            pending_dash = false;
            out.push_back(c);
        } else {
            // Every byte of a non-ASCII character lands here, so a character
            // and its neighbours collapse into one "-" as well.
            pending_dash = true;
        }
    }
    return out.empty() ? std::string("input-device") : out;
}

std::string stable_device_identifier(const AudioDevice& device, std::uint64_t ordinal, std::string_view fallback_name) {
    if (auto own = device.id(); own && !is_blank(*own)) return *own;
    std::string id = sanitize_device_id_segment(fallback_name);
    if (auto config = device.default_input_config()) {
        id += fmt::format("-{}-{}ch-{}hz", sanitize_device_id_segment(platform::audio::sample_format_name(config->sample_format)),
                          config->channels, config->sample_rate);
    }
    id += fmt::format("-fallback-{}", ordinal);
    return id;
}

Result<std::vector<ResolvedInputDevice>> enumerate_input_devices(AudioHost& host) {
    std::optional<std::string> default_id;
    if (auto device = host.default_input_device()) default_id = stable_device_identifier(*device, 0, kDefaultFallbackName);
    auto all = host.devices();
    if (!all) return Err(AppError::internal_error(fmt::format("Failed to enumerate input audio devices: {}", all.error())));
    std::vector<ResolvedInputDevice> records;
    std::uint64_t ordinal = 0;
    for (const auto& device : *all) {
        if (!device->supports_input()) continue;
        ++ordinal;
        ResolvedInputDevice record;
        record.name = device_display_name(*device, ordinal);
        record.id = stable_device_identifier(*device, ordinal, record.name);
        record.is_default = default_id && *default_id == record.id;
        records.push_back(std::move(record));
    }
    if (records.empty()) return Err(AppError::not_found_error("No input audio devices are available."));
    // Exactly one default: the first match, or the first device.
    bool marked = false;
    for (auto& record : records) {
        if (record.is_default && marked) record.is_default = false;
        marked = marked || record.is_default;
    }
    if (!marked) records.front().is_default = true;
    return records;
}

Result<ResolvedInputDevice> resolve_input_device(AudioHost& host, const std::optional<std::string>& requested_id) {
    auto records = TRY(enumerate_input_devices(host));
    const std::string_view wanted = requested_id ? utils::text::trim(*requested_id) : std::string_view();
    if (!wanted.empty() && wanted != "default") {
        for (auto& record : records)
            if (record.id == wanted) return std::move(record);
        std::string listed;
        for (const auto& record : records) {
            if (!listed.empty()) listed += ", ";
            listed += fmt::format("{} ({})", record.id, record.name);
        }
        return Err(AppError::validation_error(fmt::format("Unknown input device id '{}'. Available devices: {}",
                                                              error::cap_input(wanted), listed)));
    }
    for (auto& record : records)
        if (record.is_default) return std::move(record);
    return std::move(records.front());
}

platform::audio::AudioResult<std::unique_ptr<AudioDevice>> resolve_capture_input_device_by_id(AudioHost& host,
                                                                                                std::string_view id) {
    auto all = host.devices();
    if (!all) return std::unexpected(fmt::format("Failed to enumerate input audio devices: {}", all.error()));
    std::uint64_t ordinal = 0;
    for (auto& device : *all) {
        if (!device->supports_input()) continue;
        ++ordinal;
        const std::string name = device_display_name(*device, ordinal);
        if (stable_device_identifier(*device, ordinal, name) == id) return std::move(device);
    }
    return std::unexpected(fmt::format("Input device '{}' is no longer available for recording.", id));
}

} // namespace tovalo::commands::media::audio::native_recording::devices
