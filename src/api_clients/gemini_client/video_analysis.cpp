// The analysis of one local video file: inline below the size limit,
// otherwise through the File API, whose upload is deleted after use.
#include "api_clients/gemini_client/gemini_client.hpp"

#include "api_clients/gemini_client/video.hpp"
#include "platform/async/runtime.hpp"
#include "platform/encoding/base64.hpp"
#include "platform/log/log.hpp"

#include <fmt/format.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <memory>
#include <system_error>

namespace tovalo::api_clients::gemini_client {

namespace {

constexpr std::string_view kVideoAnalysisLogTarget = "app::api_clients::gemini_client::video";
constexpr std::string_view kEmptyVideoAnalysis = "Gemini returned an empty video analysis response";

Result<std::string> read_whole_video(const std::filesystem::path& path) {
    const auto failed = [&](int err) {
        return AppError::file_system_error(fmt::format("Failed to read video file '{}': {}", path.string(),
                                                       std::error_code(err, std::generic_category()).message()));
    };
    std::unique_ptr<std::FILE, int (*)(std::FILE*)> file(std::fopen(path.c_str(), "rb"), std::fclose);
    if (!file) return Err(failed(errno));
    // Read in large blocks: the file may be close to the inline limit.
    std::string bytes;
    std::array<char, 1 << 16> block{};
    while (const std::size_t n = std::fread(block.data(), 1, block.size(), file.get())) bytes.append(block.data(), n);
    if (std::ferror(file.get())) return Err(failed(errno));
    return bytes;
}

GeminiPart video_part(std::optional<GeminiBlob> inline_data, std::optional<GeminiFileData> file_data,
                      std::uint32_t fps) {
    GeminiPart part;
    part.inline_data = std::move(inline_data);
    part.file_data = std::move(file_data);
    part.video_metadata = GeminiVideoMetadata{fps};
    return part;
}

} // namespace

platform::async::Task<Result<std::pair<std::string, GeminiUsage>>> GeminiClient::analyze_video_file(
    std::string api_key, std::string model, std::filesystem::path path, std::string prompt,
    std::optional<std::string> system_instruction, float temperature, std::uint32_t fps) const {
    auto sized = co_await platform::async::spawn_blocking([path]() -> Result<std::uintmax_t> {
        std::error_code ec;
        const auto bytes = std::filesystem::file_size(path, ec);
        if (ec) {
            return Err(AppError::file_system_error(
                fmt::format("Failed to read video metadata '{}': {}", path.string(), ec.message())));
        }
        return bytes;
    });
    if (!sized) co_return Err(std::move(sized.error()));
    const auto size = *sized;
    auto mime_type = video_mime_type(path);
    if (!mime_type) co_return Err(std::move(mime_type.error()));
    const std::string cleaned_model = clean_model(model);
    const auto instruction =
        system_instruction ? std::optional<std::string_view>(*system_instruction) : std::optional<std::string_view>();

    if (size < kInlineVideoLimitBytes) {
        // Up to the inline limit read and encoded: work for the blocking pool.
        auto encoded = co_await platform::async::spawn_blocking([path]() -> Result<std::pair<std::size_t, std::string>> {
            auto bytes = read_whole_video(path);
            if (!bytes) return Err(std::move(bytes.error()));
            return std::pair{bytes->size(), platform::encoding::base64_encode(*bytes)};
        });
        if (!encoded) co_return Err(std::move(encoded.error()));
        LOG_INFO(kVideoAnalysisLogTarget, "Using inline Gemini video analysis for '{}' ({} bytes)", path.string(),
                 encoded->first);
        auto part = video_part(GeminiBlob{*mime_type, std::move(encoded->second)}, std::nullopt, fps);
        auto request = build_video_generation_request(std::move(part), prompt, instruction, temperature);
        auto reply = co_await execute_generate_content(std::move(api_key), cleaned_model, std::move(request));
        if (!reply) co_return Err(std::move(reply.error()));
        co_return extract_text_response(std::move(*reply), kEmptyVideoAnalysis);
    }

    LOG_INFO(kVideoAnalysisLogTarget, "Using Gemini File API for '{}' ({} bytes)", path.string(), size);
    auto uploaded = co_await upload_file(api_key, path, *mime_type);
    if (!uploaded) co_return Err(std::move(uploaded.error()));
    auto part = video_part(std::nullopt, GeminiFileData{*mime_type, uploaded->uri}, fps);
    auto request = build_video_generation_request(std::move(part), prompt, instruction, temperature);
    auto reply = co_await execute_generate_content(api_key, cleaned_model, std::move(request));
    // Deleted whatever the generation gave; a failed cleanup never changes the outcome.
    if (auto deleted = co_await delete_uploaded_file(std::move(api_key), uploaded->uri); !deleted)
        LOG_DEBUG(kVideoAnalysisLogTarget, "Failed to delete uploaded Gemini file '{}' after analysis: {}",
                  uploaded->uri, deleted.error().to_string());
    if (!reply) co_return Err(std::move(reply.error()));
    co_return extract_text_response(std::move(*reply), kEmptyVideoAnalysis);
}

} // namespace tovalo::api_clients::gemini_client
