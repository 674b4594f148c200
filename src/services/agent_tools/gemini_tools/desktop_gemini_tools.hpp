// The program's Gemini tools: the speech tool, the video context tool and the
// explainer video tool.
#pragma once

#include "services/agent_tools/gemini_tools/gemini_tools.hpp"

namespace tovalo::services::agent_tools::gemini_tools {

// Implements GeminiTools by handing every call to the tool concerned. It declares no data members,
// so calls share no state through the object. The class is final: a different set derives from
// GeminiTools and is put in place with install_gemini_tools.
class DesktopGeminiTools final : public GeminiTools {
public:
    // One key test covers all three tools; there is no separate test per tool.
    std::optional<std::string> usable_key(const std::optional<std::string>& stored) override;
    nlohmann::json speech_tool_spec() override;
    nlohmann::json video_context_tool_spec() override;
    nlohmann::json explainer_video_tool_spec() override;
    // The JSON parameters are owned by the task, but the routing is borrowed and has to outlive
    // it. The same holds for the two handlers below.
    platform::async::Task<Result<nlohmann::json>> handle_speech(nlohmann::json request_id, nlohmann::json arguments,
                                                               const route::AppToolRouting& routing) override;
    platform::async::Task<Result<nlohmann::json>> handle_video_context(nlohmann::json request_id,
                                                                      nlohmann::json arguments,
                                                                      const route::AppToolRouting& routing) override;
    platform::async::Task<Result<nlohmann::json>> handle_explainer_video(nlohmann::json request_id,
                                                                        nlohmann::json arguments,
                                                                        const route::AppToolRouting& routing) override;
};

} // namespace tovalo::services::agent_tools::gemini_tools
