// The answers of the page and image fetch commands and of the link preview.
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

// A link's readable preview: the title (never empty), the Markdown document
// (a level-one heading with the title, an empty line, the content), the
// address as the caller wrote it and the address the content came from.
struct ChatWebPageMarkdownPreview {
    std::string title;
    std::string markdown;
    std::string source_url;
    std::string final_url;
};

// Keys in declared order: "url", "finalUrl", "contentType", "html".
nlohmann::ordered_json to_ordered_json(const ChatWebPageHtml& page);
// Keys in declared order: "url", "finalUrl", "contentType", "dataUrl".
nlohmann::ordered_json to_ordered_json(const ChatWebPageImage& image);
// Keys in declared order: "title", "markdown", "sourceUrl", "finalUrl".
nlohmann::ordered_json to_ordered_json(const ChatWebPageMarkdownPreview& preview);

} // namespace tovalo::commands::web_page::models
