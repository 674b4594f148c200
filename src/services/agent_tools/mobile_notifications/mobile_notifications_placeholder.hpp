// Stands in for the automatic mobile alert until the agent tool runtime is
// built: sends nothing.
#pragma once

#include "services/agent_tools/mobile_notifications/mobile_notifications.hpp"

namespace tovalo::services::agent_tools::mobile_notifications {

class PlaceholderAsyncAgentMessageNotifier final : public AsyncAgentMessageNotifier {
public:
    void notify(AsyncAgentMessageNotice notice) override;
};

} // namespace tovalo::services::agent_tools::mobile_notifications
