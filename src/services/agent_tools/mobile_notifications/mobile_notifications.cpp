#include "services/agent_tools/mobile_notifications/mobile_notifications.hpp"

#include "platform/log/log.hpp"
#include "services/agent_tools/mobile_notifications/mobile_notifications_placeholder.hpp"
#include "utils/seams/process_slot.hpp"

namespace tovalo::services::agent_tools::mobile_notifications {

AsyncAgentMessageNotifier::~AsyncAgentMessageNotifier() = default;

namespace {

utils::seams::ProcessSlot<AsyncAgentMessageNotifier, PlaceholderAsyncAgentMessageNotifier>& async_agent_message_notifier_slot() {
    static utils::seams::ProcessSlot<AsyncAgentMessageNotifier, PlaceholderAsyncAgentMessageNotifier> slot;
    return slot;
}

} // namespace

void PlaceholderAsyncAgentMessageNotifier::notify(AsyncAgentMessageNotice notice) {
    LOG_DEBUG("app::services::agent_tools::mobile_notifications",
              "Mobile notifications are not available yet; no alert for {} message '{}' of session {}", notice.agent,
              notice.item_id, notice.session_id);
}

void notify_async_agent_message(std::string agent, std::string item_id, std::string session_id, std::string run_id,
                                std::optional<std::string> project_directory,
                                std::vector<chat::contracts::ChatAgentQuestion> questions, std::string text) {
    async_agent_message_notifier_slot().current()->notify(AsyncAgentMessageNotice{.agent = std::move(agent),
                                                                                 .item_id = std::move(item_id),
                                                                                 .session_id = std::move(session_id),
                                                                                 .run_id = std::move(run_id),
                                                                                 .project_directory = std::move(project_directory),
                                                                                 .questions = std::move(questions),
                                                                                 .text = std::move(text)});
}

std::shared_ptr<AsyncAgentMessageNotifier> install_async_agent_message_notifier(
    std::shared_ptr<AsyncAgentMessageNotifier> notifier) {
    return async_agent_message_notifier_slot().install(std::move(notifier));
}

} // namespace tovalo::services::agent_tools::mobile_notifications
