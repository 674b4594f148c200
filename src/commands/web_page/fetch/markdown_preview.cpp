#include "commands/web_page/fetch/markdown_preview.hpp"

#include "commands/web_page/browser/browser.hpp"
#include "commands/web_page/fetch/html_page.hpp"
#include "commands/web_page/markdown/content.hpp"
#include "commands/web_page/security/validation.hpp"
#include "platform/async/runtime.hpp"
#include "platform/log/log.hpp"
#include "services/browser/bridge_calls/bridge_calls.hpp"

#include <nlohmann/json.hpp>

#include <limits>

namespace tovalo::commands::web_page::fetch {

namespace {

constexpr std::string_view kLogTarget = "commands::web_page::fetch";

std::int64_t now_ms() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

} // namespace

bool browser_client_is_live(const nlohmann::json& status, std::int64_t now) {
    if (!status.is_object()) return false;
    const auto it = status.find("lastClientSeenAt");
    if (it == status.end() || !it->is_number_integer()) return false;
    std::int64_t seen = 0;
    if (it->is_number_unsigned()) {
        const auto value = it->get<std::uint64_t>();
        if (value > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return false;
        seen = static_cast<std::int64_t>(value);
    } else {
        seen = it->get<std::int64_t>();
    }
    // Compared this way round so that no difference can overflow.
    return seen >= now - kBrowserClientLiveMs;
}

platform::async::Task<Result<models::ChatWebPageMarkdownPreview>> fetch_web_page_markdown_preview(
    std::string url_text) {
    auto url = security::validation::validate_web_page_url(url_text);
    if (!url) co_return Err(url.error());

    auto status = co_await services::browser::bridge_calls::browser_bridge_status();
    if (status && browser_client_is_live(*status, now_ms())) {
        // The browser connects wherever the name points; the same address
        // rules as the guarded fetch hold before the page is opened there.
        auto addresses = co_await security::validation::resolve_public_socket_addresses(*url);
        if (!addresses) co_return Err(addresses.error());
        auto preview = co_await browser::fetch_browser_rendered_web_page_markdown_preview(url_text, *url);
        if (preview) co_return std::move(*preview);
        LOG_WARN(kLogTarget, "Browser-rendered web page markdown preview failed: {}", preview.error().to_string());
    }

    auto page = co_await chat_fetch_web_page_html(std::move(url_text));
    if (!page) co_return Err(page.error());
    // Parsing and converting a large page takes seconds of CPU: keep it off
    // the async workers that every other command shares.
    co_return co_await platform::async::spawn_blocking([page = std::move(*page)] {
        return markdown::content::convert_web_page_to_markdown_preview(page);
    });
}

} // namespace tovalo::commands::web_page::fetch
