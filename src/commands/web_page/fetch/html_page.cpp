/*
 * Takes a link to decoded page text through a chain of checks, where any failure ends the
 * coroutine with its own error. Address, status, declared length, content type and content
 * encoding are all settled before the body is read, so a page refused by one of them costs no body
 * read here. The bytes then go to text::decode_web_page_text together with the header they came
 * with.
 */
#include "commands/web_page/fetch/html_page.hpp"

#include "commands/web_page/fetch/fetch.hpp"
#include "commands/web_page/fetch/text.hpp"
#include "commands/web_page/security/validation.hpp"
#include "platform/async/runtime.hpp"

#include <fmt/format.h>

namespace tovalo::commands::web_page::fetch {

platform::async::Task<Result<models::ChatWebPageHtml>> chat_fetch_web_page_html(std::string url_text) {
    auto url = security::validation::validate_web_page_url(url_text);
    if (!url) co_return Err(url.error());
    auto fetched = co_await fetch_web_page_response(std::move(*url), std::string(kPageAccept));
    if (!fetched) co_return Err(fetched.error());
    WebPageResponse response = std::move(*fetched);
    auto status = check_page_status(response);
    if (!status) co_return Err(status.error());
    // An oversized page is refused here on its declared length alone. A response that declares
    // none passes, and the limited read below holds it to the same cap.
    if (auto length = response.content_length(); length && *length > kPageBodyCap) {
        co_return Err(AppError::invalid_response(fmt::format("Page is too large to preview: {} bytes", *length)));
    }
    models::ChatWebPageHtml page;
    page.url = std::move(url_text);
    // Whatever is needed from the response is taken before the body read, which consumes it by
    // move.
    page.final_url = response.final_url();
    page.content_type = response.visible_header("Content-Type");
    auto type_ok = security::validation::validate_web_page_content_type(page.content_type);
    if (!type_ok) co_return Err(type_ok.error());
    auto encoding_ok = validate_web_page_content_encoding(response);
    if (!encoding_ok) co_return Err(encoding_ok.error());
    auto body = co_await response_body::read_response_bytes_limited(std::move(response), kPageBodyCap);
    if (!body) co_return Err(body.error());
    auto html = text::decode_web_page_text(*body, page.content_type);
    if (!html) co_return Err(html.error());
    page.html = std::move(*html);
    co_return page;
}

} // namespace tovalo::commands::web_page::fetch
