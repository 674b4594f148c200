/*
 * Checks how the output of a command becomes text for display, in two parts: short previews made
 * of a headline and a few further lines, and the full output chosen by the name of the tool. The
 * previews rest on trimming and cutting single lines. For the full output, shell tools have their
 * report header reduced and terminal controls rendered, goal tools have JSON laid out, and other
 * tools get their text back untouched. The tests are plain tables of input and expected text and
 * share no state.
 */
#include "agents/codex/rows/command_display.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tovalo::agents::codex::rows::command_display {
namespace {

TEST(CommandDisplay, PreviewLinesAreTrimmedAndCutAfter160Characters) {
    const std::pair<std::string, std::string> cases[] = {
        {std::string(200, 'a'), std::string(160, 'a') + "..."},
        {std::string(161, 'b'), std::string(160, 'b') + "..."},
        {std::string(160, 'c'), std::string(160, 'c')},
        {"  padded \t", "padded"},
        {"   ", ""},
        // Characters, not bytes: 161 two-byte letters are cut after the 160th.
        {[] {
             std::string s;
             // Each letter is two bytes in UTF-8, so the input has 322 bytes. A cut after 160
             // bytes would leave only 80 letters, and a cut at an odd byte would split one.
             for (int i = 0; i < 161; ++i) s += "\xc3\xa9";
             return s;
         }(),
         [] {
             std::string s;
             for (int i = 0; i < 160; ++i) s += "\xc3\xa9";
             return s + "...";
         }()},
    };
    for (const auto& [line, expected] : cases) EXPECT_EQ(compact_preview_line(line), expected) << line;
}

TEST(CommandDisplay, PreviewHeadlineAndUpToThreeFurtherLines) {
    struct Case {
        std::string output;
        std::string headline;
        std::optional<std::string> preview;
    };
    // Leading blank lines do not count, so "first" becomes the headline. Blank lines further down
    // are skipped too, and "fifth" is dropped as the fourth line after the headline. The carriage
    // returns go with the trimming, and an overlong headline is cut like any other line. With only
    // blank output, a fixed headline stands in.
    const Case cases[] = {
        {"\n  \n \t\nfirst\nsecond\n\nthird\nfourth\nfifth\n", "first", "second\nthird\nfourth"},
        {"", "Command output", std::nullopt},
        {" \n\t\n", "Command output", std::nullopt},
        {"only\n", "only", std::nullopt},
        {"head\r\n  tail  \r\n", "head", "tail"},
        {std::string(200, 'x') + "\nnext", std::string(160, 'x') + "...", "next"},
    };
    for (const auto& c : cases) {
        const auto preview = command_output_preview(c.output);
        EXPECT_EQ(preview.headline, c.headline) << c.output;
        EXPECT_EQ(preview.preview, c.preview) << c.output;
    }
    // The one-text form joins the headline and the preview lines with line breaks, and falls back
    // to the fixed headline alone.
    EXPECT_EQ(command_output_preview_text("a\nb\nc"), "a\nb\nc");
    EXPECT_EQ(command_output_preview_text(""), "Command output");
}

TEST(CommandDisplay, CollectedPreviewLinesSkipBlanksAndStopAtTheCount) {
    const std::vector<std::string_view> lines{" ", "one", "", "two", "three", "four"};
    // Blank lines do not use up the count: three lines are collected from the first five entries,
    // and "four" is left out.
    EXPECT_EQ(collect_preview_lines(lines, 3), (std::vector<std::string>{"one", "two", "three"}));
    EXPECT_EQ(collect_preview_lines(lines, 0), std::vector<std::string>{});
}

TEST(CommandDisplay, ShellReportsAreReducedOnlyUnderAnIdentityLine) {
    struct Case {
        std::string_view tool;
        std::string output;
        std::string expected;
    };
    // An exit code of 0 is dropped with the header, while another code stays above the body with a
    // blank line between them. That blank line is left out when the body is empty. In the last
    // case the backspace puts c over b, giving "ac", and the colour codes vanish.
    const Case cases[] = {
        {"exec_command", "Chunk ID: 1a2b\nProcess exited with code 0\nOutput:\nhello\n", "hello\n"},
        {"exec_command", "Chunk ID: 1a2b\nProcess exited with code 2\nOutput:\nhello\n",
         "Process exited with code 2\n\nhello\n"},
        {"shell", "Chunk ID: 1a2b\nProcess exited with code 2\nOutput:\n", "Process exited with code 2"},
        {"shell", "Chunk ID: 1a2b\nProcess exited with code 2\nOutput:", "Process exited with code 2"},
        {"shell_command", "Chunk ID: 1a2b\nProcess exited with code 0\nOutput:\n", ""},
        // No identity line above the marker: the whole text, rendered.
        {"shell", "Wall time: 1s\nOutput:\nx", "Wall time: 1s\nOutput:\nx"},
        // A prefix without text after it identifies nothing (rendering drops the trailing blank).
        {"shell", "Chunk ID: \nOutput:\nx", "Chunk ID:\nOutput:\nx"},
        {"shell", "Script completed\nOutput:\nx", "x"},
        {"shell", "Script running with cell ID 7\nOutput:\nx", "x"},
        {"shell", "Process running with session ID 9\nOutput:\nx", "x"},
        // "Output:" with text after it on its line is passed over; the later marker counts.
        {"shell", "Chunk ID: a\nOutput: inline\nOutput:\nbody", "body"},
        {"shell", "Chunk ID: a\nOutput: inline\nmore", "Chunk ID: a\nOutput: inline\nmore"},
        // A marker must start its line.
        {"shell", "Chunk ID: a\nxOutput:\nbody", "Chunk ID: a\nxOutput:\nbody"},
        {"shell", "Chunk ID: a\r\nProcess exited with code 3\r\nOutput:\r\nbody", "Process exited with code 3\n\nbody"},
        // Terminal controls of the chosen text are rendered.
        {"shell", "Chunk ID: a\nOutput:\nab\bc\x1b[31m!\x1b[0m", "ac!"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(command_output_for_display(c.tool, c.output), c.expected) << c.output;
    }
}

TEST(CommandDisplay, GoalOutputIsPrettyPrintedWhenItParses) {
    // The keys come out in alphabetical order, so b precedes goal although the input has them the
    // other way round.
    EXPECT_EQ(command_output_for_display("create_goal", R"({"goal":"x","b":1})"),
              "{\n  \"b\": 1,\n  \"goal\": \"x\"\n}");
    // Blanks around the JSON do not stop it from parsing.
    EXPECT_EQ(command_output_for_display("get_goal", "  [1]  "), "[\n  1\n]");
    EXPECT_EQ(command_output_for_display("create_goal", "not json"), "not json");
    // Tool names are matched with their case, so "Create_goal" counts as another tool and its JSON
    // stays compact.
    EXPECT_EQ(command_output_for_display("Create_goal", R"({"goal":"x"})"), R"({"goal":"x"})");
}

TEST(CommandDisplay, OtherToolsGetTheDecodedOutputUnrendered) {
    const std::string raw = "line\x1b[31m red\r\n";
    // Both the escape sequence and the carriage return survive, whether the tool is unknown or
    // merely not a shell.
    EXPECT_EQ(command_output_for_display(std::nullopt, raw), raw);
    EXPECT_EQ(command_output_for_display("read_file", raw), raw);
    // With a capital S this is not the shell tool, so the header that would be removed for "shell"
    // stays.
    EXPECT_EQ(command_output_for_display("Shell", "Chunk ID: a\nOutput:\nx"), "Chunk ID: a\nOutput:\nx");
}

} // namespace
} // namespace tovalo::agents::codex::rows::command_display
