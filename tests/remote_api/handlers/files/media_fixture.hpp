// The media methods of the "files" namespace: small real media made by the
// system's ffmpeg, the fake ffmpeg for failures and time-outs, and the two
// cache folders as a phone's requests leave them.
#pragma once

#include "files_fixture.hpp"

#include "platform/encoding/base64.hpp"
#include "platform/image/image.hpp"
#include "platform/process/child.hpp"
#include "remote_api/handlers/files/media/media_rendition_cache.hpp"
#include "utils/binaries/bundled.hpp"
#include "utils/media/ffmpeg/input.hpp"

#include <fmt/format.h>

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <fstream>
#include <iterator>

namespace tovalo::remote_api::handlers::files::testing {

class MediaFilesTest : public FilesNamespaceTest {
protected:
    fs::path renditions() const { return dirs().cache / "mobile-media-renditions"; }
    fs::path streams() const { return dirs().cache / "mobile-media-streams"; }

    // Names in a folder, sorted; none when it does not exist.
    static std::vector<std::string> names_in(const fs::path& folder) {
        std::vector<std::string> names;
        std::error_code ec;
        for (const auto& entry : fs::directory_iterator(folder, ec)) names.push_back(entry.path().filename().string());
        std::ranges::sort(names);
        return names;
    }
    static bool holds_temporary(const fs::path& folder) {
        return std::ranges::any_of(names_in(folder), [](const std::string& n) { return n.starts_with(".preview-"); });
    }
    static std::string read_file(const fs::path& path) {
        std::ifstream in(path, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }

    // Runs the system's ffmpeg (the one linked beside the tests) on lavfi inputs.
    static void make_media(const fs::path& out, std::vector<std::string> args) {
        fs::create_directories(out.parent_path());
        auto ffmpeg = utils::binaries::resolve_bundled_binary_path("ffmpeg");
        ASSERT_TRUE(ffmpeg) << "ffmpeg is not linked beside the test executable";
        std::vector<std::string> all{"-v", "error", "-y"};
        all.insert(all.end(), args.begin(), args.end());
        all.push_back(out.string());
        auto r = platform::process::run(platform::process::Command(*ffmpeg).args(std::move(all)), std::chrono::seconds(60));
        ASSERT_TRUE(r && r->status.success()) << (r ? r->stderr_bytes : r.error().to_string());
    }
    static void make_image(const fs::path& out, std::string size) {
        make_media(out, {"-f", "lavfi", "-i", "testsrc=size=" + size + ":duration=1", "-frames:v", "1"});
    }
    static void make_video(const fs::path& out) {
        make_media(out, {"-f", "lavfi", "-i", "testsrc=size=320x240:rate=10:duration=1", "-pix_fmt", "yuv420p"});
    }
    static void make_audio(const fs::path& out) {
        make_media(out, {"-f", "lavfi", "-i", "sine=frequency=440:duration=1"});
    }

    // The size of an encoded image, from its header.
    static platform::image::ImageInfo image_info(std::string_view bytes) {
        const std::span<const std::uint8_t> span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
        auto format = platform::image::detect_format(span);
        EXPECT_TRUE(format) << "not an image";
        if (!format) return {};
        auto info = platform::image::read_info(*format, span);
        EXPECT_TRUE(info) << info.error().to_string();
        return info.value_or(platform::image::ImageInfo{});
    }
    static platform::image::Image decoded(std::string_view bytes) {
        const std::span<const std::uint8_t> span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
        auto image = platform::image::decode(*platform::image::detect_format(span), span, 1u << 30);
        EXPECT_TRUE(image) << image.error().to_string();
        return image.value_or(platform::image::Image{});
    }

    json metadata(std::string path, json extra = json::object()) {
        json params = {{"projectDirectory", project_.string()}, {"path", std::move(path)}};
        params.update(extra);
        return ask("files.getPreviewMetadata", std::move(params));
    }
    json rendition_chunk(std::string path, std::string purpose, json content_version, std::uint64_t offset = 0,
                         json mime_type = nullptr) {
        return ask("files.readMediaRendition", {{"projectDirectory", project_.string()},
                                                {"path", std::move(path)},
                                                {"purpose", std::move(purpose)},
                                                {"contentVersion", std::move(content_version)},
                                                {"offset", offset},
                                                {"mimeType", std::move(mime_type)}});
    }
    // The whole rendition as the phone reads it, chunk by chunk.
    std::string read_rendition(const std::string& path, const std::string& purpose, const json& content_version,
                               const json& mime_type = nullptr) {
        std::string bytes;
        json offset = 0;
        while (!offset.is_null()) {
            const json chunk = rendition_chunk(path, purpose, content_version, offset.get<std::uint64_t>(), mime_type);
            if (!chunk.contains("dataBase64")) {
                ADD_FAILURE() << chunk;
                return bytes;
            }
            const auto piece = platform::encoding::base64_decode(chunk["dataBase64"].get<std::string>()).value();
            bytes.append(piece.begin(), piece.end());
            offset = chunk["nextOffset"];
        }
        return bytes;
    }

    // The fake ffmpeg in place of the bundled one, with its options, bounded by `limit`.
    struct FakeFfmpeg {
        FakeFfmpeg(const std::string& options, platform::process::Duration limit)
            : options_env("TOVALO_FAKE_FFMPEG_OPTIONS", options.c_str()), tools(fs::path(TOVALO_FAKE_FFMPEG), limit) {}
        tovalo::testing::ScopedEnv options_env;
        media::ScopedMediaToolsForTests tools;
    };
    static std::unique_ptr<FakeFfmpeg> fake_ffmpeg(const std::string& options,
                                                   platform::process::Duration limit = std::chrono::seconds(40)) {
        return std::make_unique<FakeFfmpeg>(options, limit);
    }
    // The arguments the fake ffmpeg was started with, one a line.
    static std::vector<std::string> lines_of(const fs::path& file) {
        std::vector<std::string> lines;
        std::ifstream in(file);
        for (std::string line; std::getline(in, line);) lines.push_back(line);
        return lines;
    }
    // ffmpeg reads the admitted descriptor, passed as its descriptor 3, up to
    // the admitted size, never a path: these are its input's arguments.
    static std::vector<std::string> admitted_input(std::uint64_t size) {
        return {"-protocol_whitelist", "file,subfile", "-format_whitelist",
                std::string(utils::media::ffmpeg::kMediaDemuxers), "-i",
                fmt::format("subfile,,start,0,end,{},,:file:/proc/self/fd/3", size)};
    }
    // Contents enough for the fake ffmpeg, under names of media.
    static std::string jpeg_like(std::string_view rest) { return "\xFF\xD8\xFF\xE0" + std::string(rest); }
    static std::string webm_like(std::string_view rest) { return "\x1A\x45\xDF\xA3" + std::string(rest); }
    static std::string ogg_like(std::string_view rest) { return "OggS" + std::string(rest); }
    // True once no process has the id written to `pid_file`.
    static bool process_gone(const fs::path& pid_file) {
        std::ifstream in(pid_file);
        int pid = 0;
        in >> pid;
        EXPECT_GT(pid, 0) << "no pid written";
        return pid > 0 && ::kill(pid, 0) != 0 && errno == ESRCH;
    }
};

} // namespace tovalo::remote_api::handlers::files::testing
