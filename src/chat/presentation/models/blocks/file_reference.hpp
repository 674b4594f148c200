// A workspace file that an activity row points at, with an optional place in it.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <optional>
#include <string>

namespace tovalo::chat::presentation::models::blocks {

struct ChatPresentationFileReference {
    std::string path;
    std::string name;
    std::optional<std::string> display_folder;
    std::optional<std::uint32_t> line_number;
    std::optional<std::uint32_t> column_number;
    std::optional<std::uint32_t> end_line_number;
    std::optional<std::uint32_t> end_column_number;

    bool operator==(const ChatPresentationFileReference&) const = default;
};

// Absent members left out.
std::string to_json_text(const ChatPresentationFileReference& reference);
nlohmann::json to_json_value(const ChatPresentationFileReference& reference);
nlohmann::ordered_json to_ordered_json(const ChatPresentationFileReference& reference);

} // namespace tovalo::chat::presentation::models::blocks
