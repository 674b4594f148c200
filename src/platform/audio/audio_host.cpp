/*
 * Holds the parts of the audio interface that need no backend: the destructors of the abstract
 * classes and the names of the sample formats.
 */
#include "platform/audio/audio_host.hpp"

namespace tovalo::platform::audio {

// Defined here and not in the header, these destructors give each interface's vtable a single
// home.
InputStream::~InputStream() = default;
AudioDevice::~AudioDevice() = default;
AudioHost::~AudioHost() = default;

std::string_view sample_format_name(SampleFormat format) {
    switch (format) {
    case SampleFormat::I8: return "I8";
    case SampleFormat::I16: return "I16";
    case SampleFormat::I24: return "I24";
    case SampleFormat::I32: return "I32";
    case SampleFormat::I64: return "I64";
    case SampleFormat::U8: return "U8";
    case SampleFormat::U16: return "U16";
    case SampleFormat::U24: return "U24";
    case SampleFormat::U32: return "U32";
    case SampleFormat::U64: return "U64";
    case SampleFormat::F32: return "F32";
    case SampleFormat::F64: return "F64";
    case SampleFormat::DsdU8: return "DsdU8";
    case SampleFormat::DsdU16: return "DsdU16";
    case SampleFormat::DsdU32: return "DsdU32";
    }
    // Reached only by a value outside the enumeration. With no default case above, the compiler
    // can warn when a new format lacks a name.
    return "Unknown";
}

} // namespace tovalo::platform::audio
