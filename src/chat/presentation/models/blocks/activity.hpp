// An activity row's content: a tool call, command, patch, event or other work
// item shown as a titled row, with the facts the merges need but the row never
// sends.
#pragma once

#include "chat/contracts/timeline.hpp"
#include "chat/contracts/timeline_tool.hpp"
#include "chat/contracts/tool.hpp"
#include "chat/presentation/content/app_tools/app_tool.hpp"
#include "chat/presentation/messages/message.hpp"
#include "chat/presentation/models/blocks/command_output_contract.hpp"
#include "chat/presentation/models/blocks/detail.hpp"
#include "chat/presentation/models/blocks/file_reference.hpp"
#include "chat/presentation/syntax/shell/embedded_ranges/code_range.hpp"
#include "chat/presentation/timeline/actions.hpp"

#include <nlohmann/json_fwd.hpp>

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tovalo::chat::presentation::models::blocks {

using syntax::shell::embedded_ranges::ShellEmbeddedCodeRange;
using timeline::actions::ChatPresentationAction;

enum class ChatPresentationActivityKind : std::uint8_t {
    Command, CommandOutput, Patch, FileReference, Reasoning, Event, Tool, LivePlan
};
inline constexpr std::array<std::string_view, 8> kChatPresentationActivityKindNames{
    "command", "command-output", "patch", "file-reference", "reasoning", "event", "tool", "live-plan"};

enum class ChatPresentationActivityStatus : std::uint8_t { InProgress, Completed, Failed, Declined };
inline constexpr std::array<std::string_view, 4> kChatPresentationActivityStatusNames{"in-progress", "completed",
                                                                                      "failed", "declined"};

enum class ChatPresentationActivityDisplayMode : std::uint8_t { Routine, Default, Collapsed };
inline constexpr std::array<std::string_view, 3> kChatPresentationActivityDisplayModeNames{"routine", "default",
                                                                                           "collapsed"};

enum class ChatPresentationTextStyle : std::uint8_t { Plaintext, Code, Path };
inline constexpr std::array<std::string_view, 3> kChatPresentationTextStyleNames{"plaintext", "code", "path"};

// Which half of a tool call a row is.
enum class ChatPresentationActivityLifecycle : std::uint8_t { Call, Output };

constexpr std::string_view wire_name(ChatPresentationActivityKind v) {
    return kChatPresentationActivityKindNames[static_cast<std::size_t>(v)];
}
constexpr std::string_view wire_name(ChatPresentationActivityStatus v) {
    return kChatPresentationActivityStatusNames[static_cast<std::size_t>(v)];
}
constexpr std::string_view wire_name(ChatPresentationActivityDisplayMode v) {
    return kChatPresentationActivityDisplayModeNames[static_cast<std::size_t>(v)];
}
constexpr std::string_view wire_name(ChatPresentationTextStyle v) {
    return kChatPresentationTextStyleNames[static_cast<std::size_t>(v)];
}

struct ChatPresentationActivityDisplay {
    ChatPresentationActivityDisplayMode mode = ChatPresentationActivityDisplayMode::Default;
    ChatPresentationTextStyle summary_style = ChatPresentationTextStyle::Plaintext;
    std::optional<std::string> signal;  // the short status text at the row's end

    bool operator==(const ChatPresentationActivityDisplay&) const = default;
};

struct ChatPresentationActivity {
    std::string title;
    ChatPresentationActivityKind kind = ChatPresentationActivityKind::Tool;
    std::optional<ChatPresentationActivityStatus> status;
    ChatPresentationActivityDisplay display;
    std::optional<contracts::ChatTimelineActivityMarkerKind> marker_kind;
    std::optional<std::string> shell_command;
    std::optional<std::string> formatted_shell_command;
    std::vector<ShellEmbeddedCodeRange> formatted_shell_command_embedded_ranges;
    std::vector<ShellEmbeddedCodeRange> shell_command_embedded_ranges;
    std::optional<std::string> subtitle;
    std::optional<std::string> body;
    std::optional<contracts::ChatLivePlan> live_plan;
    std::optional<messages::ChatPresentationMessage> message;
    std::optional<ChatPresentationDetailView> detail;
    std::optional<ChatPresentationAction> action;
    std::vector<ChatPresentationFileReference> file_references;
    std::optional<std::string> tool_call_id;
    std::optional<contracts::ChatExplainerVideo> explainer_video;

    // Never written to JSON; they steer the merges.
    std::optional<std::int64_t> duration_ms;
    std::optional<ChatPresentationActivityLifecycle> lifecycle;
    std::optional<CommandOutputContractError> command_output_contract_error;
    std::optional<std::string> working_directory;
    std::optional<contracts::ChatUnsentMark> unsent_mark;
    std::optional<content::app_tools::AppTool> app_tool;
    std::optional<contracts::ChatToolCategory> tool_category;
    // Raised by whoever rewrites the row's command output, so that the live
    // merges keep the newest output.
    std::optional<std::uint64_t> command_output_generation;

    // A detail that carries a command output locator.
    const content::command_output::models::ChatPresentationCommandOutput* command_output() const {
        return detail && detail->command_output ? &*detail->command_output : nullptr;
    }

    // The signal from the first file reference's lines: "Lines {}-{} ({})" for
    // a range, "Line {}" for one line, none without a line. Always replaces it.
    void update_display_signal_from_file_references();

    bool operator==(const ChatPresentationActivity&) const = default;
};

// Absent members left out (the "action" included), both range lists always.
std::string to_json_text(const ChatPresentationActivityDisplay& display);
nlohmann::json to_json_value(const ChatPresentationActivityDisplay& display);
std::string to_json_text(const ChatPresentationActivity& activity);
nlohmann::json to_json_value(const ChatPresentationActivity& activity);
nlohmann::ordered_json to_ordered_json(const ChatPresentationActivity& activity);

} // namespace tovalo::chat::presentation::models::blocks
