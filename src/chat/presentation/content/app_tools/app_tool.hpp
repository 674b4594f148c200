// The program's own tools that an agent may call, as rows identify them.
#pragma once

#include <cstdint>

namespace tovalo::chat::presentation::content::app_tools {

enum class AppTool : std::uint8_t {
    CreateGoal,
    GetGoal,
    SendMobileNotification,
    MaintainSessions,
    ManageSessions,
    UseUserBrowser,
    SynthesizeSpeech,
    CreateExplainerVideo,
    ExtractVideoContext,
    SendSessionMessage,
};

} // namespace tovalo::chat::presentation::content::app_tools
