/*
 * Turns a scene list into raw pictures and pipes them in order into an ffmpeg child process.
 * encode starts the child, leaves its error output to a separate coroutine, then alternates
 * between drawing a small batch on a blocking pool and writing that batch. Drawing maps each frame
 * to a scene and a position in it, builds the SVG text, and renders equal texts once; the last
 * picture of a batch is handed to the next for the same reason. A shared cancel flag is read
 * before each batch and by each drawing thread. The input must be closed before the child is
 * waited for.
 */
#include "services/agent_tools/explainer_video/encoding/encoding.hpp"

#include "platform/async/channel.hpp"
#include "platform/process/async_child.hpp"
#include "services/agent_tools/explainer_video/scenes/animation.hpp"
#include "utils/media/ffmpeg/command.hpp"
#include "utils/media/ffmpeg/conversions.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <exception>
#include <thread>
#include <utility>

namespace tovalo::services::agent_tools::explainer_video::encoding {

namespace asio = boost::asio;
using platform::async::Task;
using platform::process::Command;
using platform::process::Stdio;

namespace {

// Shared by the drawing threads and the batch loop, so cancelling reads the same wherever it is
// noticed.
const std::string kCancelled = "Video creation was cancelled.";

// Points into the caller's scene list, which must outlive it; time is the fraction of the scene
// already played, from 0 up to but not including 1.
struct SceneAt {
    const scenes::Scene* scene;
    double time;
};

// A scene covers its start but not its end: with scenes of 1000 and 500 ms, moment 1000 is the
// second scene at 0.0, moment 1250 is the same scene at 0.5, and moment 1500 has no scene. A scene
// of zero length is passed over, so the division never has a zero divisor.
std::optional<SceneAt> scene_at(const SceneList& list, std::uint64_t moment) {
    std::uint64_t start = 0;
    for (const auto& scene : list) {
        std::uint64_t end = start + scene.duration_ms;
        if (end > moment) {
            return SceneAt{&scene, static_cast<double>(moment - start) / static_cast<double>(scene.duration_ms)};
        }
        start = end;
    }
    return std::nullopt;
}

// The captured output may hold arbitrary bytes or stop in the middle of a character, so valid
// sequences are copied and the rest becomes U+FFFD.
std::string lossy_utf8(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    std::size_t i = 0;
    while (i < bytes.size()) {
        auto c = static_cast<unsigned char>(bytes[i]);
        // Length 0 marks a byte that cannot start a character: a stray continuation byte, C0, C1,
        // or F5 and above.
        std::size_t len = c < 0x80 ? 1 : (c >= 0xC2 && c <= 0xDF) ? 2 : (c >= 0xE0 && c <= 0xEF) ? 3 : (c >= 0xF0 && c <= 0xF4) ? 4 : 0;
        bool ok = len > 0 && i + len <= bytes.size();
        for (std::size_t k = 1; ok && k < len; ++k) {
            auto cc = static_cast<unsigned char>(bytes[i + k]);
            if ((cc & 0xC0) != 0x80) ok = false;
            // The second byte has tighter limits after four lead bytes: they exclude overlong
            // forms (E0, F0), surrogates (ED) and code points above U+10FFFF (F4).
            if (k == 1) {
                if (c == 0xE0 && cc < 0xA0) ok = false;
                if (c == 0xED && cc > 0x9F) ok = false;
                if (c == 0xF0 && cc < 0x90) ok = false;
                if (c == 0xF4 && cc > 0x8F) ok = false;
            }
        }
        if (ok) {
            out.append(bytes.substr(i, len));
            i += len;
        } else {
            out += "\xEF\xBF\xBD";
            // One replacement per maximal invalid prefix, as the lossy decoders do.
            std::size_t skip = 1;
            // For E2 82 41 the loop takes in 82 and stops at 41, so two bytes give one replacement
            // and the letter A survives.
            while (len > 1 && skip < len && i + skip < bytes.size() &&
                   (static_cast<unsigned char>(bytes[i + skip]) & 0xC0) == 0x80) {
                ++skip;
            }
            i += (len == 0) ? 1 : std::min(skip, len);
        }
    }
    return out;
}

// What the draining coroutine hands back once the pipe ends; read_error stays empty on a normal
// end of file.
struct Capture {
    std::string bytes;
    std::optional<std::string> read_error;
};

// Reads the encoder's error output to its end so that it never blocks on a
// full pipe, keeping only the start of it.
Task<void> drain_stderr(asio::posix::stream_descriptor pipe, platform::async::OneshotSender<Capture> done) {
    Capture capture;
    std::array<char, 4096> buffer{};
    while (true) {
        auto [ec, n] = co_await pipe.async_read_some(asio::buffer(buffer), asio::as_tuple(asio::use_awaitable));
        if (ec) {
            if (ec != asio::error::eof) capture.read_error = ec.message();
            break;
        }
        // Past the limit the loop goes on reading but drops the data. The test comes before the
        // append, so the text can reach 65535 + 4096 bytes.
        if (capture.bytes.size() <= kStderrCaptureBytes) capture.bytes.append(buffer.data(), n);
    }
    done.send(std::move(capture));
}

} // namespace

// Multiplying before dividing keeps the rounding from adding up: frames 1, 2 and 3 show 33, 66 and
// 100 ms, and frame 30 shows exactly 1000.
std::uint64_t frame_moment_ms(std::uint64_t index) { return index * 1000 / kFramesPerSecond; }

// Raw frames carry no header, so ffmpeg must be told the size and rate. The rate is the constant
// frame_moment_ms uses; if the two differed, picture and narration would drift apart.
TextResult<Command> ffmpeg(const std::filesystem::path& wav, const std::filesystem::path& mp4) {
    auto command = utils::media::ffmpeg::background_command("ffmpeg");
    if (!command) return std::unexpected(command.error().to_string());
    command->args(utils::media::ffmpeg::narrated_frames_arguments(
        static_cast<std::uint32_t>(scenes::kFrameWidth), static_cast<std::uint32_t>(scenes::kFrameHeight),
        static_cast<std::uint32_t>(kFramesPerSecond), wav, mp4));
    return std::move(*command);
}

// Works in three passes: build all texts, render the distinct ones in parallel, then assemble the
// frames in order. With texts A A B B and a previous A, a single job draws B.
TextResult<std::vector<BatchFrame>> draw_batch(const SceneList& list, std::uint64_t first, std::uint64_t count,
                                               const std::optional<BatchFrame>& previous, const CancelFlag& cancel,
                                               const Drawer& draw) {
    std::vector<std::string> texts;
    texts.reserve(count);
    for (std::uint64_t i = first; i < first + count; ++i) {
        auto at = scene_at(list, frame_moment_ms(i));
        // Reached when the requested frames run past the total length of the scenes.
        if (!at) return std::unexpected(std::string("Still time must be inside the scene timeline."));
        auto svg = scenes::animated_svg(*at->scene, at->time);
        if (!svg) return std::unexpected(std::move(svg).error());
        texts.push_back(std::move(*svg));
    }

    struct Job {
        std::size_t text;
        // Starts out as a failure, so a job counts as drawn only after its thread has stored a
        // picture.
        TextResult<std::shared_ptr<const scenes::Frame>> result = std::unexpected(std::string("Frame renderer stopped."));
    };
    std::vector<Job> jobs;
    jobs.reserve(texts.size());
    for (std::size_t i = 0; i < texts.size(); ++i) {
        if (previous && previous->svg == texts[i]) continue;
        bool earlier = false;
        for (const auto& job : jobs) earlier = earlier || texts[job.text] == texts[i];
        if (!earlier) jobs.push_back(Job{i});
    }
    {
        std::vector<std::jthread> threads;
        threads.reserve(jobs.size());
        for (auto& job : jobs) {
            // The threads hold references into jobs and texts, so neither vector may grow or
            // change until the enclosing block has joined them.
            threads.emplace_back([&job, &texts, &cancel, &draw] {
                // An exception leaving a thread function would end the whole program, so it is
                // turned into the job's error.
                try {
                    if (cancel.load()) {
                        job.result = std::unexpected(kCancelled);
                        return;
                    }
                    auto frame = draw ? draw(texts[job.text]) : scenes::render_svg(texts[job.text]);
                    if (!frame) {
                        job.result = std::unexpected(std::move(frame).error());
                        return;
                    }
                    job.result = std::make_shared<const scenes::Frame>(std::move(*frame));
                } catch (...) {
                    job.result = std::unexpected(std::string("Frame renderer stopped."));
                }
            });
        }
    } // every drawing thread has ended here
    // Jobs are in frame order, so when several fail the error of the earliest picture is reported.
    for (const auto& job : jobs) {
        if (!job.result) return std::unexpected(job.result.error());
    }

    std::vector<BatchFrame> out;
    out.reserve(texts.size());
    for (auto& text : texts) {
        std::shared_ptr<const scenes::Frame> frame;
        if (previous && previous->svg == text) {
            frame = previous->frame;
        } else {
            for (const auto& job : jobs) {
                if (texts[job.text] == text) {
                    frame = *job.result;
                    break;
                }
            }
        }
        if (!frame) return std::unexpected(std::string("The frame renderer has no output."));
        // The text is copied, not moved, because later repeats are still compared with
        // texts[job.text].
        out.push_back(BatchFrame{text, std::move(frame)});
    }
    return out;
}

namespace {

// Built outside the coroutine: g++ 12 frees the captures of a lambda written
// inside a coroutine body twice when it is handed to spawn_blocking.
Task<TextResult<std::vector<BatchFrame>>> draw_batch_on_pool(std::shared_ptr<const SceneList> list, std::uint64_t first,
                                                             std::uint64_t count, std::optional<BatchFrame> prior,
                                                             std::shared_ptr<CancelFlag> cancel, Drawer draw) {
    return platform::async::spawn_blocking(
        [list = std::move(list), first, count, prior = std::move(prior), cancel = std::move(cancel),
         draw = std::move(draw)]() -> TextResult<std::vector<BatchFrame>> {
            try {
                return draw_batch(*list, first, count, prior, *cancel, draw);
            } catch (const std::exception& e) {
                // Exceptions from rendering are caught inside the threads; this one covers the
                // rest of draw_batch, such as a thread that cannot be started.
                return std::unexpected(fmt::format("Frame renderer stopped: {}", e.what()));
            }
        });
}

} // namespace

Task<TextResult<void>> encode(Command command, std::shared_ptr<const SceneList> list, std::uint64_t frames,
                              std::shared_ptr<CancelFlag> cancel, Progress progress, Drawer draw) {
    command.stdin_mode(Stdio::Pipe).stdout_mode(Stdio::Null).stderr_mode(Stdio::Pipe).kill_on_drop(true);
    auto executor = co_await asio::this_coro::executor;
    auto spawned = platform::process::AsyncChild::spawn(executor, command);
    if (!spawned) {
        co_return std::unexpected(fmt::format("Could not start the video encoder: {}", spawned.error().detail()));
    }
    std::unique_ptr<platform::process::AsyncChild> child = std::move(*spawned);
    if (!child->stdin_pipe()) co_return std::unexpected(std::string("The encoder has no frame input."));
    if (!child->stderr_pipe()) co_return std::unexpected(std::string("The encoder has no error output."));
    auto input = std::move(*child->stdin_pipe());
    // From here the local input is the handle that keeps the encoder's standard input open, so
    // closing it below signals the end of the frames.
    child->stdin_pipe().reset();

    auto [capture_sender, capture_receiver] = platform::async::oneshot<Capture>();
    // The coroutine owns the pipe and the sender, and touches nothing local to encode, so it can
    // outlive an early return.
    asio::co_spawn(executor, drain_stderr(std::move(*child->stderr_pipe()), std::move(capture_sender)),
                   [](std::exception_ptr) {});
    child->stderr_pipe().reset();

    std::optional<BatchFrame> previous;
    for (std::uint64_t first = 0; first < frames; first += kBatchFrames) {
        // Cancelling takes effect between batches or when a drawing thread starts; frames of a
        // finished batch are still written out.
        if (cancel->load()) co_return std::unexpected(kCancelled);
        std::uint64_t count = std::min(kBatchFrames, frames - first);
        auto drawing = draw_batch_on_pool(list, first, count, std::move(previous), cancel, draw);
        auto batch = co_await std::move(drawing);
        // Moving from an optional leaves it engaged with a hollow value, so it is emptied
        // explicitly.
        previous.reset();
        if (!batch) co_return std::unexpected(std::move(batch).error());
        // Copies the text but shares the picture, so a still passage keeps reusing one rendered
        // frame across batches.
        if (!batch->empty()) previous = batch->back();
        for (const auto& item : *batch) {
            auto [ec, n] = co_await asio::async_write(input, asio::buffer(*item.frame), asio::as_tuple(asio::use_awaitable));
            (void)n;
            if (ec) co_return std::unexpected(fmt::format("Could not send a video frame: {}", ec.message()));
        }
        // Batches start at multiples of 4, so this reports every eighth batch and the last one:
        // 100 frames give 4, 36, 68 and 100.
        if (first % 32 == 0 || first + count == frames) co_await progress(first + count, false);
    }
    boost::system::error_code close_ec;
    input.close(close_ec);
    // Sent before the exit status is known, so an error can still follow this report.
    co_await progress(frames, true);

    auto status = co_await child->wait();
    if (!status) co_return std::unexpected(status.error().detail());
    // The sender delivers after the pipe has ended, so this holds the complete capture when the
    // failure text is built.
    auto capture = co_await capture_receiver.receive();
    if (!capture) co_return std::unexpected(std::string("The encoder's error output was lost."));
    if (capture->read_error) co_return std::unexpected(*capture->read_error);
    if (!status->success()) {
        co_return std::unexpected(fmt::format("Video encoding failed: {}", lossy_utf8(capture->bytes)));
    }
    co_return TextResult<void>{};
}

} // namespace tovalo::services::agent_tools::explainer_video::encoding
