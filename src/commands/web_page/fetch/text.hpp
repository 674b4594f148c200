// A fetched page's bytes as text: binary-looking bodies are refused, the
// encoding comes from the Content-Type, else from the page's own charset
// declaration, else UTF-8 with windows-1252 as the fallback.
#pragma once

#include "error/app_error.hpp"

#include <optional>
#include <string>
#include <string_view>

namespace tovalo::commands::web_page::fetch::text {

// `content_type` is the raw Content-Type header text, or none.
Result<std::string> decode_web_page_text(std::string_view bytes, std::optional<std::string_view> content_type);

} // namespace tovalo::commands::web_page::fetch::text
