/*
 * Encodes one recording by piping its PCM through an ffmpeg child that writes an M4A file. start()
 * spawns the child and hands its pipes and the receiving end of the queue to a Feeder on a thread
 * of its own; the capture side pushes chunks through clones of the sender. The clones share a
 * sample counter and an overflow flag, and a chunk gives its samples back to the counter when it
 * is destroyed. finish() and cancel() both go through stop_feeder(), which drops the encoder's
 * sender and joins the thread. That join can end normally once the other clones are gone too, so
 * whoever holds one must let go first.
 */
#include "commands/media/audio/native_recording/recording/dictation_audio.hpp"

#include "platform/log/log.hpp"
#include "platform/process/child.hpp"
#include "platform/process/command.hpp"
#include "utils/binaries/bundled.hpp"
#include "utils/filesystem/operations.hpp"
#include "utils/ids/uuid.hpp"
#include "utils/media/ffmpeg/command.hpp"
#include "utils/media/ffmpeg/conversions.hpp"
#include "utils/text/unicode.hpp"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cerrno>
#include <cstring>
#include <limits>

namespace tovalo::commands::media::audio::native_recording::recording {

namespace {

namespace process = platform::process;
using Clock = std::chrono::steady_clock;

constexpr std::string_view kDictationAudioLogTarget = "app::commands::media::audio::native_recording::recording::dictation_audio";
// How often a feeder blocked on ffmpeg looks whether the recording ended.
constexpr std::chrono::milliseconds kFeederTick{100};

// A missing file is no error here: ffmpeg may have failed before it created one. Other failures
// are swallowed too, because the callers already have a result to report.
void remove_output(const std::filesystem::path& path) {
    std::error_code ignored;
    std::filesystem::remove(path, ignored);
}

// Rounds up, because 0.4 ms cut down to 0 would make poll return at once and spin until the
// deadline; here it becomes 1. Negative durations become 0, as poll takes a negative timeout for
// an endless wait.
int poll_millis(Clock::duration d) {
    auto ms = std::chrono::ceil<std::chrono::milliseconds>(d).count();
    return static_cast<int>(std::clamp<long long>(ms, 0, std::numeric_limits<int>::max()));
}

// Writes the chunks into ffmpeg's standard input and waits for its exit,
// reading its standard error all along so that a talkative ffmpeg cannot
// stall on a full pipe. Once the recording has ended (every sender gone),
// ffmpeg has `exit_bound` to take the rest and exit; past that its process
// group is killed and reaped.
class Feeder {
public:
    // The input is made non-blocking so that a write takes what fits in the pipe and returns. A
    // blocking write of a large chunk would leave standard error unread and the deadline unchecked
    // until ffmpeg made room.
    Feeder(utils::threads::Receiver<QueuedAudioSamples> queue, std::shared_ptr<process::Child> child,
           process::UniqueFd input, process::UniqueFd errors, Clock::duration exit_bound)
        : queue_(std::move(queue)), child_(std::move(child)), input_(std::move(input)), errors_(std::move(errors)),
          exit_bound_(exit_bound) {
        ::fcntl(input_.get(), F_SETFL, ::fcntl(input_.get(), F_GETFL) | O_NONBLOCK);
        // read_errors() reads until the pipe is empty, which on a blocking descriptor would hang
        // after the last byte.
        if (errors_) ::fcntl(errors_.get(), F_SETFL, ::fcntl(errors_.get(), F_GETFL) | O_NONBLOCK);
    }

    // Feeds until the queue ends, a write fails or the deadline passes, then closes the input and
    // collects the child. A write error takes precedence over what happens later, so a timeout or
    // a bad exit status after it does not replace it.
    Result<void> run() {
        std::optional<AppError> write_error;
        bool timed_out = false;
        while (auto chunk = queue_.recv()) {
            const auto bytes = pcm16_le_bytes(chunk->samples());
            const int outcome = write_all(bytes);
            // The samples go back to the budget as soon as they are written, so queued_samples()
            // counts the chunk in hand as well as those still waiting.
            chunk.reset();
            if (outcome == kTimedOut) {
                timed_out = true;
                break;
            }
            if (outcome != 0) {
                write_error = AppError::internal_error(
                    fmt::format("Failed to write dictation audio to FFmpeg: {}", std::strerror(outcome)));
                break;
            }
        }
        // Later chunks now find the queue closed, which sets the overflow flag.
        queue_.close();
        // End of file on its standard input is what tells ffmpeg to complete the M4A and exit.
        // Waiting with the pipe still open would run into the deadline.
        input_.reset();
        // After a timeout while writing the bound is already used up, so there is no second wait.
        // After a write error in mid-recording the bound starts here.
        if (!timed_out) timed_out = !wait_for_exit();
        if (timed_out) {
            (void)child_->terminate(Clock::duration::zero());
            if (write_error) return Err(*write_error);
            return Err(AppError::internal_error(
                fmt::format("Failed to finish FFmpeg dictation audio encoding: FFmpeg did not exit within {} after "
                            "its input ended",
                            process::describe_seconds(exit_bound_))));
        }
        // The pidfd showed merely that the child has ended; this call fetches the exit status.
        auto status = child_->wait_for(remaining());
        if (!status || !*status) {
            (void)child_->terminate(Clock::duration::zero());
            if (write_error) return Err(*write_error);
            return Err(AppError::internal_error(fmt::format("Failed to finish FFmpeg dictation audio encoding: {}",
                                                            status ? "FFmpeg did not exit" : status.error().detail())));
        }
        if (write_error) return Err(*write_error);
        // The collected standard error is used just for this message. It may hold bytes that are
        // not valid UTF-8, hence the lossy conversion.
        if (!(*status)->success()) {
            const std::string text = utils::text::from_utf8_lossy(std::move(stderr_text_));
            return Err(AppError::internal_error(
                fmt::format("FFmpeg dictation audio encoding failed: {}", utils::text::trim(text))));
        }
        return {};
    }

private:
    // Shares the int result of write_all() with errno values, which are positive, and with 0 for
    // success, so -1 cannot be mistaken for either.
    static constexpr int kTimedOut = -1;

    // 0 when everything was written, kTimedOut, or the write's errno.
    int write_all(const std::vector<std::uint8_t>& bytes) {
        // The pipe may take part of a chunk: if 65,536 of 100,000 bytes go in, the next round
        // writes the remaining 34,464 from offset 65,536.
        std::size_t offset = 0;
        while (offset < bytes.size()) {
            // Checked once per round, and a round waits at most one tick, so the end of the
            // recording is noticed within about 100 ms even if ffmpeg takes nothing. While senders
            // remain there is no deadline, and a slow ffmpeg shows as an overflow in try_send()
            // instead.
            if (deadline_passed()) return kTimedOut;
            // poll skips an entry whose descriptor is -1 and leaves its revents at 0, so a closed
            // standard error needs no separate case.
            pollfd fds[2] = {{input_.get(), POLLOUT, 0}, {errors_ ? errors_.get() : -1, POLLIN, 0}};
            const int ready = ::poll(fds, 2, poll_millis(kFeederTick));
            if (ready < 0) {
                if (errno == EINTR) continue;
                return errno;
            }
            // Standard error comes first: an ffmpeg stuck on a full error pipe would not get round
            // to reading its input.
            if (fds[1].revents) read_errors();
            // Error bits land in revents as well as POLLOUT. The write then runs too and turns the
            // broken pipe into an errno.
            if (!fds[0].revents) continue;
            const ssize_t n = ::write(input_.get(), bytes.data() + offset, bytes.size() - offset);
            if (n < 0) {
                if (errno == EAGAIN || errno == EINTR) continue;
                return errno;
            }
            offset += static_cast<std::size_t>(n);
        }
        return 0;
    }

    // True once the child has ended; false when the bound passed first.
    bool wait_for_exit() {
        // Has no effect if write_all() started the deadline already, so the time spent on the last
        // chunks counts: with a bound of 10 s, 4 s of writing leave 6 s for the exit.
        start_deadline();
        while (true) {
            const auto left = remaining();
            if (left <= Clock::duration::zero()) return false;
            // A pidfd becomes readable when its process ends, which lets one poll wait for the
            // exit and for error output together.
            pollfd fds[2] = {{child_->pidfd(), POLLIN, 0}, {errors_ ? errors_.get() : -1, POLLIN, 0}};
            const int ready = ::poll(fds, 2, poll_millis(left));
            // An interrupted poll leaves both revents at 0, so the loop goes round again with a
            // freshly computed timeout.
            if (ready < 0 && errno != EINTR) return false;
            if (fds[1].revents) read_errors();
            if (fds[0].revents) break;
        }
        // What ffmpeg wrote last is still in the pipe.
        while (errors_ && remaining() > Clock::duration::zero()) {
            // Bounded by the deadline, because a process that inherited the pipe could hold it
            // open after ffmpeg is gone. Running out of time here still counts as an exit; it
            // costs just the tail of the error text.
            if (!process::poll_readable(errors_.get(), remaining()).value_or(false)) break;
            read_errors();
        }
        return true;
    }

    // Empties the pipe into stderr_text_ and returns at EAGAIN.
    void read_errors() {
        char buffer[4096];
        while (errors_) {
            const ssize_t n = ::read(errors_.get(), buffer, sizeof buffer);
            if (n > 0) {
                stderr_text_.append(buffer, static_cast<std::size_t>(n));
                continue;
            }
            if (n < 0 && errno == EINTR) continue;
            // At end of file the descriptor must be dropped: a hung-up pipe is reported by poll at
            // once, and the waiting loops would spin on it. The test for 0 comes first because
            // errno means nothing after a successful read.
            if (n == 0 || errno != EAGAIN) errors_.reset();
            return;
        }
    }

    // The first call fixes the deadline and later calls keep it, so repeated checks cannot extend
    // the bound.
    void start_deadline() {
        if (!deadline_) deadline_ = Clock::now() + exit_bound_;
    }
    // Nobody signals the end of the recording to the feeder during a write, so it asks the queue.
    // The bound therefore begins at the first check after the last sender went, even with chunks
    // still queued.
    bool deadline_passed() {
        if (!deadline_ && queue_.senders_gone()) start_deadline();
        return deadline_ && Clock::now() >= *deadline_;
    }
    // Turns negative once the deadline has passed, so callers compare with zero by order and not
    // by equality.
    Clock::duration remaining() const { return deadline_ ? *deadline_ - Clock::now() : exit_bound_; }

    utils::threads::Receiver<QueuedAudioSamples> queue_;
    // Shared with start(), which still needs the child if the thread cannot be spawned.
    std::shared_ptr<process::Child> child_;
    process::UniqueFd input_;
    // Empty if the child came without a standard error pipe, and again once that pipe has ended.
    process::UniqueFd errors_;
    Clock::duration exit_bound_;
    std::optional<Clock::time_point> deadline_;
    std::string stderr_text_;
};

// The whole file, or the errno of the failed step.
std::expected<std::vector<std::uint8_t>, int> read_whole_file(const std::filesystem::path& path) {
    process::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd) return std::unexpected(errno);
    std::vector<std::uint8_t> bytes;
    std::uint8_t buffer[1 << 16];
    while (true) {
        // A file of 150,000 bytes arrives as 65,536, 65,536 and 18,928 bytes, then 0 for its end.
        // An empty file gives an empty vector, not an error; a failed read discards what came
        // before it.
        const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
        if (n == 0) return bytes;
        if (n < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(errno);
        }
        bytes.insert(bytes.end(), buffer, buffer + n);
    }
}

// A child started but not handed to a feeder: killed, reaped and its file removed.
void discard_started(process::Child& child, const std::filesystem::path& output) {
    (void)child.terminate(Clock::duration::zero());
    // Removed after the kill, since a live ffmpeg could create the file again.
    remove_output(output);
}

} // namespace

// Takes over a reservation and does not make one: the caller must already have added
// samples.size() to the counter, or the destructor would take away samples that were not counted.
QueuedAudioSamples::QueuedAudioSamples(std::vector<std::int16_t> samples,
                                       std::shared_ptr<std::atomic<std::uint64_t>> counter)
    : samples_(std::move(samples)), counter_(std::move(counter)) {}

// Moving leaves the other counter pointer null, so the emptied chunk returns nothing and each
// reservation is given back once.
QueuedAudioSamples::QueuedAudioSamples(QueuedAudioSamples&& other) noexcept
    : samples_(std::move(other.samples_)), counter_(std::move(other.counter_)) {}

QueuedAudioSamples::~QueuedAudioSamples() {
    if (counter_) counter_->fetch_sub(samples_.size());
}

BoundedAudioSender::BoundedAudioSender(utils::threads::Sender<QueuedAudioSamples> queue, std::uint64_t budget)
    : queue_(std::move(queue)), counter_(std::make_shared<std::atomic<std::uint64_t>>(0)),
      overflow_(std::make_shared<std::atomic<bool>>(false)), budget_(budget) {}

// Reserves room in the counter first and queues afterwards, so clones on several threads cannot
// pass the budget together. With a budget of 4,194,304 and a chunk of 4,800, up to 4,189,504
// samples may be waiting: 4,189,000 is accepted, 4,190,000 refused.
std::expected<void, std::string> BoundedAudioSender::try_send(std::vector<std::int16_t> samples) {
    auto refuse = [this] {
        overflow_->store(true);
        return std::unexpected(std::string(kOverflowText));
    };
    // Once one chunk is lost the later ones are refused too, even if there is room again, so no
    // audio is queued behind the gap.
    if (overflow_->load()) return std::unexpected(std::string(kOverflowText));
    const std::uint64_t count = samples.size();
    std::uint64_t current = counter_->load();
    while (true) {
        // The first test protects the second: for a chunk larger than the whole budget the
        // unsigned subtraction would wrap round to a huge limit.
        if (count > budget_ || current > budget_ - count) return refuse();
        // On failure the exchange loads the present value into current, so the limit is tested
        // again against what other senders have reserved meanwhile.
        if (counter_->compare_exchange_weak(current, current + count)) break;
    }
    // From here the chunk owns its reservation: a refused chunk returns it.
    QueuedAudioSamples chunk(std::move(samples), counter_);
    if (queue_.try_send(std::move(chunk)) != utils::threads::SendStatus::Sent) return refuse();
    return {};
}

// The two limits work independently. Small chunks reach the chunk limit long before the budget: 64
// chunks of 480 samples are just 30,720 samples.
std::pair<BoundedAudioSender, utils::threads::Receiver<QueuedAudioSamples>> bounded_audio_queue(std::uint64_t budget,
                                                                                                std::size_t chunk_limit) {
    auto [sender, receiver] = utils::threads::channel<QueuedAudioSamples>(chunk_limit);
    return {BoundedAudioSender(std::move(sender), budget), std::move(receiver)};
}

// Splitting by shifts gives the same order on any host. The cast keeps the bit pattern of negative
// samples: -2 is 0xfffe and becomes the bytes fe, ff.
std::vector<std::uint8_t> pcm16_le_bytes(std::span<const std::int16_t> samples) {
    std::vector<std::uint8_t> bytes;
    bytes.reserve(samples.size() * 2);
    for (std::int16_t sample : samples) {
        const auto bits = static_cast<std::uint16_t>(sample);
        bytes.push_back(static_cast<std::uint8_t>(bits & 0xff));
        bytes.push_back(static_cast<std::uint8_t>(bits >> 8));
    }
    return bytes;
}

std::vector<std::string> dictation_ffmpeg_arguments(std::uint32_t sample_rate, std::uint16_t channels,
                                                    const std::filesystem::path& output) {
    return utils::media::ffmpeg::dictation_arguments(sample_rate, channels, output);
}

// Written by the feeder thread as its last act and read after the join, so it needs no lock. If it
// is still empty then, the thread ended without a result.
struct StreamingDictationEncoder::FeederOutcome {
    std::optional<Result<void>> result;
};

StreamingDictationEncoder::StreamingDictationEncoder(BoundedAudioSender sender, std::filesystem::path output,
                                                     utils::threads::ThreadHandle feeder,
                                                     std::shared_ptr<FeederOutcome> outcome)
    : sender_(std::move(sender)), output_(std::move(output)), feeder_(std::move(feeder)), outcome_(std::move(outcome)) {}

// The old object is marked done, so its destructor does not cancel the encoding and delete the
// file that now belong to the new one.
StreamingDictationEncoder::StreamingDictationEncoder(StreamingDictationEncoder&& other) noexcept
    : sender_(std::move(other.sender_)), output_(std::move(other.output_)), feeder_(std::move(other.feeder_)),
      outcome_(std::move(other.outcome_)), done_(std::exchange(other.done_, true)) {
    // A moved-from optional still counts as filled. Emptying it lets overflowed() on the old
    // object answer false instead of following a flag pointer that has moved away.
    other.sender_.reset();
}

// May block for as long as cancel() does, because the feeder is joined.
StreamingDictationEncoder::~StreamingDictationEncoder() {
    if (!done_) cancel();
}

Result<StreamingDictationEncoder> StreamingDictationEncoder::start(std::uint64_t recording_id, std::uint32_t sample_rate,
                                                                   std::uint16_t channels, const EncoderSettings& settings) {
    // The user's voice stays in the per-user private folder, not in the shared /tmp.
    const auto dir = TRY(utils::filesystem::get_app_temp_dir_blocking());
    // The UUID keeps two encoders apart even if a recording id comes up twice.
    auto output = dir / fmt::format("tovalo-dictation-{}-{}.m4a", recording_id, utils::ids::new_v4_uuid());

    auto program = settings.ffmpeg_program ? settings.ffmpeg_program : utils::binaries::resolve_bundled_binary_path("ffmpeg");
    auto command = utils::media::ffmpeg::command_for_resolved("ffmpeg", program);
    if (!command) return Err(AppError::internal_error(command.error().detail()));
    // Standard output is discarded because nobody reads it; the other two pipes are served by the
    // Feeder.
    command->args(dictation_ffmpeg_arguments(sample_rate, channels, output))
        .stdin_mode(process::Stdio::Pipe)
        .stdout_mode(process::Stdio::Null)
        .stderr_mode(process::Stdio::Pipe)
        .process_group(true)
        .kill_on_drop(true);

    auto spawned = process::Child::spawn(*command);
    if (!spawned)
        return Err(AppError::internal_error(
            fmt::format("Failed to start FFmpeg for dictation audio: {}", spawned.error().detail())));
    auto child = std::make_shared<process::Child>(std::move(*spawned));
    auto input = child->take_stdin();
    if (!input) {
        discard_started(*child, output);
        return Err(AppError::internal_error("Failed to open FFmpeg stdin for dictation audio."));
    }
    // May be empty, in which case the Feeder runs without error text.
    auto errors = child->take_stderr();

    auto [sender, receiver] = bounded_audio_queue();
    auto outcome = std::make_shared<FeederOutcome>();
    // The closure owns the Feeder and with it the receiver and both pipe ends, so these close when
    // the thread is done. The outcome is shared, as stop_feeder() reads it from another thread.
    auto feeder = settings.spawn_thread(
        fmt::format("nar-ffm-{}", recording_id),
        [feeder = Feeder(std::move(receiver), child, std::move(input), std::move(errors), settings.exit_bound),
         outcome]() mutable { outcome->result = feeder.run(); });
    if (!feeder) {
        discard_started(*child, output);
        return Err(AppError::internal_error(fmt::format("Failed to spawn FFmpeg dictation audio worker: {}", feeder.error())));
    }
    return StreamingDictationEncoder(std::move(sender), std::move(output), std::move(*feeder), std::move(outcome));
}

// The sender has to go before the join, or the feeder would wait in recv() for more chunks and the
// join would not return. Chunks already queued are still written. Without a valid thread handle
// there is nothing to wait for, and that counts as success.
Result<void> StreamingDictationEncoder::stop_feeder() {
    done_ = true;
    sender_.reset();
    if (!feeder_.valid()) return {};
    if (!feeder_.join()) return Err(AppError::internal_error("FFmpeg dictation audio worker panicked."));
    if (!outcome_ || !outcome_->result) return Err(AppError::internal_error("FFmpeg dictation audio worker panicked."));
    return *outcome_->result;
}

// The file is read after the feeder reports success, which means that ffmpeg exited with status 0;
// before its exit an M4A may be incomplete.
Result<std::vector<std::uint8_t>> StreamingDictationEncoder::finish() {
    auto fed = stop_feeder();
    if (!fed) {
        remove_output(output_);
        return Err(fed.error());
    }
    auto bytes = read_whole_file(output_);
    // Comes before the check of the result so that a failed read leaves no file behind either.
    remove_output(output_);
    if (!bytes)
        return Err(AppError::internal_error(
            fmt::format("Failed to read compressed dictation audio: {}", std::strerror(bytes.error()))));
    return std::move(*bytes);
}

// Does not kill ffmpeg at once: it may still encode the queued rest within the exit bound. The
// file is removed after the join, when the child no longer writes to it.
void StreamingDictationEncoder::cancel() {
    if (auto fed = stop_feeder(); !fed) LOG_DEBUG(kDictationAudioLogTarget, "Cancelled dictation encoder ended with: {}", fed.error().to_string());
    remove_output(output_);
}

} // namespace tovalo::commands::media::audio::native_recording::recording
