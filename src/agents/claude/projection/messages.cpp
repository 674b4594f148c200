/*
 * Turns the JSON of Claude messages into text, message classes and images, and writes the thinking
 * rows of the projection. classify() looks at the origin first, then at record flags, then at the
 * tags that open the text; no class means that none of these matched. Thinking arrives as stream
 * fragments or in whole records, and both go through set_thinking() under an id made of message
 * and ordinal, so the whole text replaces the streamed text in the same row. For a stream,
 * thinking_started() must run before thinking_delta(), with stream_message already set.
 */
#include "agents/claude/projection/messages.hpp"

#include "agents/claude/projection/json_fields.hpp"
#include "agents/claude/projection/projection.hpp"
#include "chat/timeline/attachments/attachments.hpp"
#include "utils/text/unicode.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace tovalo::agents::claude::projection::messages {

namespace {

constexpr std::string_view kReminderOpen = "<system-reminder>";
constexpr std::string_view kReminderClose = "</system-reminder>";
constexpr std::string_view kCoordinatorPrefix = "The coordinator sent a message while you were working:";
constexpr std::string_view kCoordinatorSuffix = "Address this before completing your current task.";
constexpr std::string_view kContinuation = "This session is being continued from a previous conversation";
constexpr std::string_view kCaveatTag = "<local-command-caveat>";
constexpr std::string_view kStdoutTag = "<local-command-stdout>";
constexpr std::string_view kStderrTag = "<local-command-stderr>";

// The value of the attribute from-name="..." in the text; none without a closing quote.
std::optional<std::string> messages_from_name_attribute(std::string_view text) {
    constexpr std::string_view kAttribute = "from-name=\"";
    const auto start = text.find(kAttribute);
    if (start == std::string_view::npos) return std::nullopt;
    const std::string_view rest = text.substr(start + kAttribute.size());
    const auto end = rest.find('"');
    if (end == std::string_view::npos) return std::nullopt;
    return std::string(rest.substr(0, end));
}

// Fields of origin win over what the text says. The name falls back to the from-name attribute,
// the body to the cross-session-message element and then to the whole text; a blank name counts as
// none.
ClaudeUserMessageClass::Peer messages_peer_class(const nlohmann::json& origin, const std::string& text) {
    std::optional<std::string> name;
    if (const std::string* given = fields::text(origin, "name")) {
        name = *given;
    } else {
        name = messages_from_name_attribute(text);
    }
    if (name && utils::text::is_blank(*name)) name.reset();
    std::string body;
    if (const std::string* given = fields::text(origin, "body")) {
        body = *given;
    } else if (auto tagged = tag_text(text, "cross-session-message")) {
        body = std::move(*tagged);
    } else {
        body = text;
    }
    return ClaudeUserMessageClass::Peer{ClaudeUserMessageClass::Peer::External{std::move(name)}, std::move(body)};
}

// Rebuilds the command line: the name "model" with the arguments "opus" gives "/model opus", and
// without arguments the trim leaves "/model". "/exit" has its own class, and its arguments are
// dropped.
std::optional<ClaudeUserMessageClass> messages_command_class(const std::string& text) {
    auto name = tag_text(text, "command-name");
    if (!name) return std::nullopt;
    if (name->empty() || !name->starts_with('/')) name->insert(0, "/");
    if (*name == "/exit") return ClaudeUserMessageClass{ClaudeUserMessageClass::Exit{}};
    const std::string arguments = tag_text(text, "command-args").value_or("");
    const std::string command = fmt::format("{} {}", *name, arguments);
    return ClaudeUserMessageClass{ClaudeUserMessageClass::LocalCommand{std::string(utils::text::trim(command))}};
}

} // namespace

std::string text_blocks(const nlohmann::json& message, std::string_view separator) {
    const nlohmann::json* content = fields::member(message, "content");
    if (content == nullptr) return {};
    if (content->is_string()) return content->get<std::string>();
    if (!content->is_array()) return {};
    std::string joined;
    // A flag rather than a test for empty text, so an empty first block still counts: "" and "b"
    // joined with "-" give "-b".
    bool first = true;
    for (const auto& block : *content) {
        if (!fields::text_is(block, "type", "text")) continue;
        const std::string* part = fields::text(block, "text");
        if (part == nullptr) continue;
        if (!first) joined.append(separator);
        joined.append(*part);
        first = false;
    }
    return joined;
}

// Keeps what lies outside the reminders, so "a<system-reminder>x</system-reminder>b" becomes "ab",
// and trims the result once at the end.
std::string strip_system_reminders(std::string_view text) {
    std::string output;
    std::string_view rest = text;
    while (true) {
        const auto open = rest.find(kReminderOpen);
        if (open == std::string_view::npos) {
            output.append(rest);
            break;
        }
        output.append(rest.substr(0, open));
        const auto close = rest.find(kReminderClose, open + kReminderOpen.size());
        // A reminder that is never closed swallows the rest of the text; what came before it is
        // already in output.
        if (close == std::string_view::npos) break;
        rest = rest.substr(close + kReminderClose.size());
    }
    return std::string(utils::text::trim(output));
}

std::optional<std::string> tag_text(std::string_view text, std::string_view tag) {
    const std::string opening = fmt::format("<{}", tag);
    const auto start = text.find(opening);
    if (start == std::string_view::npos) return std::nullopt;
    const auto after = start + opening.size();
    if (after >= text.size()) return std::nullopt;
    // The next character must end the tag name, so "<command-names>" is not taken for
    // "command-name". A blank, tab or newline here lets the opening tag carry attributes.
    const char next = text[after];
    if (next != '\t' && next != '\n' && next != ' ' && next != '>') return std::nullopt;
    const auto opening_end = text.find('>', after);
    if (opening_end == std::string_view::npos) return std::nullopt;
    const auto body_start = opening_end + 1;
    const auto closing = text.find(fmt::format("</{}>", tag), body_start);
    if (closing == std::string_view::npos) return std::nullopt;
    return std::string(utils::text::trim(text.substr(body_start, closing - body_start)));
}

std::optional<std::string> non_empty(std::string_view text) {
    if (utils::text::is_blank(text)) return std::nullopt;
    return std::string(text);
}

// The order of the tests decides the class: a coordinator message whose text opens with a command
// tag is still a peer message, because origin is tested before the text.
std::optional<ClaudeUserMessageClass> classify(const nlohmann::json& record) {
    using Class = ClaudeUserMessageClass;
    const std::string joined = text_blocks(fields::member_or_null(record, "message"), "\n");
    const std::string text(utils::text::trim(joined));
    const nlohmann::json& origin = fields::member_or_null(record, "origin");

    // This is the one kind of task notification that message() lets through. Its body is the
    // untrimmed text, and the sender gets no name.
    if (fields::text_is(origin, "kind", "task-notification") && fields::text_is(origin, "subkind", "peer-send-message")) {
        return Class{Class::Peer{Class::Peer::External{}, joined}};
    }
    if (fields::text_is(origin, "kind", "coordinator")) {
        std::string_view body = text;
        // Prefix and suffix are removed independently, so a message with just one of them still
        // loses it. Trailing blanks go first because ends_with() needs the suffix at the very end.
        if (body.starts_with(kCoordinatorPrefix)) body.remove_prefix(kCoordinatorPrefix.size());
        body = utils::text::trim_end(body);
        if (body.ends_with(kCoordinatorSuffix)) body.remove_suffix(kCoordinatorSuffix.size());
        return Class{Class::Peer{Class::Peer::Coordinator{}, std::string(utils::text::trim(body))}};
    }
    if (fields::text_is(origin, "kind", "peer")) return Class{messages_peer_class(origin, text)};

    const bool meta_or_synthetic = fields::is_true(record, "is_meta") || fields::is_true(record, "isSynthetic");
    // The continuation phrase counts only in a meta or synthetic record; the same words in an
    // ordinary prompt do not make it a summary. The isCompactSummary flag is enough by itself.
    if (fields::is_true(record, "isCompactSummary") || (meta_or_synthetic && text.starts_with(kContinuation))) {
        return Class{Class::CompactSummary{text}};
    }
    if (fields::text_is(fields::member_or_null(record, "turnEnd"), "outcome", "cancelled")) {
        return Class{Class::Cancelled{}};
    }
    if (text.starts_with(kCaveatTag)) return Class{Class::CommandCaveat{}};
    if (text.size() > 8 && text.starts_with("<command-")) {
        // Without a readable command-name element the text falls through and gets no class.
        if (auto command = messages_command_class(text)) return command;
    }
    if (text.starts_with(kStdoutTag) || text.starts_with(kStderrTag)) {
        std::string output;
        // Stdout comes before stderr whatever their order in the text, and an empty part adds no
        // line. If both are empty, the class is still returned with empty output.
        for (const auto* tag : {"local-command-stdout", "local-command-stderr"}) {
            auto part = tag_text(text, tag);
            if (!part || part->empty()) continue;
            if (!output.empty()) output.push_back('\n');
            output.append(*part);
        }
        return Class{Class::LocalCommandOutput{std::move(output)}};
    }
    return std::nullopt;
}

chat::contracts::ChatTimelineActivity note_activity(chat::contracts::ChatTimelineActivityKind kind,
                                                    std::string_view title) {
    chat::contracts::ChatTimelineActivity activity;
    activity.title = std::string(title);
    activity.activity_kind = kind;
    return activity;
}

// Record and tool use ids come from the transcript. Prompt images and tool
// result images are named by one rule, and a name keeps only characters that
// are safe anywhere a file name goes: real ids ([A-Za-z0-9_-]) are unchanged.
std::string image_name(std::string_view row_id, std::size_t number) {
    std::string name = fmt::format("{}-image-{}", row_id, number);
    for (char& c : name) {
        const bool kept = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
                          c == '-';
        if (!kept) c = '_';
    }
    return name;
}

std::vector<NumberedImage> base64_images(const nlohmann::json& content, std::string_view name_id,
                                         chat::contracts::ChatTimelineAttachmentSource source) {
    std::vector<NumberedImage> images;
    if (!content.is_array()) return images;
    std::size_t number = 0;
    for (const auto& block : content) {
        if (!fields::text_is(block, "type", "image")) continue;
        const nlohmann::json& image_source = fields::member_or_null(block, "source");
        if (!fields::text_is(image_source, "type", "base64")) continue;
        // The number is used up before the data is checked. For a base64 block without data
        // followed by a complete one, the complete one gets number 1; an image with another source
        // type takes no number.
        const std::size_t this_number = number++;
        const std::string* media_type = fields::text(image_source, "media_type");
        const std::string* data = fields::text(image_source, "data");
        if (media_type == nullptr || data == nullptr) continue;
        auto attachment = chat::timeline::attachments::build_image_attachment(
            fmt::format("data:{};base64,{}", *media_type, *data), image_name(name_id, this_number), source);
        if (attachment) images.push_back({this_number, std::move(*attachment)});
    }
    return images;
}

} // namespace tovalo::agents::claude::projection::messages

namespace tovalo::agents::claude::projection {

// Creates the row if needed, then replaces its activity as a whole. The position is looked up
// after upsert(), which may have appended the row.
void Projection::set_activity(const std::string& id, std::int64_t time, ChatTimelineActivity activity) {
    upsert(id, ChatTimelineEntryKind::Activity, std::string(), time, std::nullopt, std::nullopt);
    const auto position = index(id);
    if (position) rows[*position].activity = std::move(activity);
}

void Projection::set_thinking(const std::string& message_id, std::uint64_t ordinal, std::string text,
                              std::int64_t time) {
    ChatTimelineActivity activity;
    activity.title = "Reasoning";
    activity.activity_kind = messages::kReasoningActivity;
    activity.summary_text = std::move(text);
    // The first thinking block of message "m1" gets the id "m1:thinking:0". row_source() depends
    // on this shape to find the message id before the first colon.
    set_activity(fmt::format("{}:thinking:{}", message_id, ordinal), time, std::move(activity));
}

// Ordinals count only thinking blocks, while the event's index counts all blocks of the message.
// With thinking at indexes 0 and 2 and text at 1, the ordinals are 0 and 1, the same numbers that
// thinking() gives whole records.
void Projection::thinking_started(const nlohmann::json& event) {
    if (!stream_message) return;
    std::uint64_t& count = stream_thinking_counts[*stream_message];
    if (const auto block_index = fields::unsigned_integer(event, "index")) {
        open_thinking = *block_index;
        thinking_ordinal = count;
    } else {
        // Without an index, later fragments cannot be matched to this block, so they are ignored.
        // The block is still counted, which keeps the ordinals of the following blocks right.
        open_thinking.reset();
    }
    ++count;
}

// The row itself is the buffer: its current summary is read, the fragment is added and the result
// is written back. Fragments for a block other than the open one are ignored.
void Projection::thinking_delta(const nlohmann::json& event, std::int64_t time) {
    if (!stream_message || !open_thinking) return;
    const auto block_index = fields::unsigned_integer(event, "index");
    if (!block_index || *block_index != *open_thinking) return;
    const std::string* fragment = fields::text(fields::member_or_null(event, "delta"), "thinking");
    const std::string id = fmt::format("{}:thinking:{}", *stream_message, thinking_ordinal);
    std::string text;
    if (const auto position = index(id)) {
        const auto& activity = rows[*position].activity;
        if (activity && activity->summary_text) text = *activity->summary_text;
    }
    if (fragment != nullptr) text.append(*fragment);
    // No row appears while the text is still blank, so blank fragments at the start are not kept.
    if (utils::text::is_blank(text)) return;
    const std::string message_id = *stream_message;
    set_thinking(message_id, thinking_ordinal, std::move(text), time);
}

std::vector<ChatTimelineAttachment> Projection::prompt_images(const nlohmann::json& content,
                                                              const std::string& row_id) const {
    std::vector<ChatTimelineAttachment> images;
    // The separate number is not needed here, since it is already part of the name given to each
    // attachment.
    for (auto& image : messages::base64_images(content, row_id, chat::contracts::ChatTimelineAttachmentSource::Pasted)) {
        images.push_back(std::move(image.attachment));
    }
    return images;
}

} // namespace tovalo::agents::claude::projection
