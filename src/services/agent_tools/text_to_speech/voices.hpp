// The Gemini prebuilt voices the speech tool accepts, compared exactly.
#pragma once

#include <array>
#include <string_view>

namespace tovalo::services::agent_tools::text_to_speech::voices {

// Must stay one of kNames: the argument parser also runs its fallback voice through is_voice, so a
// default outside the table would fail every call that names no voice.
inline constexpr std::string_view kDefaultVoice = "Kore";

// Keep the count in step with the list, here and in names(): a spare slot would be an empty name
// that is_voice accepts.
inline constexpr std::array<std::string_view, 30> kNames = {
    "Zephyr",     "Puck",         "Charon",        "Kore",      "Fenrir",   "Leda",     "Orus",       "Aoede",
    "Callirrhoe", "Autonoe",      "Enceladus",     "Iapetus",   "Umbriel",  "Algieba",  "Despina",    "Erinome",
    "Algenib",    "Rasalgethi",   "Laomedeia",     "Achernar",  "Alnilam",  "Schedar",  "Gacrux",     "Pulcherrima",
    "Achird",     "Zubenelgenubi", "Vindemiatrix", "Sadachbia", "Sadaltager", "Sulafat"};

constexpr const std::array<std::string_view, 30>& names() { return kNames; }

constexpr bool is_voice(std::string_view name) {
    for (const auto voice : kNames)
        if (voice == name) return true;
    return false;
}

} // namespace tovalo::services::agent_tools::text_to_speech::voices
