// The one check a scene list passes before it is accepted.
#pragma once

#include "services/agent_tools/explainer_video/scenes/scene.hpp"

#include <optional>
#include <string>
#include <vector>

namespace tovalo::services::agent_tools::explainer_video::scenes {

inline constexpr std::size_t kMaxSvgBytes = 2 * 1024 * 1024;
inline constexpr std::size_t kMaxSceneSetSvgBytes = 8 * 1024 * 1024;

// The first failure as one sentence for the worker, or nothing when the list passes.
std::optional<std::string> validate(const std::vector<Scene>& scenes);

} // namespace tovalo::services::agent_tools::explainer_video::scenes
