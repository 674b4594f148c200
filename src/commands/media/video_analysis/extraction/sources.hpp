// The checked sources and the prompts of a video context extraction: a public
// YouTube video (normalised to its one canonical watch address), a local file
// the user supplied, or a remote video behind an HTTPS address with a declared
// MIME type. None of this touches the network or the disk.
#pragma once

#include "api_clients/gemini_client/video_extraction.hpp"
#include "error/app_error.hpp"

#include <string>
#include <string_view>
#include <utility>
#include <variant>

namespace tovalo::platform::url {
struct Url;
}

namespace tovalo::commands::media::video_analysis::extraction {

using api_clients::gemini_client::GeminiVideoExtractionIntent;

struct YoutubeVideoSource {
    std::string url;
    bool operator==(const YoutubeVideoSource&) const = default;
};
struct LocalVideoSource {
    std::string path;
    bool operator==(const LocalVideoSource&) const = default;
};
struct RemoteVideoSource {
    std::string url;
    std::string mime_type;
    bool operator==(const RemoteVideoSource&) const = default;
};

// One of the three kinds; copied field by field, keeping its kind.
using VideoExtractionSource = std::variant<YoutubeVideoSource, LocalVideoSource, RemoteVideoSource>;

// The URL or the path the source names.
const std::string& source_location(const VideoExtractionSource& source);

// The trimmed path; VALIDATION_ERROR "Local video path is required", "Local
// video path must be absolute." or "Path must not contain NUL characters".
Result<std::string> validate_local_video_path(std::string_view path);

// The trimmed URL text and the trimmed MIME type: an https URL with a host
// and one of the supported video types (case-sensitive).
Result<std::pair<std::string, std::string>> validate_remote_video_url(std::string_view url, std::string_view mime_type);

// VALIDATION_ERROR "Playlist URLs are ambiguous. Select one concrete YouTube
// video." when a form-decoded query pair has the key "list".
Result<void> reject_playlist_parameter(const platform::url::Url& url);

// "https://www.youtube.com/watch?v={id}" for a youtu.be short link or a watch
// or shorts link on youtube.com (bare, "www." or "m."), any scheme; every
// other parameter is dropped.
Result<std::string> normalize_youtube_video_url(std::string_view url);

std::string build_video_extraction_system_prompt(GeminiVideoExtractionIntent intent);
std::string build_video_extraction_prompt(GeminiVideoExtractionIntent intent, std::string_view goal);

} // namespace tovalo::commands::media::video_analysis::extraction
