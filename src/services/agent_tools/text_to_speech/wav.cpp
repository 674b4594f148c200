/*
 * Checks raw PCM and puts a WAV header in front of it, built field by field in file order. The put
 * helpers append to one buffer, so the order of the calls is the file layout. Both size fields
 * derive from the PCM length, which is therefore checked first.
 */
#include "services/agent_tools/text_to_speech/wav.hpp"

#include <limits>
#include <string_view>

namespace tovalo::services::agent_tools::text_to_speech::wav {

namespace {

void put_text(std::vector<std::uint8_t>& out, std::string_view text) { out.insert(out.end(), text.begin(), text.end()); }

// Lowest byte first, as RIFF requires: 0x01020304 is written as 04 03 02 01.
void put_u32(std::vector<std::uint8_t>& out, std::uint32_t value) {
    for (int shift = 0; shift < 32; shift += 8) out.push_back(static_cast<std::uint8_t>(value >> shift));
}

void put_u16(std::vector<std::uint8_t>& out, std::uint16_t value) {
    out.push_back(static_cast<std::uint8_t>(value));
    out.push_back(static_cast<std::uint8_t>(value >> 8));
}

} // namespace

Result<std::vector<std::uint8_t>> wav_from_pcm(std::span<const std::uint8_t> pcm) {
    if (pcm.empty()) return Err(AppError::invalid_response("Gemini returned empty speech audio"));
    // A 16-bit sample takes two bytes, so an odd length would cut one in half. An even length also
    // needs no RIFF pad byte.
    if (pcm.size() % 2 != 0) return Err(AppError::invalid_response("Gemini returned malformed PCM speech audio"));
    // The RIFF size covers the 44-byte header less its first 8 bytes, plus the data; this limit
    // keeps length + 36 from wrapping in 32 bits.
    constexpr std::uint64_t kMaxData = std::numeric_limits<std::uint32_t>::max() - 36;
    if (static_cast<std::uint64_t>(pcm.size()) > kMaxData)
        return Err(AppError::invalid_response("Gemini speech audio is too large to write as WAV"));
    const auto length = static_cast<std::uint32_t>(pcm.size());
    std::vector<std::uint8_t> out;
    out.reserve(kHeaderBytes + pcm.size());
    put_text(out, "RIFF");
    put_u32(out, length + 36);
    put_text(out, "WAVE");
    put_text(out, "fmt ");
    put_u32(out, 16);
    put_u16(out, 1);
    put_u16(out, 1);
    put_u32(out, kSampleRate);
    put_u32(out, kSampleRate * 2);
    put_u16(out, 2);
    put_u16(out, 16);
    put_text(out, "data");
    put_u32(out, length);
    out.insert(out.end(), pcm.begin(), pcm.end());
    return out;
}

} // namespace tovalo::services::agent_tools::text_to_speech::wav
