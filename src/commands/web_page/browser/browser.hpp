// The browser way of the link preview: the user's Chrome extension opens the
// page in a background tab of the user's own browser and returns what it
// extracted.
#pragma once

#include "commands/web_page/models.hpp"
#include "error/app_error.hpp"
#include "platform/async/task_fwd.hpp"
#include "platform/url/whatwg_url.hpp"

#include <nlohmann/json_fwd.hpp>

#include <string>

namespace tovalo::commands::web_page::browser {

// The extension's answer to "extract"; missing members keep these defaults.
struct BrowserExtractedPage {
    bool success = false;
    std::string title;
    std::string url;
    std::string markdown;
    std::string text;
    std::string error;
};

// An object with these keys or an array of the six values in declared order;
// a member of any other JSON type (null included) fails.
Result<BrowserExtractedPage> read_browser_extracted_page(const nlohmann::json& value);

// The extension's answer as a preview; its failure or unreadable data as an
// InvalidResponse error. "sourceUrl" is `url_text` exactly.
Result<models::ChatWebPageMarkdownPreview> browser_extract_result_to_preview(const std::string& url_text,
                                                                            const nlohmann::json& value);

// Sends "extract" for `url` through the browser bridge and waits the command's
// time-out for the answer.
platform::async::Task<Result<models::ChatWebPageMarkdownPreview>> fetch_browser_rendered_web_page_markdown_preview(
    std::string url_text, platform::url::Url url);

} // namespace tovalo::commands::web_page::browser
