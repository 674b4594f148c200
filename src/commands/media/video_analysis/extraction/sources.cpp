/*
 * Turns user input into checked source strings and words the two prompts for the model. The path
 * and URL checks trim first and stop at the first failing test, so the order of the tests decides
 * which message the user sees. YouTube links go through one query walker, shared by the playlist
 * refusal and the search for the video id, and the address is then rebuilt from that id alone. No
 * state is kept between calls.
 */
#include "commands/media/video_analysis/extraction/sources.hpp"

#include "commands/filesystem/content/path_resolution.hpp"
#include "platform/encoding/percent.hpp"
#include "platform/text/ascii.hpp"
#include "platform/url/whatwg_url.hpp"
#include "utils/text/unicode.hpp"

#include <fmt/format.h>

#include <array>
#include <optional>

namespace tovalo::commands::media::video_analysis::extraction {

namespace {

constexpr std::string_view kShortLinkHost = "youtu.be";
constexpr std::string_view kMainHost = "youtube.com";
constexpr std::string_view kNotOneVideo = "YouTube URL must point to one concrete video.";
// The parser names no reason of its own.
constexpr std::string_view kUrlParseFailure = "relative URL without a base or malformed URL";

constexpr std::array<std::string_view, 12> kRemoteVideoMimeTypes = {
    "video/mp4",  "video/mov",   "video/avi",   "video/mpg",       "video/wmv",       "video/mpeg",
    "video/webm", "video/3gpp",  "video/x-flv", "video/x-ms-wmv", "video/quicktime", "video/x-msvideo"};

// Exactly 11 bytes of ASCII letters, digits, "-" or "_". The ranges are spelled out so that the
// locale plays no part, and since the id can hold no "&", "#" or "%", it can go into the watch
// address without escaping.
bool is_video_id(std::string_view text) {
    if (text.size() != 11) return false;
    for (char c : text) {
        const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
        if (!ok) return false;
    }
    return true;
}

// The plus signs must be replaced before the percent decoding: "a+b%2Bc" becomes "a b%2Bc" and
// then "a b+c". In the other order the encoded plus would turn into a space as well.
std::string form_decode(std::string_view text) {
    std::string plus_as_space(text);
    for (char& c : plus_as_space)
        if (c == '+') c = ' ';
    return platform::encoding::percent_decode(plus_as_space);
}

// Each "key=value" pair of the query, decoded; a pair without "=" has an empty value.
template <class F>
void for_each_query_pair(const platform::url::Url& url, F&& visit) {
    // `visit` returns true to go on and false to stop the walk. For "a=1&&v=x=y" it gets ("a",
    // "1") and ("v", "x=y"): the empty piece is skipped and only the first "=" splits a pair.
    if (!url.query) return;
    std::string_view rest = *url.query;
    while (true) {
        const auto amp = rest.find('&');
        const std::string_view pair = rest.substr(0, amp);
        if (!pair.empty()) {
            // The split comes before the decoding, so an encoded "%26" or "%3D" stays part of its
            // key or value. Without "=", `eq` is npos and the first substr takes the whole pair as
            // the key.
            const auto eq = pair.find('=');
            if (!visit(form_decode(pair.substr(0, eq)),
                       eq == std::string_view::npos ? std::string() : form_decode(pair.substr(eq + 1))))
                return;
        }
        if (amp == std::string_view::npos) return;
        rest.remove_prefix(amp + 1);
    }
}

std::string path_without_outer_slashes(const platform::url::Url& url) {
    std::string path = url.path_text();
    std::string_view view = path;
    while (view.starts_with('/')) view.remove_prefix(1);
    while (view.ends_with('/')) view.remove_suffix(1);
    return std::string(view);
}

// The id is inserted as it is, so callers pass only text that `is_video_id` accepted.
std::string canonical_watch_url(std::string_view id) { return fmt::format("https://www.{}/watch?v={}", kMainHost, id); }

// The result points into `path`, so the caller's string must outlive it. Without a slash, find
// gives npos and the whole text is the segment.
std::string_view first_segment(std::string_view path) { return path.substr(0, path.find('/')); }

} // namespace

const std::string& source_location(const VideoExtractionSource& source) {
    // The lambda's explicit reference return type matters: plain deduction would return a copy,
    // and the outer reference would then dangle. The result lives as long as `source`.
    return std::visit(
        [](const auto& s) -> const std::string& {
            if constexpr (std::is_same_v<std::decay_t<decltype(s)>, LocalVideoSource>) return s.path;
            else return s.url;
        },
        source);
}

Result<std::string> validate_local_video_path(std::string_view path) {
    const std::string trimmed(utils::text::trim(path));
    if (trimmed.empty()) return Err(AppError::validation_error("Local video path is required"));
    // A purely lexical test by the platform's rules: "/v.mp4" is absolute on POSIX, while Windows
    // also wants a root name such as "C:".
    if (!std::filesystem::path(trimmed).is_absolute())
        return Err(AppError::validation_error("Local video path must be absolute."));
    // The extension check would see the whole text and the system only its
    // part before a NUL: "/secret\0.mp4" must not upload "/secret".
    TRY(filesystem::content::refuse_nul(trimmed));
    return trimmed;
}

Result<std::pair<std::string, std::string>> validate_remote_video_url(std::string_view url, std::string_view mime_type) {
    const std::string trimmed(utils::text::trim(url));
    if (trimmed.empty()) return Err(AppError::validation_error("Remote video URL is required"));
    auto parsed = platform::url::parse(trimmed);
    if (!parsed) return Err(AppError::validation_error(fmt::format("Remote video URL is invalid: {}", kUrlParseFailure)));
    if (parsed->scheme != "https" || !parsed->host || parsed->host->empty())
        return Err(AppError::validation_error("Remote video URL must be a public or signed HTTPS URL."));
    const std::string mime(utils::text::trim(mime_type));
    if (mime.empty()) return Err(AppError::validation_error("Remote video MIME type is required"));
    bool supported = false;
    // The match is exact, so neither "Video/MP4" nor "video/mp4; codecs=avc1" is accepted.
    for (auto known : kRemoteVideoMimeTypes) supported = supported || known == mime;
    if (!supported) return Err(AppError::validation_error(fmt::format("Unsupported remote video MIME type: {}", mime)));
    // The parse serves only as a check. The caller gets its own trimmed text back, so the query of
    // a signed URL is passed on character for character.
    return std::pair<std::string, std::string>(trimmed, mime);
}

Result<void> reject_playlist_parameter(const platform::url::Url& url) {
    bool playlist = false;
    for_each_query_pair(url, [&](const std::string& key, const std::string&) {
        // The walk must stop at the first "list" key, because each further pair would overwrite
        // the flag: "list=a&v=b" would otherwise end as false.
        playlist = key == "list";
        return !playlist;
    });
    if (playlist) return Err(AppError::validation_error("Playlist URLs are ambiguous. Select one concrete YouTube video."));
    return {};
}

Result<std::string> normalize_youtube_video_url(std::string_view url) {
    auto parsed = platform::url::parse(utils::text::trim(url));
    if (!parsed) return Err(AppError::validation_error(fmt::format("YouTube URL is invalid: {}", kUrlParseFailure)));
    // A URL without a host becomes "", which matches no branch and ends at the last error.
    std::string host = parsed->host.value_or("");
    for (char& c : host) c = platform::text::ascii_lower(c);

    if (host == kShortLinkHost) {
        const std::string path = path_without_outer_slashes(*parsed);
        const std::string_view id = first_segment(path);
        // Here the id is tested before the playlist parameter, the reverse of the branch below, so
        // a short link with both faults reports the missing video.
        if (!is_video_id(id)) return Err(AppError::validation_error(std::string(kNotOneVideo)));
        TRY(reject_playlist_parameter(*parsed));
        return canonical_watch_url(id);
    }
    if (host == kMainHost || host == fmt::format("www.{}", kMainHost) || host == fmt::format("m.{}", kMainHost)) {
        // Runs before the path is looked at, so "/playlist?list=x" gets the playlist message
        // rather than the one about a concrete video.
        TRY(reject_playlist_parameter(*parsed));
        const std::string path = path_without_outer_slashes(*parsed);
        if (path == "watch") {
            std::optional<std::string> id;
            // The first "v" decides, even when it is empty or malformed; a later valid one is not
            // considered.
            for_each_query_pair(*parsed, [&](const std::string& key, const std::string& value) {
                if (key != "v") return true;
                id = value;
                return false;
            });
            if (id && is_video_id(*id)) return canonical_watch_url(*id);
            return Err(AppError::validation_error(std::string(kNotOneVideo)));
        }
        if (std::string_view(path).starts_with("shorts/")) {
            // 7 is the length of "shorts/". For "shorts/abcdefghijk/x" the rest is "abcdefghijk/x"
            // and its first segment the 11-character id.
            const std::string_view id = first_segment(std::string_view(path).substr(7));
            if (is_video_id(id)) return canonical_watch_url(id);
        }
        return Err(AppError::validation_error(std::string(kNotOneVideo)));
    }
    return Err(AppError::validation_error("Only public YouTube video URLs are supported."));
}

std::string build_video_extraction_system_prompt(GeminiVideoExtractionIntent intent) {
    // Any intent other than Tutorial gets the meeting wording, here and in the category list of
    // the user prompt, so a new intent needs its own case in both functions.
    const std::string_view role =
        intent == GeminiVideoExtractionIntent::Tutorial
            ? "You extract actionable knowledge from tutorial videos for an engineer or agent that will use the result "
              "as task context. The speaker is the teacher, not the user."
            : "You extract decisions, obligations, blockers, and unresolved questions from meeting recordings for a "
              "teammate or agent that did not attend. Speakers are meeting participants.";
    return fmt::format(
        "{}\n{}\n{}", role,
        "Return only JSON matching the provided schema. Do not include markdown, code fences, commentary, transcript "
        "dumps, or generic summaries.",
        "Every finding must be useful for the user's stated goal and must include a timestamp. Use quote only for exact "
        "spoken words when the wording materially matters. Use screenText only for exact visible UI, code, command, "
        "slide, or diagram text when relevant. If audio or screen text is unclear, record that uncertainty in gaps "
        "instead of guessing.");
}

std::string build_video_extraction_prompt(GeminiVideoExtractionIntent intent, std::string_view goal) {
    const std::string_view categories = intent == GeminiVideoExtractionIntent::Tutorial
                                            ? "concept, procedure, command, code, uiText, caveat"
                                            : "decision, requirement, blocker, actionItem, openQuestion";
    // The goal is a format argument and not part of the format string, so braces in the user's
    // text are kept literally.
    return fmt::format(
        "User goal:\n{}\n\nExtract only information from the video that helps with this goal.\n"
        "Allowed finding categories for this intent: {}.\n"
        "Merge repeated points. Prefer a concise set of load-bearing findings over a long shallow list.\n"
        "Do not infer versions, flags, names, owners, or requirements that are not audible or visible.\n"
        "If the video does not contain enough evidence for the goal, return an empty findings array and explain the "
        "missing evidence in gaps.",
        goal, categories);
}

} // namespace tovalo::commands::media::video_analysis::extraction
