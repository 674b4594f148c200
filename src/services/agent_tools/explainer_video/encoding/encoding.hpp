// Drawing the frames of a scene list and streaming them into ffmpeg.
#pragma once

#include "platform/async/task_fwd.hpp"
#include "platform/process/command.hpp"
#include "services/agent_tools/explainer_video/scenes/render.hpp"
#include "services/agent_tools/explainer_video/scenes/scene.hpp"

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tovalo::services::agent_tools::explainer_video::encoding {

using scenes::TextResult;

inline constexpr std::uint64_t kFramesPerSecond = 30;
inline constexpr std::uint64_t kBatchFrames = 4;
// Captured encoder error output: this many bytes plus at most one read.
inline constexpr std::size_t kStderrCaptureBytes = 65'535;

using SceneList = std::vector<scenes::Scene>;
using CancelFlag = std::atomic<bool>;
// (frames sent, encoding finished)
using Progress = std::function<platform::async::Task<void>(std::uint64_t, bool)>;
// Draws one SVG text; render_svg unless a caller supplies another.
using Drawer = std::function<TextResult<scenes::Frame>(std::string_view)>;

struct BatchFrame {
    std::string svg;
    std::shared_ptr<const scenes::Frame> frame;
};

// The moment frame `index` shows, in milliseconds from the start.
std::uint64_t frame_moment_ms(std::uint64_t index);

// The encoder command for the application's own ffmpeg.
TextResult<platform::process::Command> ffmpeg(const std::filesystem::path& wav, const std::filesystem::path& mp4);

// Draws `count` frames from `first`, each distinct picture once on its own
// thread. Blocking.
TextResult<std::vector<BatchFrame>> draw_batch(const SceneList& scenes, std::uint64_t first, std::uint64_t count,
                                               const std::optional<BatchFrame>& previous, const CancelFlag& cancel,
                                               const Drawer& draw = {});

// Runs the encoder over every frame; the encoder is killed on every early end.
platform::async::Task<TextResult<void>> encode(platform::process::Command command,
                                               std::shared_ptr<const SceneList> scenes, std::uint64_t frames,
                                               std::shared_ptr<CancelFlag> cancel, Progress progress,
                                               Drawer draw = {});

} // namespace tovalo::services::agent_tools::explainer_video::encoding
