// The readable Markdown preview of a link, asked for by the phone. The page is
// rendered in the user's own browser when its extension was seen within the
// last minute; otherwise, or when that fails, it is fetched by the guarded
// fetch and converted here.
#pragma once

#include "commands/web_page/models.hpp"
#include "error/app_error.hpp"
#include "platform/async/task_fwd.hpp"

#include <nlohmann/json_fwd.hpp>

#include <chrono>
#include <cstdint>
#include <string>

namespace tovalo::commands::web_page::fetch {

// The extension counts as live this long after its last contact.
inline constexpr std::int64_t kBrowserClientLiveMs = 60'000;

platform::async::Task<Result<models::ChatWebPageMarkdownPreview>> fetch_web_page_markdown_preview(
    std::string url_text);

// Whether a bridge status shows an extension seen within the last minute at
// `now_ms` (a time ahead of now counts as live).
bool browser_client_is_live(const nlohmann::json& status, std::int64_t now_ms);

} // namespace tovalo::commands::web_page::fetch
