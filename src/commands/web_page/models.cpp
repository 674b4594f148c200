/*
 * Builds each JSON answer by assigning its keys one after another. An ordered_json keeps insertion
 * order, so the order of the statements is the order of the keys in the output.
 */
#include "commands/web_page/models.hpp"

#include <nlohmann/json.hpp>

namespace tovalo::commands::web_page::models {

nlohmann::ordered_json to_ordered_json(const ChatWebPageHtml& page) {
    nlohmann::ordered_json out;
    out["url"] = page.url;
    out["finalUrl"] = page.final_url;
    // A default-constructed value is JSON null, so the key is present even when there is no type.
    out["contentType"] = page.content_type ? nlohmann::ordered_json(*page.content_type) : nlohmann::ordered_json();
    out["html"] = page.html;
    return out;
}

nlohmann::ordered_json to_ordered_json(const ChatWebPageImage& image) {
    nlohmann::ordered_json out;
    out["url"] = image.url;
    out["finalUrl"] = image.final_url;
    out["contentType"] = image.content_type;
    out["dataUrl"] = image.data_url;
    return out;
}

nlohmann::ordered_json to_ordered_json(const ChatWebPageMarkdownPreview& preview) {
    nlohmann::ordered_json out;
    out["title"] = preview.title;
    out["markdown"] = preview.markdown;
    out["sourceUrl"] = preview.source_url;
    out["finalUrl"] = preview.final_url;
    return out;
}

} // namespace tovalo::commands::web_page::models
