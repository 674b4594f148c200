/*
 * Fetches a link and describes it, adding the text or image itself when the kind can be shown
 * inline. resource_response drives the work: it checks the status, sniffs the start of the body if
 * the declared type is of no use, classifies, and reads the body for text and image kinds. Bytes
 * taken for sniffing are gone from the response, so they travel along as a prefix and
 * read_with_prefix joins them to the rest. A failed step ends the coroutine with its error.
 */
#include "commands/web_page/resource/resource.hpp"

#include "commands/web_page/fetch/images.hpp"
#include "commands/web_page/fetch/text.hpp"
#include "commands/web_page/security/validation.hpp"
#include "platform/async/runtime.hpp"
#include "platform/encoding/percent.hpp"
#include "platform/text/utf8.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace tovalo::commands::web_page::resource {

using platform::async::Task;

namespace {

constexpr std::string_view kTooLarge = "Content is too large to preview.";

// Reads body frames until the buffer holds at least `kSniffBytes` or the body ends.
Task<Result<std::string>> read_sniff_prefix(platform::net::PinnedResponse& response) {
    std::string prefix;
    // Whole chunks are appended, so the result may be longer than asked: chunks of 300 and 400
    // bytes give 700. A body that ends early gives a shorter prefix, possibly an empty one.
    while (prefix.size() < kSniffBytes) {
        auto chunk = co_await response.next_chunk();
        if (!chunk) co_return Err(AppError::network_error(chunk.error().detail()));
        if (!*chunk) break;
        // Tested before appending, so a single huge chunk cannot take the prefix past the cap.
        if (prefix.size() + (*chunk)->size() > kTextBodyCap) co_return Err(AppError::invalid_response(std::string(kTooLarge)));
        prefix += **chunk;
    }
    co_return prefix;
}

std::span<const std::uint8_t> as_span(std::string_view bytes) {
    return {reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()};
}

} // namespace

nlohmann::ordered_json to_ordered_json(const WebResource& resource) {
    nlohmann::ordered_json out;
    out["kind"] = classification::kind_name(resource.kind);
    out["url"] = resource.url;
    out["finalUrl"] = resource.final_url;
    out["title"] = resource.title;
    out["contentType"] = resource.content_type;
    out["contentLength"] = resource.content_length ? nlohmann::ordered_json(*resource.content_length) : nlohmann::ordered_json();
    if (resource.text) out["text"] = *resource.text;
    if (resource.data_url) out["dataUrl"] = *resource.data_url;
    return out;
}

std::string resource_title(std::string_view url) {
    auto parsed = platform::url::parse(url);
    if (!parsed) return "Web preview";
    // An address ending in a slash has an empty last segment and falls through to the host.
    // "/docs/My%20File.pdf" gives "My File.pdf"; a segment such as "%FF", which does not decode to
    // UTF-8, is returned still encoded.
    if (!parsed->opaque_path && !parsed->path.empty() && !parsed->path.back().empty()) {
        const std::string& segment = parsed->path.back();
        std::string decoded = platform::encoding::percent_decode(segment);
        if (platform::text::is_valid_utf8(decoded)) return decoded;
        return segment;
    }
    if (parsed->host && !parsed->host->empty()) return *parsed->host;
    return "Web preview";
}

Task<Result<std::string>> read_with_prefix(fetch::WebPageResponse response, std::string prefix, std::uint64_t limit) {
    // This must come before the subtraction below: both values are unsigned, and a prefix longer
    // than the limit would wrap round to an enormous allowance.
    if (prefix.size() > limit) co_return Err(AppError::invalid_response(std::string(kTooLarge)));
    // A declared length over the limit is refused without reading further; a body with no declared
    // length is held back only by the limited read.
    if (auto length = response.content_length(); length && *length > limit) {
        co_return Err(AppError::invalid_response(std::string(kTooLarge)));
    }
    // The prefix counts towards the limit: with 700 bytes already read and a limit of 8,388,608,
    // at most 8,387,908 more are accepted.
    auto rest = co_await fetch::response_body::read_response_bytes_limited(std::move(response), limit - prefix.size());
    if (!rest) co_return Err(rest.error());
    prefix += *rest;
    co_return prefix;
}

Task<Result<WebResource>> resource_response(platform::url::Url url, std::string url_text) {
    auto fetched = co_await fetch::fetch_web_page_response(std::move(url), std::string(fetch::kResourceAccept));
    if (!fetched) co_return Err(fetched.error());
    fetch::WebPageResponse response = std::move(*fetched);
    auto status = fetch::check_page_status(response);
    if (!status) co_return Err(status.error());
    WebResource resource;
    resource.url = std::move(url_text);
    resource.final_url = response.final_url();
    // Kept beside the normalized type, which loses everything after the semicolon; the text
    // decoder is given this fuller form.
    const auto raw_type = response.visible_header("Content-Type");
    resource.content_type = security::validation::normalized_content_type(raw_type);
    std::optional<std::string> prefix;
    if (resource.content_type.empty() || resource.content_type == "application/octet-stream") {
        // The encoding is checked before sniffing, because the signatures can only be recognised
        // in bytes that are not compressed.
        auto encoding = fetch::validate_web_page_content_encoding(response);
        if (!encoding) co_return Err(encoding.error());
        auto read = co_await read_sniff_prefix(*response.response);
        if (!read) co_return Err(read.error());
        prefix = std::move(*read);
        const auto sample = std::string_view(*prefix).substr(0, kSniffBytes);
        // When nothing is recognised the type stays empty or generic, and classify then answers
        // Download.
        if (auto sniffed = classification::sniff_type(as_span(sample))) resource.content_type = std::string(*sniffed);
    }
    resource.kind = classification::classify(resource.content_type, resource.final_url);
    resource.title = resource_title(resource.final_url);
    // Must be read before the switch, whose branches move the response away.
    resource.content_length = response.content_length();

    switch (resource.kind) {
    case ResourceKind::Markdown:
    case ResourceKind::Text:
    case ResourceKind::Table: {
        // Checked in this branch as well, because the check above runs only for responses that
        // needed sniffing.
        auto encoding = fetch::validate_web_page_content_encoding(response);
        if (!encoding) co_return Err(encoding.error());
        auto body = co_await read_with_prefix(std::move(response), prefix.value_or(""), kTextBodyCap);
        if (!body) co_return Err(body.error());
        auto text = fetch::text::decode_web_page_text(*body, raw_type);
        if (!text) co_return Err(text.error());
        resource.text = std::move(*text);
        break;
    }
    case ResourceKind::Image: {
        auto encoding = fetch::validate_web_page_content_encoding(response);
        if (!encoding) co_return Err(encoding.error());
        // A placeholder, since a Result must hold something; both branches below replace it.
        Result<models::ChatWebPageImage> image = Err(AppError::internal_error("image not prepared"));
        // After sniffing, the response no longer has its first bytes, so the image is built from
        // the rejoined body. Without sniffing the untouched response goes to image_response.
        if (prefix) {
            auto body = co_await read_with_prefix(std::move(response), std::move(*prefix), fetch::kImageBodyCap);
            if (!body) co_return Err(body.error());
            // The working type is an accepted image type here ("image/jpg" becomes "image/jpeg").
            auto image_type = security::validation::normalized_web_page_image_content_type(resource.content_type);
            image = co_await fetch::image_from_bytes(resource.url, resource.final_url,
                                                     image_type.value_or(resource.content_type), std::move(*body));
        } else {
            image = co_await fetch::image_response(std::move(response), resource.url);
        }
        if (!image) co_return Err(image.error());
        resource.data_url = std::move(image->data_url);
        break;
    }
    // The other kinds return the description alone, and no more of their body is read here.
    default:
        break;
    }
    co_return resource;
}

} // namespace tovalo::commands::web_page::resource
