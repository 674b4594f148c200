// librsvg, opened on first use (platform/dl/on_demand.hpp): its functions are
// forwarded in librsvg.cpp.
#pragma once

#include "platform/dl/on_demand.hpp"

namespace tovalo::services::agent_tools::explainer_video::scenes {

extern platform::dl::OnDemandLibrary librsvg;

} // namespace tovalo::services::agent_tools::explainer_video::scenes
