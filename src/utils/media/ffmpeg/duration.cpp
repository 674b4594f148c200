/*
 * Finds a video's duration in milliseconds by asking ffprobe and parsing what it prints. The probe
 * functions narrow down from a path to an opened input, on which probe_input_duration_ms asks up
 * to three questions: the container's duration, the first video stream's, then packets over frame
 * rate. An answer that is not a number leads to the next question, while a run that cannot be made
 * or passes its limit ends the probe. The parsers expect trimmed text and give none for anything
 * malformed.
 */
#include "utils/media/ffmpeg/duration.hpp"

#include "platform/async/runtime.hpp"
#include "platform/process/child.hpp"
#include "platform/text/ascii.hpp"
#include "utils/media/ffmpeg/command.hpp"
#include "utils/text/unicode.hpp"

#include <fmt/format.h>

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <string>

namespace tovalo::utils::media::ffmpeg {

namespace {

using platform::process::Command;
namespace text = utils::text;

// The three queries; the input's arguments are appended.
const std::vector<std::string> kFormatDurationArgs = {"-v", "error", "-show_entries", "format=duration", "-of",
                                                      "csv=p=0"};
const std::vector<std::string> kStreamDurationArgs = {"-v", "error", "-select_streams", "v:0", "-show_entries",
                                                      "stream=duration", "-of", "csv=p=0"};
// Counting packets means reading through the whole stream, so this query comes last. ffprobe
// prints the fields in its own order, with the frame rate first, and packet_duration_ms relies on
// that.
const std::vector<std::string> kPacketCountArgs = {"-v",           "error", "-count_packets",
                                                   "-select_streams", "v:0", "-show_entries",
                                                   "stream=nb_read_packets,r_frame_rate", "-of", "csv=p=0"};

} // namespace

std::int64_t seconds_to_ms(double seconds) {
    const double ms = seconds * 1000.0;
    // Converting NaN or an out-of-range double to an integer is undefined behaviour, so these
    // cases are settled before the cast: NaN becomes 0, and infinities and huge values stop at the
    // nearest limit.
    if (std::isnan(ms)) return 0;
    // As a double this literal rounds up to 2^63, the first value that no longer fits, so the
    // comparison has to include equality.
    if (ms >= 9223372036854775807.0) return std::numeric_limits<std::int64_t>::max();
    if (ms <= -9223372036854775808.0) return std::numeric_limits<std::int64_t>::min();
    return static_cast<std::int64_t>(ms); // truncates toward zero
}

std::optional<double> parse_f64(std::string_view text) {
    std::string_view body = text;
    bool negative = false;
    // from_chars does not accept a leading plus, so the sign is taken off here and put back at the
    // end. A second sign, as in "+-5", is refused by the scan below.
    if (!body.empty() && (body.front() == '+' || body.front() == '-')) {
        negative = body.front() == '-';
        body.remove_prefix(1);
    }
    if (body.empty()) return std::nullopt;
    // These words count as numbers: "inf" later becomes the largest millisecond value and "nan"
    // becomes 0. ffprobe's "N/A" is not among them and fails the scan, which is what sends the
    // probe on to its next query.
    if (platform::text::ascii_iequals(body, "inf") || platform::text::ascii_iequals(body, "infinity"))
        return negative ? -std::numeric_limits<double>::infinity() : std::numeric_limits<double>::infinity();
    if (platform::text::ascii_iequals(body, "nan")) return std::numeric_limits<double>::quiet_NaN();
    // Only digits, one point, and an exponent: no hex, no "nan(...)", no blanks.
    bool digits = false, point = false, exponent = false;
    // The scan checks the whole shape before any conversion. "1.5e3", ".5" and "5." pass; ".",
    // "1.2.3", "1e" and "1e+" do not.
    for (std::size_t i = 0; i < body.size(); ++i) {
        const char c = body[i];
        if (c >= '0' && c <= '9') {
            digits = true;
        } else if (c == '.' && !point && !exponent) {
            point = true;
        } else if ((c == 'e' || c == 'E') && digits && !exponent) {
            exponent = true;
            if (i + 1 < body.size() && (body[i + 1] == '+' || body[i + 1] == '-')) ++i;
            if (i + 1 >= body.size()) return std::nullopt;
            digits = false; // the exponent needs digits of its own
        } else {
            return std::nullopt;
        }
    }
    if (!digits) return std::nullopt;
    double value = 0;
    auto [ptr, ec] = std::from_chars(body.data(), body.data() + body.size(), value, std::chars_format::general);
    if (ec == std::errc::result_out_of_range || ptr != body.data() + body.size()) {
        // Overflow gives infinity and underflow zero, as strtod rounds them.
        const std::string copy(body);
        // strtod reads up to a terminator, which a string_view does not promise, hence the copy.
        // "1e999" comes back as infinity.
        value = std::strtod(copy.c_str(), nullptr);
    } else if (ec != std::errc()) {
        return std::nullopt;
    }
    return negative ? -value : value;
}

// The text must be trimmed already: "1.5" gives 1500, but with a newline after it the result is
// none.
std::optional<std::int64_t> parse_duration_ms(std::string_view text) {
    auto seconds = parse_f64(text);
    if (!seconds) return std::nullopt;
    return seconds_to_ms(*seconds);
}

// Reads "rate/base,packets". For "25/1,250" the rate is 25 frames a second, and 250 packets over
// it make 10 seconds, so 10000. Each packet is counted as one frame.
std::optional<std::int64_t> packet_duration_ms(std::string_view text) {
    const auto comma = text.find(',');
    if (comma == std::string_view::npos) return std::nullopt;
    auto packets = parse_f64(text.substr(comma + 1));
    if (!packets) return std::nullopt;
    const auto rate_text = text.substr(0, comma);
    const auto slash = rate_text.find('/');
    if (slash == std::string_view::npos) return std::nullopt;
    auto num = parse_f64(rate_text.substr(0, slash));
    auto den = parse_f64(rate_text.substr(slash + 1));
    if (!num || !den) return std::nullopt;
    const double rate = *num / *den;
    // Written as a negation so that NaN is refused too: "0/0" gives NaN, which a test for rate <=
    // 0.0 would let through.
    if (!(rate > 0.0)) return std::nullopt;
    return seconds_to_ms(*packets / rate);
}

platform::async::Task<Result<std::int64_t>> probe_duration_ms(std::filesystem::path path) {
    auto ffprobe = background_command("ffprobe");
    if (!ffprobe) co_return Err(ffprobe.error());
    co_return co_await probe_duration_ms_with(std::move(*ffprobe), std::move(path));
}

platform::async::Task<Result<std::int64_t>> probe_duration_ms_with(Command ffprobe, std::filesystem::path path,
                                                                   platform::process::Duration limit) {
    auto input = MediaInput::open(path);
    if (!input) co_return Err(std::move(input).error());
    co_return co_await probe_input_duration_ms(std::move(ffprobe), std::move(*input), limit);
}

// The limit applies to each query on its own, so a file that needs all three can take up to three
// times as long.
platform::async::Task<Result<std::int64_t>> probe_input_duration_ms(Command ffprobe, MediaInput input,
                                                                    platform::process::Duration limit) {
    // The lambda is a coroutine that uses this function's variables by reference. That holds
    // because each call is awaited at once, while the lambda and those variables are still alive.
    auto query = [&](const std::vector<std::string>& args) -> platform::async::Task<Result<platform::process::Output>> {
        // Arguments are appended to a command, so each query starts from a fresh copy; otherwise
        // the second would carry the first one's arguments as well.
        Command cmd = ffprobe;
        cmd.args(args).args(input.arguments());
        auto ran = co_await run_on_input(std::move(cmd), input, limit);
        if (!ran) co_return Err(std::move(ran).error());
        if (!*ran)
            co_return Err(AppError::io_error(platform::async::Elapsed{limit}.message()));
        co_return std::move(**ran);
    };

    // 1. The container's duration.
    auto format = co_await query(kFormatDurationArgs);
    // A format refused is said as it is; the later queries read the same file.
    if (!format && format.error().kind() == ErrorKind::ValidationError) co_return Err(std::move(format).error());
    if (!format) co_return Err(AppError::processing(fmt::format("Failed to run ffprobe: {}", format.error().detail())));
    // A failure status ends the probe only here. In the later two queries it just means no answer
    // from that method.
    if (!format->status.success())
        co_return Err(AppError::processing(fmt::format("FFprobe failed: {}", text::from_utf8_lossy(format->stderr_bytes))));
    const std::string format_text(text::trim(text::from_utf8_lossy(format->stdout_bytes)));
    // Any number is accepted as the answer, zero included. The text is kept for the final error
    // message, where it shows what the container reported.
    if (auto seconds = parse_f64(format_text)) co_return seconds_to_ms(*seconds);

    // 2. The first video stream's duration.
    auto stream = co_await query(kStreamDurationArgs);
    if (!stream)
        co_return Err(AppError::processing(
            fmt::format("Failed to run ffprobe for stream duration: {}", stream.error().detail())));
    // With a failure status or text that is not a number, control falls through to the packet
    // count.
    if (stream->status.success()) {
        if (auto seconds = parse_f64(text::trim(text::from_utf8_lossy(stream->stdout_bytes)))) co_return seconds_to_ms(*seconds);
    }

    // 3. Packets counted over the frame rate.
    auto packets = co_await query(kPacketCountArgs);
    if (!packets)
        co_return Err(AppError::processing(
            fmt::format("Failed to run ffprobe for frame count: {}", packets.error().detail())));
    if (packets->status.success()) {
        if (auto ms = packet_duration_ms(text::trim(text::from_utf8_lossy(packets->stdout_bytes)))) co_return *ms;
    }

    co_return Err(AppError::processing(fmt::format(
        "Could not determine video duration. Format duration: '{}', all fallback methods failed", format_text)));
}

} // namespace tovalo::utils::media::ffmpeg
