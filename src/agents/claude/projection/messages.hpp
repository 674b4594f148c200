// Text of Claude user and assistant messages: joining text blocks, stripping
// injected system reminders, reading tagged elements, and telling prompts
// from the records the agent runtime injects (peer messages, compaction
// summaries, local commands, cancellations).
#pragma once

#include "chat/contracts/inter_agent_message.hpp"
#include "chat/contracts/timeline_entry.hpp"

#include <nlohmann/json_fwd.hpp>

#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace tovalo::agents::claude::projection::messages {

struct ClaudeUserMessageClass {
    struct Cancelled {
        bool operator==(const Cancelled&) const = default;
    };
    struct CompactSummary {
        std::string text;
        bool operator==(const CompactSummary&) const = default;
    };
    struct LocalCommand {
        std::string text;
        bool operator==(const LocalCommand&) const = default;
    };
    struct LocalCommandOutput {
        std::string text;
        bool operator==(const LocalCommandOutput&) const = default;
    };
    struct CommandCaveat {
        bool operator==(const CommandCaveat&) const = default;
    };
    struct Exit {
        bool operator==(const Exit&) const = default;
    };
    // A message the coordinator, or a sender outside this conversation, sent in.
    struct Peer {
        struct Coordinator {
            bool operator==(const Coordinator&) const = default;
        };
        struct External {
            std::optional<std::string> name;
            bool operator==(const External&) const = default;
        };
        std::variant<Coordinator, External> peer;
        std::string body;
        bool operator==(const Peer&) const = default;
    };
    std::variant<Cancelled, CompactSummary, LocalCommand, LocalCommandOutput, CommandCaveat, Exit, Peer> value;

    bool operator==(const ClaudeUserMessageClass&) const = default;
};

// The "content" text, or the "text" of its text blocks joined with `separator`.
std::string text_blocks(const nlohmann::json& message, std::string_view separator);
std::string strip_system_reminders(std::string_view text);
// The trimmed body of the first element named `tag`.
std::optional<std::string> tag_text(std::string_view text, std::string_view tag);
std::optional<std::string> non_empty(std::string_view text);
std::optional<ClaudeUserMessageClass> classify(const nlohmann::json& record);
// The shown name "{row id}-image-{number}" of an image a record carries, with
// every character outside [A-Za-z0-9_-] as "_": the id comes from the transcript.
std::string image_name(std::string_view row_id, std::size_t number);

// The base64 image blocks of a "content" array as attachments named after
// `name_id`, each with its number among the image blocks (a block whose
// source is unusable still takes its number, so names stay stable).
struct NumberedImage {
    std::size_t number = 0;
    chat::contracts::ChatTimelineAttachment attachment;
};
std::vector<NumberedImage> base64_images(const nlohmann::json& content, std::string_view name_id,
                                         chat::contracts::ChatTimelineAttachmentSource source);
chat::contracts::ChatTimelineActivity note_activity(chat::contracts::ChatTimelineActivityKind kind,
                                                    std::string_view title);

// The activity kinds the Claude projection writes.
inline constexpr auto kReasoningActivity = chat::contracts::ChatTimelineActivityKind::Reasoning;
inline constexpr auto kNoteActivity = chat::contracts::ChatTimelineActivityKind::Event;
inline constexpr auto kMessageActivity = chat::contracts::ChatTimelineActivityKind::SecondaryEvent;

} // namespace tovalo::agents::claude::projection::messages
