// The scene list of an explainer video and its JSON forms.
#pragma once

#include "error/app_error.hpp"

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace tovalo::services::agent_tools::explainer_video::scenes {

enum class Ease { Linear, EaseInOut, Hold };

std::string_view ease_name(Ease ease);

struct Keyframe {
    double t = 0;
    std::string value;
    Ease ease = Ease::Linear;
    bool operator==(const Keyframe&) const = default;
};

struct Animation {
    std::string target;
    std::string attribute;
    std::vector<Keyframe> keyframes;
    bool operator==(const Animation&) const = default;
};

struct Scene {
    std::string id;
    std::string svg;
    std::uint64_t duration_ms = 0;
    std::vector<Animation> animations;
    std::string narration;
    bool operator==(const Scene&) const = default;
};

// Strict readers: an undeclared member, a repeated member, a missing required
// member or a value of the wrong kind refuses the whole list.
Result<Scene> read_scene(const nlohmann::json& value);
Result<std::vector<Scene>> read_scenes(const nlohmann::json& value);
Result<std::vector<Scene>> read_scenes_text(std::string_view text);

// Compact JSON text, members in declared order.
std::string scenes_to_compact_json(const std::vector<Scene>& scenes);
// A generic value, members ordered by name, for stored records.
nlohmann::json scenes_to_json(const std::vector<Scene>& scenes);

} // namespace tovalo::services::agent_tools::explainer_video::scenes
