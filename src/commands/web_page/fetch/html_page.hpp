// The HTML fetch behind the page command and the link preview: the page's
// decoded text after the guarded fetch, bounded at 8 MiB.
#pragma once

#include "commands/web_page/models.hpp"
#include "error/app_error.hpp"
#include "platform/async/task_fwd.hpp"

#include <cstdint>
#include <string>

namespace tovalo::commands::web_page::fetch {

inline constexpr std::uint64_t kPageBodyCap = 8'388'608;

// Validates `url_text`, fetches it with the page Accept value, requires a 2xx
// status, an accepted content type, no content encoding and at most 8 MiB,
// and decodes the body. "url" repeats `url_text` exactly.
platform::async::Task<Result<models::ChatWebPageHtml>> chat_fetch_web_page_html(std::string url_text);

} // namespace tovalo::commands::web_page::fetch
