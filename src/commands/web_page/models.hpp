// The answers of the page and image fetch commands.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <optional>
#include <string>

namespace tovalo::commands::web_page::models {

struct ChatWebPageHtml {
    std::string url;
    std::string final_url;
    std::optional<std::string> content_type; // as received; none when absent or not visible ASCII
    std::string html;
};

struct ChatWebPageImage {
    std::string url;
    std::string final_url;
    std::string content_type; // of the embedded bytes
    std::string data_url;
};

// Keys in declared order: "url", "finalUrl", "contentType", "html".
nlohmann::ordered_json to_ordered_json(const ChatWebPageHtml& page);
// Keys in declared order: "url", "finalUrl", "contentType", "dataUrl".
nlohmann::ordered_json to_ordered_json(const ChatWebPageImage& image);

} // namespace tovalo::commands::web_page::models
