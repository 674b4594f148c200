/*
 * Checks the functions that turn the JSON and text of Claude tool results into values for display:
 * plain text, error text, read ranges, run times, file listings, exit codes and image labels.
 * Apart from the last test, a test walks a table of inputs and expected outputs and prints the
 * input or name of a row that fails. The tests share no state, so rows can be added or reordered
 * freely. The last one compares CPU times at two input sizes to catch a parser whose cost grows
 * faster than its input.
 */
#include "agents/claude/projection/tools/results.hpp"

#include "support/cpu_time.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <vector>

namespace tovalo::agents::claude::projection::tools::results {
namespace {

using nlohmann::json;

// A block list gives one line per block, so a block without usable text still leaves an empty
// line: the seven blocks below become seven lines, the second and fourth empty. Strings pass
// through with their whitespace, and content that is neither string nor array gives empty text.
TEST(ClaudeToolResults, ResultTextOfEachContentForm) {
    const std::vector<std::pair<json, std::string>> cases{
        {"plain  text\n", "plain  text\n"},
        {json::array({{{"type", "text"}, {"text", "a"}},
                      {{"type", "text"}, {"text", 4}},
                      {{"type", "tool_reference"}, {"tool_name", "Grep"}},
                      {{"type", "tool_reference"}},
                      {{"type", "image"}, {"source", json::object()}},
                      {{"type", 7}},
                      json("bare")}),
         "a\n\nGrep\n\n[image]\n[content]\n[content]"},
        {json::array(), ""},
        {json(), ""},
        {json(12), ""},
        {json::object({{"text", "x"}}), ""},
    };
    for (const auto& [content, text] : cases) EXPECT_EQ(result_text(content), text) << content.dump();
}

// The tags go only as a pair; a lone opening or closing tag stays as text. Trimming happens
// outside the tags, or the leading spaces of the first row would hide the opening tag, and again
// inside them.
TEST(ClaudeToolResults, ErrorTextWithoutTheToolUseErrorTags) {
    const std::vector<std::pair<std::string, std::string>> cases{
        {"  <tool_use_error> File not found </tool_use_error>\n", "File not found"},
        {"<tool_use_error></tool_use_error>", ""},
        {"<tool_use_error>unclosed", "<tool_use_error>unclosed"},
        {"plain error ", "plain error"},
        {"</tool_use_error>", "</tool_use_error>"},
    };
    for (const auto& [text, expected] : cases) EXPECT_EQ(error_text(text), expected) << text;
}

TEST(ClaudeToolResults, ReadLinesOfATextRead) {
    // Taking json for the numbers lets rows pass negative, fractional and oversized values.
    auto record = [](json type, json start, json count, json total) {
        return json{{"type", type}, {"file", {{"startLine", start}, {"numLines", count}, {"totalLines", total}}}};
    };
    // All three numbers must be integers that fit in 32 unsigned bits: 4294967295 is kept, while
    // 4294967296 is refused rather than wrapped to 0. They are not checked against each other, as
    // start 10 of total 5 shows.
    const std::vector<std::pair<json, std::optional<ReadLines>>> cases{
        {record("text", 10, 2, 5), ReadLines{10, 2, 5}},
        {record("text", 0, 0, 4294967295ULL), ReadLines{0, 0, 4294967295U}},
        {record("text", 4294967296ULL, 1, 1), std::nullopt},
        {record("text", -1, 1, 1), std::nullopt},
        {record("text", 1.5, 1, 1), std::nullopt},
        {record("image", 1, 1, 1), std::nullopt},
        {json{{"type", "text"}}, std::nullopt},
    };
    for (const auto& [value, lines] : cases) EXPECT_EQ(read_lines(value), lines) << value.dump();
}

TEST(ClaudeToolResults, RunTimeInMilliseconds) {
    constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
    constexpr auto kMin = std::numeric_limits<std::int64_t>::min();
    // An integer durationMs that fits in 64 signed bits wins; otherwise durationSeconds is
    // multiplied by 1000. Halves round away from zero (0.0625 s is exactly 62.5 ms, giving 63, and
    // -63 when negative), and results out of range clamp to the limits. Numeric strings are not
    // parsed.
    const std::vector<std::pair<json, std::optional<std::int64_t>>> cases{
        {{{"durationMs", -3}}, -3},
        {{{"durationMs", 7}, {"durationSeconds", 1}}, 7},
        {{{"durationSeconds", 1.5}}, 1500},
        {{{"durationSeconds", 0.0625}}, 63},
        {{{"durationSeconds", -0.0625}}, -63},
        {{{"durationSeconds", 2}}, 2000},
        {{{"durationSeconds", 1e300}}, kMax},
        {{{"durationSeconds", -1e300}}, kMin},
        {{{"durationMs", 18446744073709551615ULL}, {"durationSeconds", 1}}, 1000},
        {{{"durationMs", 1.5}}, std::nullopt},
        {{{"durationMs", "5"}, {"durationSeconds", "5"}}, std::nullopt},
        {json(), std::nullopt},
    };
    for (const auto& [record, ms] : cases) EXPECT_EQ(run_time_ms(record), ms) << record.dump();
    // NaN has no integer value and casting it would be undefined behaviour, so it must be caught
    // before the conversion.
    EXPECT_EQ(run_time_ms({{"durationSeconds", std::nan("")}}), 0);
}

TEST(ClaudeToolResults, ReadFileTextFromTheNumberedListing) {
    using Listing = std::optional<std::pair<std::string, std::uint32_t>>;
    // A tab or an arrow ends the number, and just one separator is removed, so the tab after "11→"
    // belongs to the file. Trailing blank lines are dropped, but a line without a number between
    // numbered ones rejects the whole listing. An unclosed reminder is cut through to the end.
    const std::vector<std::pair<std::string, Listing>> cases{
        {"     1\tfirst\n     2\tsecond\n", Listing{{"first\nsecond", 1}}},
        {"10\u2192a\r\n11\u2192\tb\r\n\r\n", Listing{{"a\n\tb", 10}}},
        {"1\ta<system-reminder>note</system-reminder>\n2\tb", Listing{{"a\nb", 1}}},
        {"1\ta\n2\tb<system-reminder>cut to the end", Listing{{"a\nb", 1}}},
        {"1\ta\nnot numbered\n3\tc", std::nullopt},
        {"1\ta\n\n3\tc", std::nullopt},
        {"1 a", std::nullopt},
        {"4294967296\tbig", std::nullopt},
        {"4294967295\tlargest", Listing{{"largest", 4294967295U}}},
        {"\n\r\n", std::nullopt},
        {"", std::nullopt},
        {"<system-reminder>only</system-reminder>", std::nullopt},
    };
    for (const auto& [text, listing] : cases) EXPECT_EQ(read_file_text(text), listing) << text;
}

TEST(ClaudeToolResults, ReportedExitCodeOfTheFirstLine) {
    // The number must fill the rest of the first line after exactly one space. One sign is
    // allowed; "+-2" guards against stripping the plus and then parsing -2.
    const std::vector<std::pair<std::string, std::optional<std::int64_t>>> cases{
        {"Exit code 137\nKilled", 137},
        {"  Exit code -1\r\nmore", -1},
        {"Exit code +2", 2},
        {"Exit code 9223372036854775807", std::numeric_limits<std::int64_t>::max()},
        {"Exit code -9223372036854775808", std::numeric_limits<std::int64_t>::min()},
        {"Exit code 9223372036854775808", std::nullopt},
        {"Exit code +-2", std::nullopt},
        {"Exit code 2x", std::nullopt},
        {"Exit code ", std::nullopt},
        {"Exit code  2", std::nullopt},
        {"exit code 2", std::nullopt},
        {"Error\nExit code 2", std::nullopt},
    };
    for (const auto& [text, code] : cases) EXPECT_EQ(reported_exit_code(text), code) << text;
}

TEST(ClaudeToolResults, ImageLabels) {
    struct Case {
        std::optional<std::string_view> read_path;
        std::string_view name;
        // Zero-based: 0 adds no suffix, 2 adds "(3)".
        std::size_t number;
        std::string label;
    };
    const std::vector<Case> cases{
        {std::nullopt, "t1-image-0.png", 0, "Image.png"},
        {std::nullopt, "t.1-image-1.jpeg", 1, "Image.jpeg (2)"},
        {std::nullopt, "noextension", 0, "Image"},
        {"/home/u/shot.png", "t1-image-0.png", 0, "shot.png"},
        {"/home/u/shot.png", "t1-image-2.png", 2, "shot.png (3)"},
    };
    for (const auto& c : cases) EXPECT_EQ(image_label(c.read_path, c.name, c.number), c.label) << c.name;
}

// A listing read back from the transcript: many reminder tags or lines must
// cost one pass.
TEST(ClaudeToolResults, ReadFileTextStaysLinear) {
    auto cost = [](std::size_t n) {
        std::string text;
        for (std::size_t i = 0; i < n; ++i) text += "1\t<system-reminder></system-reminder>a\n";
        // Each of these could open a tag, so a search that restarts at every one would become
        // quadratic. The line has no number, hence the listing is refused.
        text += std::string(n, '<');
        // The clock starts after the text is built, so only the parsing is measured.
        const auto start = testing::thread_cpu_time();
        const auto listing = read_file_text(text);
        EXPECT_FALSE(listing);
        return testing::thread_cpu_time() - start;
    };
    // The result is dropped: a first run also pays for cold caches and allocations, which would
    // inflate the small sample and loosen the limit.
    cost(1000);
    const auto small = cost(4000);
    const auto large = cost(64000);
    // The input grows 16 times, so linear work costs about 16 times as much and quadratic work
    // about 256 times. The factor 64 lies between them, and the 5 ms absorb noise when the small
    // sample is close to zero.
    EXPECT_LT(large, small * 64 + std::chrono::milliseconds(5));
}

} // namespace
} // namespace tovalo::agents::claude::projection::tools::results
