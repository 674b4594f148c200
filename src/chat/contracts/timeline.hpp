// The small records and enumerations that timeline rows, their actions and the
// load results carry, and the ordering key of timeline rows.
#pragma once

#include "chat/contracts/attachment_kind.hpp"
#include "error/app_error.hpp"

#include <nlohmann/json_fwd.hpp>

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tovalo::chat::contracts {

enum class ChatAgentMessageDelivery : std::uint8_t { Async };
inline constexpr std::array<std::string_view, 1> kChatAgentMessageDeliveryNames{"async"};

enum class ChatTimelineActivityMarkerKind : std::uint8_t {
    TaskStarted, TaskCompleted, TaskFailed, TaskCancelled, TurnAborted, ContextCompacting, ContextCompacted,
    ThreadRolledBack
};
inline constexpr std::array<std::string_view, 8> kChatTimelineActivityMarkerKindNames{
    "task-started", "task-completed", "task-failed", "task-cancelled",
    "turn-aborted", "context-compacting", "context-compacted", "thread-rolled-back"};

enum class ChatPatchStatus : std::uint8_t { Requested, InProgress, Completed, Failed, Declined };
inline constexpr std::array<std::string_view, 5> kChatPatchStatusNames{"requested", "in-progress", "completed",
                                                                       "failed", "declined"};

enum class ChatStorageFormat : std::uint8_t { Indexed, Native };
inline constexpr std::array<std::string_view, 2> kChatStorageFormatNames{"indexed", "native"};

constexpr std::string_view to_string(ChatAgentMessageDelivery v) {
    return kChatAgentMessageDeliveryNames[static_cast<std::size_t>(v)];
}
constexpr std::string_view to_string(ChatTimelineActivityMarkerKind v) {
    return kChatTimelineActivityMarkerKindNames[static_cast<std::size_t>(v)];
}
constexpr std::string_view to_string(ChatPatchStatus v) { return kChatPatchStatusNames[static_cast<std::size_t>(v)]; }
constexpr std::string_view to_string(ChatStorageFormat v) { return kChatStorageFormatNames[static_cast<std::size_t>(v)]; }

struct ChatAgentQuestionOption {
    std::string label;
    std::optional<std::string> description;

    bool operator==(const ChatAgentQuestionOption&) const = default;
};

struct ChatAgentQuestion {
    std::string title;
    std::vector<ChatAgentQuestionOption> options;  // omitted when empty
    bool multi_select = false;                     // omitted when false
    std::optional<std::string> answer;

    bool operator==(const ChatAgentQuestion&) const = default;
};

struct CapturedBrowserMarkdown {
    std::string markdown;
    std::string url;
    std::optional<std::string> title;
    std::optional<std::int64_t> captured_at;

    bool operator==(const CapturedBrowserMarkdown&) const = default;
};

// "type" first: "add", "delete", or "update" with an optional "movePath".
struct ChatFileChangeKind {
    enum class Type : std::uint8_t { Add, Delete, Update };
    Type type = Type::Update;
    std::optional<std::string> move_path;  // only for an update

    bool operator==(const ChatFileChangeKind&) const = default;
};

struct ChatFileChange {
    std::string path;
    ChatFileChangeKind kind;
    std::string diff;
    std::optional<std::uint32_t> initial_modified_line_number;

    bool operator==(const ChatFileChange&) const = default;
};

// An attachment as the history projections produce it; the row that shows it
// writes the fields itself.
struct ChatTimelineAttachment {
    std::string path;
    std::string name;
    std::optional<std::string> mime_type;
    std::optional<std::string> display_folder;
    ChatTimelineAttachmentKind kind = ChatTimelineAttachmentKind::File;
    ChatTimelineAttachmentSource source = ChatTimelineAttachmentSource::File;

    bool operator==(const ChatTimelineAttachment&) const = default;
};

// An attachment as it was sent with a user message, read back from stored JSON.
struct SentAttachment {
    std::string path;
    std::string name;
    ChatTimelineAttachmentKind kind = ChatTimelineAttachmentKind::File;
    std::optional<std::string> mime_type;

    bool operator==(const SentAttachment&) const = default;
};

// The position of a timeline row. Rows sort by their ordering keys: positioned
// rows (form 0 before form 1) before live rows before synthetic rows.
class TimelineSourceOrder {
public:
    enum class Form : std::uint8_t { Positioned0, Positioned1, Live, Synthetic };

    static TimelineSourceOrder positioned(bool form_one, std::uint64_t position, std::uint32_t sub_position);
    static TimelineSourceOrder live(std::uint64_t sequence);
    static TimelineSourceOrder synthetic(std::uint64_t sequence);
    // A new live (synthetic) order numbered from a process-wide counter of its
    // own, starting at 0: every call gets a distinct, increasing number.
    static TimelineSourceOrder next_live();
    static TimelineSourceOrder next_synthetic();

    Form form() const { return form_; }
    bool is_live() const { return form_ == Form::Live; }
    // [0, 0|1, position, sub-position], [2, sequence] or [3, sequence].
    std::vector<std::uint64_t> ordering_key() const;
    // Element by element; a key that is a prefix of another sorts first.
    auto operator<=>(const TimelineSourceOrder& other) const { return ordering_key() <=> other.ordering_key(); }
    bool operator==(const TimelineSourceOrder& other) const { return ordering_key() == other.ordering_key(); }

private:
    TimelineSourceOrder(Form form, std::uint64_t first, std::uint32_t second)
        : form_(form), first_(first), second_(second) {}
    Form form_;
    std::uint64_t first_;   // position or sequence number
    std::uint32_t second_;  // sub-position
};

std::string to_json_text(const ChatAgentQuestionOption& option);
nlohmann::json to_json_value(const ChatAgentQuestionOption& option);
std::string to_json_text(const ChatAgentQuestion& question);
nlohmann::json to_json_value(const ChatAgentQuestion& question);
std::string to_json_text(const CapturedBrowserMarkdown& page);
nlohmann::json to_json_value(const CapturedBrowserMarkdown& page);
std::string to_json_text(const ChatFileChangeKind& kind);
nlohmann::json to_json_value(const ChatFileChangeKind& kind);
std::string to_json_text(const ChatFileChange& change);
nlohmann::json to_json_value(const ChatFileChange& change);
std::string to_json_text(const TimelineSourceOrder& order);
nlohmann::json to_json_value(const TimelineSourceOrder& order);
std::string to_json_text(ChatAgentMessageDelivery delivery);
nlohmann::json to_json_value(ChatAgentMessageDelivery delivery);
std::string to_json_text(ChatTimelineActivityMarkerKind kind);
nlohmann::json to_json_value(ChatTimelineActivityMarkerKind kind);
std::string to_json_text(ChatPatchStatus status);
nlohmann::json to_json_value(ChatPatchStatus status);
std::string to_json_text(ChatStorageFormat format);
nlohmann::json to_json_value(ChatStorageFormat format);

// Ordered forms, for the records that nest these (keys in declared order).
nlohmann::ordered_json to_ordered_json(const ChatAgentQuestion& question);
nlohmann::ordered_json to_ordered_json(const CapturedBrowserMarkdown& page);
nlohmann::ordered_json to_ordered_json(const ChatFileChange& change);
nlohmann::ordered_json to_ordered_json(const TimelineSourceOrder& order);

// Member writers of the optional members: null for an absent value; the
// holding record decides whether to leave the key out.
nlohmann::json to_json_value(const std::optional<ChatPatchStatus>& status);
nlohmann::json to_json_value(const std::optional<ChatAgentMessageDelivery>& delivery);
nlohmann::json to_json_value(const std::optional<ChatTimelineActivityMarkerKind>& kind);
nlohmann::json to_json_value(const std::optional<CapturedBrowserMarkdown>& page);

// "path", "name", "kind" required, "mimeType" missing or null is none; unknown keys ignored.
Result<SentAttachment> read_sent_attachment(const nlohmann::json& value);

} // namespace tovalo::chat::contracts
