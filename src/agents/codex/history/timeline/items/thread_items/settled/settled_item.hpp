// The timeline entry of one finished Codex thread item: what saved history
// pages show, and what the live projection shows once an item completed.
// Items are outside input: an unknown type or an unusable member gives no
// entry or an absent part, never an error.
#pragma once

#include "chat/contracts/timeline_entry.hpp"

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace tovalo::agents::codex::history::timeline::items::thread_items::settled {

// The item's "id" (an empty one too), else "{prefix}-{timestamp}". A running
// item and its completed form take the same id, so the row updates in place.
std::string item_entry_id(std::string_view id_prefix, std::int64_t timestamp, const nlohmann::json& item);

// The query and tool record of a web search when the item says what it
// searched for or acted on (a query, a subject or a link); both absent otherwise.
std::pair<std::optional<std::string>, std::optional<chat::contracts::ChatTimelineTool>> described_web_search(
    const nlohmann::json& item);

// None for "commandExecution", the collaboration types and any unknown type.
std::optional<chat::contracts::ChatTimelineEntry> timeline_entry_from_app_server_item(std::string_view id_prefix,
                                                                                      std::int64_t timestamp,
                                                                                      const nlohmann::json& item);

// A reasoning row: no detail, a synthetic order.
chat::contracts::ChatTimelineEntry build_reasoning_entry(std::string id, std::int64_t timestamp, std::string title,
                                                         std::optional<std::string> body);

std::optional<chat::contracts::ChatTimelineEntry> image_view_entry_from_app_server_item(std::string id,
                                                                                        std::int64_t timestamp,
                                                                                        const nlohmann::json& item);
std::optional<chat::contracts::ChatTimelineEntry> image_generation_entry_from_app_server_item(
    std::string id, std::int64_t timestamp, const nlohmann::json& item);
chat::contracts::ChatTimelineEntry review_mode_entry_from_app_server_item(std::string id, std::int64_t timestamp,
                                                                          const nlohmann::json& item,
                                                                          std::string title);

// An agent reply holding one image.
chat::contracts::ChatTimelineEntry image_attachment_entry(std::string id, std::int64_t timestamp, std::string text,
                                                          chat::contracts::ChatTimelineAttachment attachment);

} // namespace tovalo::agents::codex::history::timeline::items::thread_items::settled
