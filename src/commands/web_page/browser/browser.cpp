/*
 * Gets a page preview by having the user's browser extract the page. The fetch function sends the
 * "extract" command over the bridge and passes the JSON answer to
 * browser_extract_result_to_preview, which reads it into a BrowserExtractedPage, picks the URL and
 * content to use, and leaves the conversion to the markdown module. Bridge errors are passed on as
 * they are, while unreadable or unsuccessful answers become InvalidResponse errors.
 */
#include "commands/web_page/browser/browser.hpp"

#include "commands/web_page/markdown/content.hpp"
#include "platform/async/runtime.hpp"
#include "platform/json/json.hpp"
#include "services/browser/bridge_calls/bridge_calls.hpp"
#include "utils/text/unicode.hpp"

#include <nlohmann/json.hpp>

#include <array>
#include <string_view>

namespace tovalo::commands::web_page::browser {

namespace {

// Listed in the order of the struct's members; keep the two in step, as an answer in array form
// has no keys to go by.
constexpr std::array<std::string_view, 6> kFields{"success", "title", "url", "markdown", "text", "error"};

// An absent key leaves `out` as it was, so the struct's default stays. A present member that is
// not a string is an error.
Result<void> read_text_member(const platform::json::ObjectReader& reader, std::string_view key, std::string& out) {
    const auto* member = reader.find(key);
    if (!member) return {};
    auto text = platform::json::read_string(*member);
    if (!text) return Err(text.error());
    out = std::move(*text);
    return {};
}

} // namespace

Result<BrowserExtractedPage> read_browser_extracted_page(const nlohmann::json& value) {
    auto reader = TRY(platform::json::ObjectReader::open_record(value, "struct BrowserExtractedPage", kFields, 0));
    BrowserExtractedPage page;
    if (const auto* success = reader.find("success")) page.success = TRY(platform::json::read_bool(*success));
    TRY(read_text_member(reader, "title", page.title));
    TRY(read_text_member(reader, "url", page.url));
    TRY(read_text_member(reader, "markdown", page.markdown));
    TRY(read_text_member(reader, "text", page.text));
    TRY(read_text_member(reader, "error", page.error));
    return page;
}

Result<models::ChatWebPageMarkdownPreview> browser_extract_result_to_preview(const std::string& url_text,
                                                                            const nlohmann::json& value) {
    auto page = read_browser_extracted_page(value);
    if (!page) {
        // The detail text is preferred; the full error text stands in when there is no detail, so
        // the message never ends at the colon for want of one.
        const AppError& e = page.error();
        return Err(AppError::invalid_response("Browser-rendered page extraction returned invalid data: " +
                                              (e.detail().empty() ? e.to_string() : e.detail())));
    }
    // `success` defaults to false, so an answer without that member, such as an empty object, ends
    // here with the general message.
    if (!page->success) {
        if (!utils::text::is_blank(page->error)) return Err(AppError::invalid_response(page->error));
        return Err(AppError::invalid_response("Browser-rendered page extraction failed."));
    }
    // The browser may have ended on another address than the one asked for. A blank reported URL
    // falls back to the requested text.
    const auto reported_url = utils::text::trim(page->url);
    std::string final_url = reported_url.empty() ? url_text : std::string(reported_url);
    // Markdown wins over plain text; the text is used, even if it is empty too, when the markdown
    // is blank.
    const std::string& content = utils::text::is_blank(page->markdown) ? page->text : page->markdown;
    return markdown::content::convert_extracted_markdown_to_preview(url_text, std::move(final_url), page->title,
                                                                     content);
}

platform::async::Task<Result<models::ChatWebPageMarkdownPreview>> fetch_browser_rendered_web_page_markdown_preview(
    std::string url_text, platform::url::Url url) {
    nlohmann::json arguments{{"url", url.href()},
                             {"newTab", true},
                             {"active", false},
                             {"closeAfter", true},
                             {"pageReadyTimeoutMs", 15000},
                             {"stableDomMs", 800}};
    // Worked out before the call below, which moves the arguments away.
    const auto wait = services::browser::bridge_calls::browser_command_timeout(arguments);
    auto answer = co_await services::browser::bridge_calls::call_user_browser_with_timeout("extract",
                                                                                          std::move(arguments), wait);
    if (!answer) co_return Err(answer.error());
    co_return browser_extract_result_to_preview(url_text, *answer);
}

} // namespace tovalo::commands::web_page::browser
