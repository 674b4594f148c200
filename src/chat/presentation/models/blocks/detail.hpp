// The detail pane of an activity row.
#pragma once

#include "chat/contracts/timeline.hpp"
#include "chat/presentation/content/command_output/models.hpp"

#include <nlohmann/json_fwd.hpp>

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tovalo::chat::presentation::models::blocks {

enum class ChatPresentationDetailFormat : std::uint8_t { Markdown, Plaintext, Shell };
// Indexed by the enumerator's value, so the names must keep the enum's order, and a new format
// needs its name at the same place.
inline constexpr std::array<std::string_view, 3> kChatPresentationDetailFormatNames{"markdown", "plaintext", "shell"};

// The format must be one of the enumerators, as its value is used as the index unchecked: Shell
// has the value 2 and gives "shell".
constexpr std::string_view wire_name(ChatPresentationDetailFormat format) {
    return kChatPresentationDetailFormatNames[static_cast<std::size_t>(format)];
}

struct ChatPresentationDetailView {
    std::string title;
    std::string content;
    ChatPresentationDetailFormat format = ChatPresentationDetailFormat::Plaintext;
    std::optional<std::string> path_label;
    std::optional<std::string> web_url;
    std::optional<std::string> language_hint;
    std::optional<std::string> source_path;
    std::optional<std::uint32_t> content_start_line_number;
    std::optional<std::uint32_t> content_end_line_number;
    // The activity's command_output() returns a pointer into this member, so it is valid only
    // while the detail stays in place. The row filter compares the command held here with the
    // row's shell command.
    std::optional<content::command_output::models::ChatPresentationCommandOutput> command_output;
    std::optional<contracts::CapturedBrowserMarkdown> captured_browser_markdown;
    // Never written: the detail stands alone and is taken whole when rows merge.
    bool self_contained = false;

    // Compares self_contained as well, so two details that write the same JSON can still be
    // unequal.
    bool operator==(const ChatPresentationDetailView&) const = default;
};

// Absent members left out.
std::string to_json_text(const ChatPresentationDetailView& detail);
nlohmann::json to_json_value(const ChatPresentationDetailView& detail);
nlohmann::ordered_json to_ordered_json(const ChatPresentationDetailView& detail);

} // namespace tovalo::chat::presentation::models::blocks
