// Keyframed attribute animation of a scene's SVG.
#pragma once

#include "services/agent_tools/explainer_video/scenes/scene.hpp"
#include "services/agent_tools/explainer_video/scenes/xml.hpp"

#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tovalo::services::agent_tools::explainer_video::scenes {

// Per target id, the (attribute, value) pairs in the order of the animations.
using AnimatedAttributes = std::map<std::string, std::vector<std::pair<std::string, std::string>>, std::less<>>;

// Byte ranges [begin, end) of the numbers inside an attribute value: an
// optional sign, digits with an optional fraction or a fraction alone, and an
// optional exponent.
std::vector<std::pair<std::size_t, std::size_t>> find_numbers(std::string_view text);

// A whole decimal number, read the same way in every locale; nothing when the
// text is not one (no surrounding blanks, units or hexadecimal). Overflow
// gives an infinity.
std::optional<double> read_decimal(std::string_view text);

// The value `progress` of the way from `from` to `to`, or why they cannot be combined.
TextResult<std::string> interpolate(std::string_view attribute, std::string_view from, std::string_view to,
                                    double progress);

// The scene's SVG at normalised time `time` with every animated attribute set.
TextResult<std::string> animated_svg(const Scene& scene, double time);

// One start or empty-element tag rewritten with double-quoted attributes and
// the element's animated attributes last.
TextResult<std::string> replace_attributes(const XmlEvent& tag, const AnimatedAttributes& animated);

} // namespace tovalo::services::agent_tools::explainer_video::scenes
