/*
 * Checks how a video's duration is found, how the split command is built and run, and how chunk
 * times are worked out. A duration query asks the container first, then the stream, then counts
 * packets. A scripted ffprobe steers that chain through environment variables, while generated
 * clips take the bundled programs along the same path. Both kinds of run read the media through a
 * passed descriptor and not by name. Some cases briefly change the working directory or an
 * environment variable, which the whole process shares.
 */
#include "utils/media/ffmpeg/chunks.hpp"
#include "utils/media/ffmpeg/command.hpp"
#include "utils/media/ffmpeg/duration.hpp"
#include "utils/media/ffmpeg/input.hpp"

#include "platform/process/child.hpp"
#include "support/child_processes.hpp"
#include "support/run_async.hpp"
#include "support/temp_dir.hpp"
#include "utils/binaries/bundled.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cmath>
#include <fstream>
#include <limits>

namespace tovalo::utils::media::ffmpeg {
namespace {

using namespace std::chrono_literals;
using testing::run_async;
using platform::process::Command;


// A missing program is recorded as a failure here, and the bare name is returned so that the
// caller goes on to a run that fails in the ordinary way instead of reading an empty optional.
std::filesystem::path bundled(std::string_view name) {
    auto p = binaries::resolve_bundled_binary_path(name);
    EXPECT_TRUE(p) << name << " is not linked beside the test executable";
    return p.value_or(std::filesystem::path(name));
}

// A two-second 64x64 clip at 10 frames per second, made by the real ffmpeg.
std::filesystem::path make_clip(const std::filesystem::path& dir, std::string_view name = "clip.mp4") {
    // 20 frames in all. The clip is made with -y, so a file already at that name is overwritten
    // without a question that nobody would answer.
    auto out = dir / name;
    auto r = platform::process::run(Command(bundled("ffmpeg"))
                                        .args({"-v", "error", "-y", "-f", "lavfi", "-i",
                                               "testsrc=duration=2:size=64x64:rate=10", "-pix_fmt", "yuv420p",
                                               out.string()}),
                                    60s);
    EXPECT_TRUE(r && r->status.success()) << (r ? r->stderr_bytes : r.error().to_string());
    return out;
}

// The first bytes of an MP4 file, nothing to decode.
std::filesystem::path make_mp4_head(const std::filesystem::path& path) {
    std::ofstream(path, std::ios::binary) << std::string("\0\0\0\x18" "ftypisom\0\0\0\0isommp41", 24) << "rest";
    return path;
}

// An ffprobe stand-in for the fallbacks a real file cannot produce: it answers
// each of the three queries from environment variables and records the input
// it was given with the number of bytes its passed descriptor holds.
Command fake_ffprobe(const std::filesystem::path& dir) {
    auto script = dir / "fake-ffprobe";
    // The empty loop leaves the last argument in $last, which is the input's url because the
    // input's arguments come at the end. Variables that a case does not set give empty output and
    // exit status 0, and a query of none of the three kinds exits with 99.
    std::ofstream(script) << R"SH(#!/bin/sh
for last; do :; done
printf '%s %s\n' "$last" "$(wc -c < /proc/self/fd/3 | tr -d ' ')" >> "$FAKE_LOG"
case "$*" in
  *format=duration*) printf '%s' "$FORMAT_OUT"; printf '%s' "$FORMAT_ERR" >&2; exit "${FORMAT_RC:-0}" ;;
  *stream=duration*) printf '%s' "$STREAM_OUT"; exit "${STREAM_RC:-0}" ;;
  *nb_read_packets*) printf '%s' "$PACKETS_OUT"; exit "${PACKETS_RC:-0}" ;;
esac
exit 99
)SH";
    ::chmod(script.c_str(), 0755);
    // The log is only ever appended to, so a test that counts runs has to remove it before each
    // case.
    return Command(script).env("FAKE_LOG", (dir / "calls.log").string());
}

// A file that can't be opened gives an empty list, so a log that was never written counts as no
// calls.
std::vector<std::string> lines_of(const std::filesystem::path& p) {
    std::vector<std::string> out;
    std::ifstream in(p);
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
}

TEST(FfmpegDuration, ProbesAGeneratedClip) {
    testing::TempDir dir;
    auto clip = make_clip(dir.path());
    auto ms = run_async(probe_duration_ms(clip));
    ASSERT_TRUE(ms) << ms.error().to_string();
    EXPECT_EQ(*ms, 2000);
}

TEST(FfmpegDuration, InputsArePassedDescriptorsNeverNames) {
    testing::TempDir dir;
    // A file whose relative name reads like a protocol.
    auto clip = make_clip(dir.path(), "concat:clip.mp4");
    // The name must be relative to read like a protocol, so the test has to move into the folder.
    // The old directory is restored before the result is checked, so a failed assertion can't
    // leave later tests in a deleted folder.
    const auto cwd = std::filesystem::current_path();
    std::filesystem::current_path(dir.path());
    auto ms = run_async(probe_duration_ms("concat:clip.mp4"));
    std::filesystem::current_path(cwd);
    ASSERT_TRUE(ms) << ms.error().to_string();
    EXPECT_EQ(*ms, 2000);

    auto input = MediaInput::open(clip);
    ASSERT_TRUE(input) << input.error().to_string();
    auto cmd = build_split_command_with(Command("ffmpeg"), *input, std::nullopt);
    // The order matters to ffmpeg: options before -i apply to the input, those after it to the
    // output. With no frame rate the streams are copied, and -map 0 takes all of them instead of
    // ffmpeg's default choice.
    std::vector<std::string> expected{"-y"};
    for (auto& arg : input->arguments()) expected.push_back(arg);
    expected.insert(expected.end(), {"-c", "copy", "-map", "0"});
    EXPECT_EQ(cmd.arguments(), expected);
}

TEST(FfmpegDuration, FallbacksAndFailures) {
    testing::TempDir dir;
    const auto input = make_mp4_head(dir.path() / "in.mp4");
    const auto input_bytes = std::filesystem::file_size(input);
    // An empty ms means that the query must fail with the text in error. The field calls is the
    // number of ffprobe runs, which shows how far down the chain the query went.
    struct Case {
        std::string name;
        std::vector<std::pair<std::string, std::string>> env;
        std::optional<std::int64_t> ms;
        std::string error;
        std::size_t calls;
    };
    // Packet durations are count divided by rate: 300 packets at 30000/1001 per second last 10.01
    // s, or 10010 ms. A rate of 25/0 counts as infinite and gives a valid 0, while 0/0 is no
    // number and fails. A container query that exits with an error ends the chain after one call,
    // but a failed stream query moves on to packets. The byte 0xff in stderr becomes the three
    // bytes of the replacement character.
    const Case cases[] = {
        {"container", {{"FORMAT_OUT", "12.345000\n"}}, 12345, "", 1},
        {"container truncates", {{"FORMAT_OUT", "1.001000\n"}}, 1000, "", 1},
        {"negative container", {{"FORMAT_OUT", "-1.5"}}, -1500, "", 1},
        {"stream", {{"FORMAT_OUT", "N/A"}, {"STREAM_OUT", " 7.5 \n"}}, 7500, "", 2},
        {"packets ntsc", {{"FORMAT_OUT", "N/A"}, {"STREAM_OUT", "N/A"}, {"PACKETS_OUT", "30000/1001,300\n"}}, 10010,
         "", 3},
        {"packets pal", {{"FORMAT_OUT", "N/A"}, {"STREAM_RC", "1"}, {"PACKETS_OUT", "25/1,250"}}, 10000, "", 3},
        {"infinite rate", {{"FORMAT_OUT", "N/A"}, {"STREAM_OUT", "N/A"}, {"PACKETS_OUT", "25/0,100"}}, 0, "", 3},
        {"nothing works",
         {{"FORMAT_OUT", "N/A\n"}, {"STREAM_OUT", "N/A"}, {"PACKETS_OUT", "0/0,100"}},
         std::nullopt,
         "Processing error: Could not determine video duration. Format duration: 'N/A', all fallback methods failed",
         3},
        {"packets fail",
         {{"FORMAT_OUT", ""}, {"STREAM_OUT", "N/A"}, {"PACKETS_RC", "1"}},
         std::nullopt,
         "Processing error: Could not determine video duration. Format duration: '', all fallback methods failed",
         3},
        {"container fails",
         {{"FORMAT_RC", "1"}, {"FORMAT_ERR", "in.mp4: Invalid data found\xff"}},
         std::nullopt,
         "Processing error: FFprobe failed: in.mp4: Invalid data found\xEF\xBF\xBD",
         1},
    };
    for (const auto& c : cases) {
        // Removing a log that does not exist yet, as in the first case, is not an error.
        std::filesystem::remove(dir.path() / "calls.log");
        Command ffprobe = fake_ffprobe(dir.path());
        for (const auto& [k, v] : c.env) ffprobe.env(k, v);
        auto r = run_async(probe_duration_ms_with(ffprobe, input));
        if (c.ms) {
            ASSERT_TRUE(r) << c.name << ": " << r.error().to_string();
            EXPECT_EQ(*r, *c.ms) << c.name;
        } else {
            ASSERT_FALSE(r) << c.name;
            EXPECT_EQ(r.error().to_string(), c.error) << c.name;
        }
        // Checked for failed queries too, so a fallback that is skipped or run twice shows even
        // when the final answer is right.
        auto calls = lines_of(dir.path() / "calls.log");
        EXPECT_EQ(calls.size(), c.calls) << c.name;
        // Both numbers must be 28: the end in the url is the admitted size, and the count is what
        // the child could read from descriptor 3.
        for (const auto& call : calls)
            EXPECT_EQ(call, fmt::format("subfile,,start,0,end,{0},,:file:/proc/self/fd/3 {0}", input_bytes));
    }
}

TEST(FfmpegDuration, EveryRunIsBounded) {
    // Pins the default limit; the runs below pass shorter ones so that the test need not wait for
    // it.
    EXPECT_EQ(kProbeTimeLimit, 30s);
    testing::TempDir dir;
    // A FIFO that nobody writes would block a reader for good: it is not
    // opened for waiting, and not read at all.
    auto fifo = dir.path() / "clip.mp4";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    auto real = run_async(probe_duration_ms_with(Command(bundled("ffprobe")), fifo, 500ms));
    ASSERT_FALSE(real);
    // The message is that of the type check and not of the 500 ms limit, so the FIFO was turned
    // away before ffprobe could wait on it.
    EXPECT_EQ(real.error().to_string(), "Processing error: Media file is not a regular file");

    // A stand-in that says who it is and never ends shows the run is killed and reaped.
    auto script = dir.path() / "hanging-ffprobe";
    // exec replaces the shell with sleep under the same process id, so the number in the file is
    // that of the process to be killed. Without it, sleep would be a child of the shell with a
    // number of its own.
    std::ofstream(script) << "#!/bin/sh\necho $$ > \"$PID_FILE\"\nexec sleep 600\n";
    ::chmod(script.c_str(), 0755);
    // The limit of 1500 ms leaves the script time to write its number before it is killed, and a
    // fraction of a second shows how the message prints it.
    auto hanging = run_async(probe_duration_ms_with(Command(script).env("PID_FILE", (dir.path() / "pid").string()),
                                                    make_mp4_head(dir.path() / "in.mp4"), 1500ms));
    ASSERT_FALSE(hanging);
    EXPECT_EQ(hanging.error().to_string(), "Processing error: Failed to run ffprobe: deadline of 1.5 seconds elapsed");
    // No waiting is needed: the query has returned, so the file is either there or will not come.
    auto pid = testing::read_pid_file(dir.path() / "pid", 0ms);
    ASSERT_TRUE(pid);
    EXPECT_TRUE(testing::process_gone(*pid));
}

TEST(FfmpegDuration, ProgramThatCannotRun) {
    testing::TempDir dir;
    // A program that can't be started is an error with the system's reason, not a run with empty
    // output that would set off the fallbacks.
    auto r = run_async(probe_duration_ms_with(Command("/nonexistent/ffprobe"), make_mp4_head(dir.path() / "x.mp4")));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().to_string(), "Processing error: Failed to run ffprobe: No such file or directory");
}

TEST(FfmpegDuration, Parsers) {
    // The parser is strict about its text: spaces, hex and a bare exponent are refused. The stream
    // case above, with spaces around 7.5, succeeds only because its output is trimmed before
    // parsing. Numbers out of range go to the nearest 64-bit limit, as infinity does, and nan
    // becomes 0. Fractions are cut, not rounded: 1.001 times 1000 falls just below 1001 in a
    // double and gives 1000, since the result here is 1000 and not 1001.
    const std::pair<std::string_view, std::optional<std::int64_t>> durations[] = {
        {"12.345000", 12345}, {"1.001", 1000}, {"0", 0},          {"-2.5", -2500},    {"+3", 3000},
        {".5", 500},          {"5.", 5000},     {"1e3", 1000000}, {"N/A", std::nullopt}, {" 1", std::nullopt},
        {"1 ", std::nullopt}, {"", std::nullopt}, {"0x10", std::nullopt}, {"1e", std::nullopt},
        {"nan", 0},           {"NaN", 0},       {"inf", std::numeric_limits<std::int64_t>::max()},
        {"-Infinity", std::numeric_limits<std::int64_t>::min()}, {"1e400", std::numeric_limits<std::int64_t>::max()},
        {"nan(1)", std::nullopt}, {"--1", std::nullopt},
    };
    for (const auto& [text, ms] : durations) EXPECT_EQ(parse_duration_ms(text), ms) << text;

    // The text must be exactly a fraction, a comma and a count. 25/1 with 250 packets gives 10 s.
    // A rate without its slash, a third field, a negative rate or a space inside is refused.
    const std::pair<std::string_view, std::optional<std::int64_t>> packets[] = {
        {"30000/1001,300", 10010}, {"25/1,250", 10000},     {"25/0,100", 0},         {"0/0,100", std::nullopt},
        {"100", std::nullopt},     {"25,100", std::nullopt}, {"25/1,1,2", std::nullopt}, {"-25/1,100", std::nullopt},
        {"25/1, 100", std::nullopt}, {"x/1,100", std::nullopt},
    };
    for (const auto& [text, ms] : packets) EXPECT_EQ(packet_duration_ms(text), ms) << text;
}

TEST(FfmpegCommands, BackgroundCommandFindsTheBundledPrograms) {
    auto ffprobe = background_command("ffprobe");
    ASSERT_TRUE(ffprobe);
    // The program is the full path of the bundled file, so no search through PATH can pick another
    // ffprobe.
    EXPECT_EQ(ffprobe->program(), bundled("ffprobe"));
    EXPECT_TRUE(ffprobe->arguments().empty());

    auto missing = background_command("ffprobe-not-shipped");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().kind(), ErrorKind::Processing);
    EXPECT_TRUE(missing.error().detail().starts_with("Bundled ffprobe-not-shipped binary is not available. "))
        << missing.error().detail();
    // Passes in the outcome of a failed lookup directly, so the message can be checked for ffprobe
    // without taking the real program away.
    auto unresolved = command_for_resolved("ffprobe", std::nullopt);
    ASSERT_FALSE(unresolved);
    EXPECT_TRUE(unresolved.error().detail().starts_with("Bundled ffprobe binary is not available. "));
}

TEST(FfmpegCommands, SplitCommandArguments) {
    testing::TempDir dir;
    auto input = MediaInput::open(make_mp4_head(dir.path() / "in.mp4"));
    ASSERT_TRUE(input) << input.error().to_string();
    // Builds the expected list around this input's own arguments, so the cases below differ only
    // in what follows the input.
    const auto with_input = [&](std::vector<std::string> after) {
        std::vector<std::string> args{"-y"};
        for (auto& arg : input->arguments()) args.push_back(arg);
        args.insert(args.end(), after.begin(), after.end());
        return args;
    };
    const auto copy = with_input({"-c", "copy", "-map", "0"});
    const auto reencode =
        with_input({"-vf", "fps=0.5", "-c:v", "libx264", "-preset", "veryfast", "-crf", "28", "-g", "60", "-an"});
    struct Case {
        std::optional<float> rate;
        std::vector<std::string> args;
    };
    // The limit is strict: 0.5 is re-encoded, while exactly 1 frame per second is still copied.
    // NaN is below nothing in a comparison, so it falls to copying as well.
    const Case cases[] = {
        {std::nullopt, copy},
        {1.0f, copy},
        {2.5f, copy},
        {std::nanf(""), copy},
        {0.5f, reencode},
    };
    for (const auto& c : cases) {
        auto cmd = build_split_command(*input, c.rate);
        ASSERT_TRUE(cmd) << cmd.error().to_string();
        EXPECT_EQ(cmd->program(), bundled("ffmpeg"));
        EXPECT_EQ(cmd->arguments(), c.args) << (c.rate ? *c.rate : -1.0f);
    }
    // The rate goes into the fps filter as short plain decimals. Widening 0.1f to double would
    // print 0.10000000149, and the default format would turn 0.00001 into an exponent.
    EXPECT_EQ(format_frame_rate(0.1f), "0.1");
    EXPECT_EQ(format_frame_rate(0.25f), "0.25");
    EXPECT_EQ(format_frame_rate(0.00001f), "0.00001");
    EXPECT_EQ(format_frame_rate(0.3333333f), "0.3333333");
}

TEST(FfmpegCommands, SplitCommandCutsARealClip) {
    testing::TempDir dir;
    auto input = MediaInput::open(make_clip(dir.path()));
    ASSERT_TRUE(input) << input.error().to_string();
    auto cmd = build_split_command(*input, std::nullopt);
    ASSERT_TRUE(cmd);
    // The built command stops before any output, so the caller adds the segment options and, last
    // of all, the output pattern. Numbering starts at 0, hence chunk_000.
    cmd->args({"-v", "error", "-f", "segment", "-segment_time", "1", "-reset_timestamps", "1",
               (dir.path() / "chunk_%03d.mp4").string()});
    // The input is passed along with the command because its url names descriptor 3, which leads
    // to the file only in a child started on that input.
    auto r = run_async(run_split_command(*cmd, *input, 60s));
    ASSERT_TRUE(r) << r.error().to_string();
    EXPECT_TRUE(std::filesystem::exists(dir.path() / "chunk_000.mp4"));
}

TEST(FfmpegCommands, ChunkMetadata) {
    using R = ChunkTimeRange;
    // Chunk i runs from i times 60 s to the next multiple. The third would end at 180000 and is
    // capped at the total of 150000.
    EXPECT_EQ(build_chunk_metadata({"a", "b", "c"}, 60, 150000),
              (std::vector<R>{{0, "a", 0, 60000}, {1, "b", 60000, 120000}, {2, "c", 120000, 150000}}));
    // A total of 0 means that the duration is not known: nothing is capped, and the last chunk
    // gets its full length.
    EXPECT_EQ(build_chunk_metadata({"a", "b", "c"}, 60, 0),
              (std::vector<R>{{0, "a", 0, 60000}, {1, "b", 60000, 120000}, {2, "c", 120000, 180000}}));
    // An end equal to the total is the total; a total inside an earlier chunk caps that chunk too.
    EXPECT_EQ(build_chunk_metadata({"a", "b"}, 60, 120000),
              (std::vector<R>{{0, "a", 0, 60000}, {1, "b", 60000, 120000}}));
    EXPECT_EQ(build_chunk_metadata({"a", "b"}, 60, 30000),
              (std::vector<R>{{0, "a", 0, 30000}, {1, "b", 60000, 30000}}));
    EXPECT_TRUE(build_chunk_metadata({}, 60, 1000).empty());
}

TEST(FfmpegCommands, LongThreshold) {
    // Only digits with at most one leading plus are taken; anything else gives the default of 120.
    // The largest 64-bit value is still read, and one more falls back to 120 instead of wrapping
    // round to 0.
    const std::pair<std::optional<std::string_view>, std::uint64_t> cases[] = {
        {"300", 300},        {"+300", 300}, {"0", 0},      {"-5", 120},  {" 300", 120}, {"300 ", 120}, {"", 120},
        {"+", 120},          {"++3", 120},  {"3e2", 120},  {std::nullopt, 120},
        {"18446744073709551615", 18446744073709551615ull}, {"18446744073709551616", 120},
    };
    for (const auto& [value, secs] : cases) EXPECT_EQ(parse_long_threshold_secs(value), secs) << value.value_or("unset");

    // The lookup reads the environment when it is called, so the same process sees 45 and then,
    // once the variable is gone, the default.
    setenv("VIDEO_LONG_THRESHOLD_SECS", "+45", 1);
    EXPECT_EQ(resolve_long_threshold_secs(), 45u);
    unsetenv("VIDEO_LONG_THRESHOLD_SECS");
    EXPECT_EQ(resolve_long_threshold_secs(), 120u);
}

} // namespace
} // namespace tovalo::utils::media::ffmpeg
