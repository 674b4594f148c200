// What a link points at, from its content type, its first bytes when the
// server names no useful type, and its path's extension for plain text.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

namespace tovalo::commands::web_page::resource::classification {

enum class ResourceKind { Website, Image, NativeImage, Pdf, Audio, Video, Markdown, Text, Table, Download };

// The JSON text of a kind ("website", "nativeImage", ...).
std::string_view kind_name(ResourceKind kind);

// A media type named by the leading bytes (the caller passes at most 512).
std::optional<std::string_view> sniff_type(std::span<const std::uint8_t> bytes);
// Whether the URL's path (percent-encoded, lower-cased) ends with one of the two.
bool has_path_extension(std::string_view url, const std::array<std::string_view, 2>& extensions);
ResourceKind classify(std::string_view content_type, std::string_view final_url);

} // namespace tovalo::commands::web_page::resource::classification
