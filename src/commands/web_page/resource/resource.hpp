// Web resources: the description of a link that may not be a page (kind,
// title, type, length) with its text or image when it can be shown inline.
#pragma once

#include "commands/web_page/fetch/fetch.hpp"
#include "commands/web_page/resource/classification.hpp"
#include "error/app_error.hpp"
#include "platform/async/task_fwd.hpp"

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tovalo::commands::web_page::resource {

using classification::ResourceKind;

inline constexpr std::uint64_t kTextBodyCap = 8'388'608;
inline constexpr std::size_t kSniffBytes = 512;

struct WebResource {
    ResourceKind kind = ResourceKind::Download;
    std::string url;
    std::string final_url;
    std::string title;
    std::string content_type;
    std::optional<std::uint64_t> content_length;
    std::optional<std::string> text;
    std::optional<std::string> data_url;
};

// "contentLength" always written (null when absent); "text" and "dataUrl" left out when absent.
nlohmann::ordered_json to_ordered_json(const WebResource& resource);

// The last path segment, percent-decoded when that gives UTF-8; else the host;
// else "Web preview".
std::string resource_title(std::string_view url);

// `prefix` followed by the rest of the body, at most `limit` bytes in all.
platform::async::Task<Result<std::string>> read_with_prefix(fetch::WebPageResponse response, std::string prefix,
                                                           std::uint64_t limit);

// The resource command's work after the URL check: fetch, sniff, classify, read.
platform::async::Task<Result<WebResource>> resource_response(platform::url::Url url, std::string url_text);

} // namespace tovalo::commands::web_page::resource
