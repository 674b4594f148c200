/*
 * Builds a short silent WAV file in memory, byte by byte, from the format constants below. The
 * header fields are appended in the order the format fixes, and the samples are added last by
 * growing the buffer with zeros.
 */
#include "commands/media/voice_transcription/providers/probe_wav.hpp"

#include <string_view>

namespace tovalo::commands::media::voice_transcription::providers::provider_probe {

namespace {

constexpr std::uint32_t kProbeSampleRate = 16'000;
constexpr std::uint16_t kProbeBitsPerSample = 16;
constexpr std::uint16_t kProbeChannels = 1;
constexpr std::uint32_t kProbeDataBytes = 22'400;

void put_probe_text(std::vector<std::uint8_t>& out, std::string_view text) { out.insert(out.end(), text.begin(), text.end()); }

// Lowest byte first, as WAV requires: 16,000 (0x3E80) in four bytes becomes 80 3E 00 00.
void put_probe_le(std::vector<std::uint8_t>& out, std::uint32_t value, int bytes) {
    for (int i = 0; i < bytes; ++i) out.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
}

} // namespace

std::vector<std::uint8_t> build_transcription_probe_wav() {
    // One mono 16-bit frame takes 2 bytes, so the byte rate is 32,000 and 22,400 bytes last 0.7 s.
    constexpr std::uint16_t block_align = kProbeChannels * kProbeBitsPerSample / 8;
    constexpr std::uint32_t byte_rate = kProbeSampleRate * block_align;
    std::vector<std::uint8_t> out;
    out.reserve(44 + kProbeDataBytes);
    put_probe_text(out, "RIFF");
    // Counts what follows this field: 22,436, the file size less 8.
    put_probe_le(out, 36 + kProbeDataBytes, 4);
    put_probe_text(out, "WAVE");
    put_probe_text(out, "fmt ");
    put_probe_le(out, 16, 4);
    put_probe_le(out, 1, 2); // PCM
    put_probe_le(out, kProbeChannels, 2);
    put_probe_le(out, kProbeSampleRate, 4);
    put_probe_le(out, byte_rate, 4);
    put_probe_le(out, block_align, 2);
    put_probe_le(out, kProbeBitsPerSample, 2);
    put_probe_text(out, "data");
    put_probe_le(out, kProbeDataBytes, 4);
    // Zero is silence for signed 16-bit samples; 8-bit WAV would need 128.
    out.resize(44 + kProbeDataBytes, 0);
    return out;
}

} // namespace tovalo::commands::media::voice_transcription::providers::provider_probe
