#include "auth/device_binding.hpp"

#include "platform/text/ascii.hpp"

#include <array>
#include <string>

namespace tovalo::auth {

namespace {

constexpr std::array<std::string_view, 4> kBindingFailures = {
    "device binding validation failed",
    "device id mismatch",
    "token binding validation failed",
    "missing x-token-binding header",
};

// Lower-cases as full Unicode lower-casing would, as far as matching the
// ASCII phrases above goes: ASCII letters, and the Kelvin sign, whose lower
// case is the ASCII "k". Every other character is kept; none of them lowers
// to text that could complete a phrase.
std::string lower_for_matching(std::string_view text) {
    constexpr std::string_view kKelvinSign = "\xE2\x84\xAA";
    std::string lowered;
    lowered.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text.substr(i, kKelvinSign.size()) == kKelvinSign) {
            lowered += 'k';
            i += kKelvinSign.size() - 1;
            continue;
        }
        lowered += platform::text::ascii_lower(text[i]);
    }
    return lowered;
}

} // namespace

bool contains_device_binding_mismatch(std::string_view text) {
    const std::string lowered = lower_for_matching(text);
    for (auto phrase : kBindingFailures)
        if (lowered.find(phrase) != std::string::npos) return true;
    return false;
}

} // namespace tovalo::auth
