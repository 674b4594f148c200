// The private files a browser call leaves behind: screenshots decoded from the
// extension's data URLs and the full text of page results, under "tovalo" in
// the user's cache folder (else the per-user private temp folder). Nothing
// deletes them; random names keep concurrent calls apart.
#pragma once

#include "error/app_error.hpp"

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace tovalo::services::agent_tools::user_browser {

inline constexpr std::string_view kScreenshotsFolder = "browser-screenshots";
inline constexpr std::string_view kPagesFolder = "browser-pages";

// The user's cache folder: XDG_CACHE_HOME when absolute, else ~/.cache;
// none without a home folder.
std::optional<std::filesystem::path> user_cache_home();

// `cache_home`, else the per-user private temp folder; then "tovalo" and
// `subfolder`. Nothing is created but that temp folder.
Result<std::filesystem::path> browser_cache_dir_in(const std::optional<std::filesystem::path>& cache_home,
                                                   std::string_view subfolder);
// browser_cache_dir_in(user_cache_home(), subfolder).
Result<std::filesystem::path> browser_cache_dir(std::string_view subfolder);

// Creates the folders above `path` ("tovalo" and the subfolder below it must
// be real folders of this user; the subfolder is locked down to 0700), then
// writes a new file 0600 (an existing name is refused, a link is never followed).
Result<void> write_private_cache_file(const std::filesystem::path& path, std::span<const std::uint8_t> bytes);

struct CapturedBrowserScreenshot {
    std::filesystem::path path;
    std::string mime_type;  // as the data URL gave it
    std::size_t byte_length = 0;
};

// Decodes an image data URL (PNG, JPEG or WebP, strict padded base64) into
// "browser-screenshot-{uuid}.{png|jpg|webp}". The error is the sentence for
// the agent.
std::expected<CapturedBrowserScreenshot, std::string> materialize_screenshot_data_url(std::string_view data_url);

// Writes "page-{uuid}.md"; its path, or the sentence for the agent.
std::expected<std::filesystem::path, std::string> write_page_file(std::string_view text);

} // namespace tovalo::services::agent_tools::user_browser
