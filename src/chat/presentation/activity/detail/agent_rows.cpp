/*
 * Turns a message passed between agents into one finished activity row. The message and its
 * preview are built first, the activity kind then picks the row's kind, status and lifecycle, and
 * a message that was not sent finally overrides that status. Title and signal are read from the
 * message itself, so the activity kind has no say in them.
 */
#include "chat/presentation/activity/detail/agent_rows.hpp"

#include "chat/presentation/activity/detail/row_kinds.hpp"
#include "chat/presentation/messages/preview.hpp"
#include "chat/presentation/messages/session_message_rows.hpp"
#include "chat/presentation/models/text/text.hpp"

#include <utility>

namespace tovalo::chat::presentation::activity::detail::agent_rows {

using namespace models::blocks;
using contracts::ChatTimelineActivityKind;

// The output status matters only for a message that was not sent; for any other delivery the row's
// status follows from the activity kind alone.
ChatPresentationActivity message_activity_presentation(const contracts::ChatTimelineInterAgentMessage& agent_message,
                                                       const std::optional<std::string>& summary,
                                                       const std::optional<std::string>& text,
                                                       std::optional<ChatTimelineActivityKind> activity_kind,
                                                       const std::optional<std::string>& tool_call_id,
                                                       contracts::ChatToolOutputStatus output_status) {
    auto message = messages::agent_message(agent_message);
    message.preview = messages::message_preview(summary, text);

    ChatPresentationActivity row;
    row.title = message.title();
    if (activity_kind == ChatTimelineActivityKind::Reasoning) {
        row.kind = ChatPresentationActivityKind::Reasoning;
    } else if (row_kinds::is_event(activity_kind)) {
        row.kind = ChatPresentationActivityKind::Event;
    } else {
        row.kind = ChatPresentationActivityKind::Tool;
    }
    row.status = row_kinds::tool_status(activity_kind);
    row.lifecycle = row_kinds::lifecycle(activity_kind);
    row.display.mode = ChatPresentationActivityDisplayMode::Default;
    row.display.summary_style = ChatPresentationTextStyle::Plaintext;
    row.display.signal = message.signal();
    // Has to come after the status set from the activity kind, because it replaces it. An unsent
    // message can't show as a success: Declined stays Declined, while Success and Error both give
    // Failed.
    if (message.delivery == messages::ChatPresentationMessageDelivery::NotSent) {
        row.status = output_status == contracts::ChatToolOutputStatus::Declined ? ChatPresentationActivityStatus::Declined
                                                                                 : ChatPresentationActivityStatus::Failed;
    }
    row.subtitle = models::text::non_empty_opt(summary);
    row.body = models::text::non_empty_opt(text);
    // Title, signal and delivery are read before this move; afterwards the local message no longer
    // has dependable contents.
    row.message = std::move(message);
    row.tool_call_id = tool_call_id;
    return row;
}

} // namespace tovalo::chat::presentation::activity::detail::agent_rows
