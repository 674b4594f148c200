#include "services/agent_tools/mobile_notifications/mobile_notifications.hpp"

#include "platform/log/log.hpp"
#include "services/agent_tools/tool_calls/arguments.hpp"
#include "services/agent_tools/tool_calls/tool_declaration.hpp"
#include "utils/seams/process_slot.hpp"
#include "utils/text/characters.hpp"
#include "utils/text/unicode.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace tovalo::services::agent_tools::mobile_notifications {

AsyncAgentMessageNotifier::~AsyncAgentMessageNotifier() = default;

namespace {

// Before the program's runtime installs its notifier.
class UninstalledAsyncAgentMessageNotifier final : public AsyncAgentMessageNotifier {
public:
    void notify(AsyncAgentMessageNotice notice) override {
        LOG_DEBUG("app::services::agent_tools::mobile_notifications",
                  "No mobile alert notifier is installed; no alert for {} message '{}' of session {}", notice.agent,
                  notice.item_id, notice.session_id);
    }
};

utils::seams::ProcessSlot<AsyncAgentMessageNotifier, UninstalledAsyncAgentMessageNotifier>& notifier_slot() {
    static utils::seams::ProcessSlot<AsyncAgentMessageNotifier, UninstalledAsyncAgentMessageNotifier> slot;
    return slot;
}

} // namespace

nlohmann::json tool_spec(bool frequent) {
    const std::string_view label = frequent ? "frequent" : "important only";
    const std::string_view guidance =
        frequent ? "You may use it for meaningful milestones, completion, failures, or user decisions, but still avoid "
                   "routine progress updates."
                 : "Use it only when the user likely needs to review, decide, unblock you, or see a completed result "
                   "away from the desktop.";
    std::string description = fmt::format(
        "- tovalo.send_mobile_notification: sends a concise mobile push notification for this Tovalo session. User "
        "setting: {}. {}\n\nNotification writing constraints:\n- title: at most {} characters.\n- body: at most {} "
        "characters.\n- Put the most useful outcome or next action in the notification.\n- The desktop addresses the "
        "notification to the current session and run.",
        label, guidance, kTitleLimit, kBodyLimit);
    nlohmann::json schema = {
        {"type", "object"},
        {"additionalProperties", false},
        {"properties",
         {{"title",
           {{"type", "string"}, {"description", fmt::format("Notification title, at most {} characters.", kTitleLimit)}}},
          {"body",
           {{"type", "string"}, {"description", fmt::format("Notification body, at most {} characters.", kBodyLimit)}}}}},
        {"required", {"title", "body"}},
    };
    return ToolDeclaration{std::string(kToolName), std::move(description), std::move(schema)}.to_json();
}

std::expected<AgentNotification, std::string> parse_notification_tool_arguments(const nlohmann::json& arguments) {
    auto title = required_string(arguments, "title");
    if (!title) return std::unexpected(std::move(title).error());
    auto body = required_string(arguments, "body");
    if (!body) return std::unexpected(std::move(body).error());
    auto bounded_title = bounded_string(utils::text::trim(*title), "title", kTitleLimit);
    if (!bounded_title) return std::unexpected(std::move(bounded_title).error());
    auto bounded_body = bounded_string(utils::text::trim(*body), "body", kBodyLimit);
    if (!bounded_body) return std::unexpected(std::move(bounded_body).error());
    return AgentNotification{std::move(*bounded_title), std::move(*bounded_body)};
}

nlohmann::json agent_notification_payload(const AgentNotification& notification, const route::AppToolRoute& route) {
    return {
        {"type", "agent_notification"},
        {"title", notification.title},
        {"body", notification.body},
        {"sessionId", route.session_id},
        {"runId", route.active_run_id.value_or("")},
        {"projectDirectory", route.project_directory.value_or("")},
        {"source", "agentTool"},
    };
}

std::string single_line_cut(std::string_view text, std::size_t max) {
    std::string line;
    bool pending_space = false;
    for (const auto& c : utils::text::decode_lossy(text)) {
        if (utils::text::is_unicode_whitespace(c.cp)) {
            pending_space = !line.empty();
            continue;
        }
        if (pending_space) line.push_back(' ');
        pending_space = false;
        line.append(text.substr(c.offset, c.length));
    }
    if (utils::text::char_count(line) <= max) return line;
    if (max == 0) return {};
    std::string cut(utils::text::first_chars(line, max - 1));
    cut += "…";
    return cut;
}

bool NotifiedItems::should_notify(bool enabled, std::string_view item_id) {
    const auto id = utils::text::trim(item_id);
    if (id.empty() || !enabled) return false;
    if (!ids_.emplace(id).second) return false;
    order_.emplace_back(id);
    if (order_.size() > kRememberedItems) {
        ids_.erase(order_.front());
        order_.pop_front();
    }
    return true;
}

std::optional<std::pair<AgentNotification, route::AppToolRoute>> async_message_alert(
    const AsyncAgentMessageNotice& notice) {
    const bool question = !notice.questions.empty();
    const std::string& source = question ? notice.questions.front().title : notice.text;
    std::string body = single_line_cut(source, kBodyLimit);
    if (body.empty()) return std::nullopt;
    std::string title =
        single_line_cut(fmt::format("{} has a {}", notice.agent, question ? "question" : "message"), kTitleLimit);
    route::AppToolRoute route{notice.session_id, std::nullopt, notice.project_directory};
    if (!utils::text::is_blank(notice.run_id)) route.active_run_id = notice.run_id;
    return std::pair{AgentNotification{std::move(title), std::move(body)}, std::move(route)};
}

void notify_async_agent_message(std::string agent, std::string item_id, std::string session_id, std::string run_id,
                                std::optional<std::string> project_directory,
                                std::vector<chat::contracts::ChatAgentQuestion> questions, std::string text) {
    notifier_slot().current()->notify(AsyncAgentMessageNotice{.agent = std::move(agent),
                                                              .item_id = std::move(item_id),
                                                              .session_id = std::move(session_id),
                                                              .run_id = std::move(run_id),
                                                              .project_directory = std::move(project_directory),
                                                              .questions = std::move(questions),
                                                              .text = std::move(text)});
}

std::shared_ptr<AsyncAgentMessageNotifier> install_async_agent_message_notifier(
    std::shared_ptr<AsyncAgentMessageNotifier> notifier) {
    return notifier_slot().install(std::move(notifier));
}

} // namespace tovalo::services::agent_tools::mobile_notifications
