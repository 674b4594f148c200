// Terminal output: rendering finished output on the line grid, the bound on
// what cursor movement may create, streaming clean-up across chunks, and tails.
#include "chat/timeline/terminal_output/terminal_output.hpp"
#include "support/cpu_time.hpp"
#include "support/heap_peak.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

namespace tovalo::chat::timeline::terminal_output {
namespace {

const std::string ESC = "\x1b";
const std::string CSI_C1 = "\xc2\x9b";  // U+009B as UTF-8
const std::string OSC_C1 = "\xc2\x9d";
const std::string DCS_C1 = "\xc2\x90";
const std::string ST_C1 = "\xc2\x9c";

struct RenderCase {
    std::string name;
    std::string input;
    std::string expected;
};

TEST(RenderTerminalControls, InterpretsLineDrawingAndDropsEverythingElse) {
    const std::vector<RenderCase> cases{
        {"plain", "hello\nworld", "hello\nworld"},
        {"progress redrawn", "50%\r100%", "100%"},
        {"carriage return overwrites", "abc\rx", "xbc"},
        {"backspace", "ab\bc", "ac"},
        {"backspace at the start", "\b\bx", "x"},
        {"erase line after redraw", "working 10%\r" + ESC + "[Kdone", "done"},
        {"erase display 2", "one\ntwo\n" + ESC + "[2Jthree", "three"},
        {"erase display 3", "one\n" + ESC + "[3Jx", "x"},
        {"erase display 1", "one\ntwo" + ESC + "[1Jx", "one\ntwox"},
        {"erase display without parameter", "one\ntwo" + ESC + "[Jx", "one\ntwox"},
        {"cursor position goes home", "first\nsecond" + ESC + "[5;10HX", "Xirst\nsecond"},
        {"f also goes home", "abc" + ESC + "[fZ", "Zbc"},
        {"private cursor hide", ESC + "[?25lshown", "shown"},
        {"colours", ESC + "[1;31mred" + ESC + "[0m", "red"},
        {"cursor forward on an empty line", ESC + "[3Cx", "   x"},
        {"cursor back stops at 0", "a" + ESC + "[3Db", "b"},
        {"cursor column", "abcdef" + ESC + "[3GX", "abXdef"},
        {"cursor up then overwrite", "one\ntwo" + ESC + "[AX", "oneX\ntwo"},
        {"cursor down creates lines", "a" + ESC + "[2Bb", "a\n\n b"},
        {"zero count moves one", "ab" + ESC + "[0Dc", "ac"},
        {"first numeric piece counts", "abcd" + ESC + "[;!;+2Dz", "abzd"},
        {"erase to line start", "abcdef" + ESC + "[4D" + ESC + "[1K", "  cdef"},
        {"erase whole line", "abc" + ESC + "[2Kz", "z"},
        {"erase to line end", "abcdef" + ESC + "[3D" + ESC + "[0K", "abc"},
        {"unknown final byte", "a" + ESC + "[5Zb", "ab"},
        {"sequence unfinished at the end", "a" + ESC + "[12", "a"},
        {"C1 control sequence", "a" + CSI_C1 + "2Cb", "a  b"},
        {"window title ended by BEL", ESC + "]0;title\x07text", "text"},
        {"hyperlink keeps its text",
         ESC + "]8;;https://example.test" + ESC + "\\link" + ESC + "]8;;" + ESC + "\\ after", "link after"},
        {"OSC ended by ESC BEL", ESC + "]0;t" + ESC + "\x07x", "x"},
        {"C1 OSC ended by ST", OSC_C1 + "title" + ST_C1 + "x", "x"},
        {"device control string ignores BEL", ESC + "Pq\x07#0" + ESC + "\\y", "y"},
        {"C1 control string ended by CAN", DCS_C1 + "data\x18z", "z"},
        {"control string unfinished", "a" + ESC + "_never ends", "a"},
        {"two-character escapes", ESC + "7a" + ESC + "=b" + ESC + "(B", "abB"},
        {"tab vanishes", "a\tb", "ab"},
        {"other controls vanish", "a\x01\x7f" "b\xc2\x85" "c", "abc"},
        {"ESC at the end stays", "abc" + ESC, "abc\x1b"},
        {"trailing white space removed", "ab   \ncd\xe3\x80\x80\n", "ab\ncd\n"},
        {"empty lines kept", "\n\na\n\n", "\n\na\n\n"},
        {"empty text", "", ""},
        {"invalid bytes shown as replacement", "a\xff" "b", "a\xef\xbf\xbd" "b"},
    };
    for (const auto& c : cases) EXPECT_EQ(render_terminal_controls(c.input), c.expected) << c.name;
}

TEST(TerminalLines, TrailingWhiteSpaceIsRemovedFromEachLine) {
    const std::vector<std::u32string> lines{U"text \t \u00a0", U"", U"  inner  spaces", U"\t"};
    EXPECT_EQ(terminal_lines(lines), (std::vector<std::string>{"text", "", "  inner  spaces", ""}));
}

std::size_t cell_count(const CommandOutputTerminal& terminal) {
    std::size_t cells = 0;
    for (const auto& line : terminal.lines()) cells += line.size();
    return cells;
}

TEST(CommandOutputTerminalBound, HostileCursorMovesStayWithinTheGrowthLimit) {
    const std::vector<std::string> inputs{
        ESC + "[4000000000Bx",
        ESC + "[999999999Cx",
        ESC + "[1234567890123456789012345678901234567890Cx",
        ESC + "[1234567890123456789012345678901234567890Bx",
        ESC + "[99999999999999999999999999Gx",
        ESC + "[999999999Bx" + ESC + "[999999999By" + ESC + "[999999999C" + ESC + "[999999999Az",
    };
    for (const auto& input : inputs) {
        const std::size_t limit = CommandOutputTerminal::growth_limit_for(input);
        EXPECT_EQ(limit, input.size() + 65536) << input;
        CommandOutputTerminal terminal(limit);
        terminal.run(input);
        // Everything beyond the one starting line and the written characters came from movement.
        EXPECT_LE(terminal.lines().size() - 1 + cell_count(terminal), limit + input.size()) << input;
        const std::string rendered = render_terminal_controls(input);
        EXPECT_LE(rendered.size(), 2 * (limit + input.size())) << input;
        EXPECT_NE(rendered.find('x'), std::string::npos) << input;
    }
}

// Far moves right, line after line: each line padded to the move's column
// cost four bytes of cells a column (and a byte of rendered text), 24 bytes
// per byte of output at most in all (64 MiB of "\e[16777000Cx\n" held
// 1.5 GiB). A line is padded only up to kMaxPaddedColumns, and all of them
// together by at most one cell per character of the text: with the character
// written and the rendered text, a few bytes per byte of output.
TEST(CommandOutputTerminalBound, FarMovesRightPadLinesOnlySoFar) {
    const std::vector<std::string> units{
        ESC + "[16777000Cx\n",
        ESC + "[4000000Cx\n",
        ESC + "[16777000Gx\n",
        CSI_C1 + "99999999Cx\n",
        ESC + "[5000Cx" + ESC + "[A" + ESC + "[5000Cy\n\n",
    };
    constexpr std::size_t kBytes = 250'000;
    for (const auto& unit : units) {
        std::string input;
        while (input.size() + unit.size() <= kBytes) input += unit;
        CommandOutputTerminal terminal(CommandOutputTerminal::growth_limit_for(input));
        terminal.run(input);
        EXPECT_LE(cell_count(terminal), 2 * input.size() + 65536) << unit;
        for (const auto& line : terminal.lines()) {
            ASSERT_LE(static_cast<std::size_t>(std::count(line.begin(), line.end(), U' ')), CommandOutputTerminal::kMaxPaddedColumns) << unit;
        }
        EXPECT_LE(render_terminal_controls(input).size(), 2 * input.size() + 65536) << unit;
    }
    // Near moves pad as they always did, far ones stop at the bound.
    EXPECT_EQ(render_terminal_controls("ab" + ESC + "[3Cc\n" + ESC + "[4095Cd\n" + ESC + "[9999Ce"),
              "ab   c\n" + std::string(4095, ' ') + "d\n" + std::string(4096, ' ') + "e");
}

TEST(CommandOutputTerminalBound, AMoveIsClampedAtTheBoundAndWritingGoesOn) {
    CommandOutputTerminal terminal(10);
    terminal.run(ESC + "[100Cx");
    ASSERT_EQ(terminal.lines().size(), 1U);
    EXPECT_EQ(terminal.lines()[0], std::u32string(10, U' ') + U"x");

    // The budget is spent: further moves add neither lines nor padding.
    terminal.run(ESC + "[5Cy" + ESC + "[3Bz");
    ASSERT_EQ(terminal.lines().size(), 1U);
    EXPECT_EQ(terminal.lines()[0], std::u32string(10, U' ') + U"xyz");

    CommandOutputTerminal lines(3);
    lines.run(ESC + "[100Ba\nb");
    ASSERT_EQ(lines.lines().size(), 5U);  // three made by the move, one by the line feed
    EXPECT_EQ(lines.lines()[3], U"a");
    EXPECT_EQ(lines.lines()[4], U"b");

    // Within the bound the rules hold unchanged.
    CommandOutputTerminal roomy(CommandOutputTerminal::growth_limit_for("x"));
    roomy.run(ESC + "[2B" + ESC + "[4Cx");
    EXPECT_EQ(roomy.lines(), (std::vector<std::u32string>{U"", U"", U"    x"}));
}

TEST(RenderTerminalControls, EraseToTheCursorAfterWritesAndCuts) {
    const std::string CR = "\r";
    const std::vector<RenderCase> cases{
        {"erase covers a character written into blanked cells",
         "abcdef" + ESC + "[1K" + CR + "x" + ESC + "[3C" + ESC + "[1K", ""},
        {"a shorter erase keeps a character written further on",
         "abcdef" + ESC + "[1K" + CR + ESC + "[4CZ" + CR + ESC + "[2C" + ESC + "[1K", "    Z"},
        {"a space written into blanked cells", "abcdef" + ESC + "[1K" + CR + "  q" + CR + ESC + "[2C" + ESC + "[1K", "  q"},
        {"after a cut the line is written anew", "abcdef" + ESC + "[1K" + CR + ESC + "[Kghij" + ESC + "[2D" + ESC + "[1K", "  ij"},
        {"after clearing the line", "abc" + ESC + "[1K" + ESC + "[2Kdef" + ESC + "[1D" + ESC + "[1K", "  f"},
        {"after clearing the display", "abc" + ESC + "[1K" + ESC + "[2Jde" + ESC + "[1K", ""},
        {"each line keeps its own blanked cells",
         "abc\ndef" + ESC + "[1K" + ESC + "[AX" + CR + ESC + "[1C" + ESC + "[1K" + ESC + "[Bgh", " bcX\n gh"},
        {"a cut below the blanked cells", "abcdef" + ESC + "[1K" + CR + "x" + ESC + "[2C" + ESC + "[K" + "yz" + CR + ESC + "[4C" + ESC + "[1K", "    z"},
    };
    for (const auto& c : cases) EXPECT_EQ(render_terminal_controls(c.input), c.expected) << c.name;
}

// Output as long as Codex sends (64 MiB) must not take hundreds of times its
// size to render: a far cursor-down before a megabyte of text made 4 million
// empty lines (517 MiB), and each cell written again after an erase to the
// cursor kept a set node of its own (10.7 MB of output: 592 MiB). The grid
// keeps at most kMaxLines lines, and the erase bookkeeping a few bytes a
// cell; the heap held while rendering stays within a few times the output.
TEST(CommandOutputTerminalBound, RenderingHoldsFewBytesPerByteOfOutput) {
    const std::string text(1'000'000, 'a');
    const std::string rewritten = text + ESC + "[1K\r" + std::string(1'000'000, 'b');
    struct Case {
        std::string name;
        std::string output;
    };
    const std::vector<Case> cases{
        {"a far cursor-down, then text", ESC + "[999999999B" + text},
        {"line feeds", std::string(2'000'000, '\n') + "x"},
        {"cells written again after erases", rewritten},
        {"far moves right", [] {
             std::string out;
             while (out.size() < 2'000'000) out += ESC + "[16777000Cx\n";
             return out;
         }()},
        {"text with line feeds", [] {
             std::string out;
             while (out.size() < 2'000'000) out += "progress 10%\r" + ESC + "[Kdone line\n";
             return out;
         }()},
    };
    for (const auto& c : cases) {
        const auto peak = testing::peak_heap_bytes_of([&] { (void)render_terminal_controls(c.output); });
        ASSERT_TRUE(peak);
        EXPECT_LT(*peak, 12 * c.output.size() + (std::size_t{8} << 20)) << c.name << ": " << *peak << " bytes";
    }
}

// What lies past the kept lines and columns is dropped; the cursor still goes
// there and back, and within the grid the rules hold unchanged.
TEST(CommandOutputTerminalBound, WritesPastTheKeptLinesAndColumnsAreDropped) {
    CommandOutputTerminal lines(CommandOutputTerminal::kMaxLines * 2);
    lines.run(std::string(CommandOutputTerminal::kMaxLines + 5, '\n') + "lost" + ESC + "[10Akept" + ESC + "[6Ax");
    ASSERT_EQ(lines.lines().size(), CommandOutputTerminal::kMaxLines);
    EXPECT_EQ(lines.row(), CommandOutputTerminal::kMaxLines - 11);
    EXPECT_EQ(lines.lines()[CommandOutputTerminal::kMaxLines - 5], U"    kept");
    EXPECT_EQ(lines.lines()[CommandOutputTerminal::kMaxLines - 11], std::u32string(8, U' ') + U"x");

    CommandOutputTerminal columns(CommandOutputTerminal::kMaxColumns * 2);
    columns.run(std::string(CommandOutputTerminal::kMaxColumns - 1, 'a') + "xyz\rw");
    ASSERT_EQ(columns.lines().size(), 1U);
    EXPECT_EQ(columns.lines()[0].size(), CommandOutputTerminal::kMaxColumns);
    EXPECT_EQ(columns.lines()[0].front(), U'w');
    EXPECT_EQ(columns.lines()[0].back(), U'x');
}

// One long line, erased to the cursor again and again with a character
// written at its start in between: each erase costs only what was written
// since.
TEST(CommandOutputTerminalBound, RepeatedEraseToTheCursorIsLinear) {
    std::string input(4'000'001, 'x');
    const std::string again = "\ry" + ESC + "[999999999C" + ESC + "[1K";
    while (input.size() < 5'000'000) input += again;
    const auto started = tovalo::testing::thread_cpu_time();
    CommandOutputTerminal terminal(CommandOutputTerminal::growth_limit_for(input));
    terminal.run(input);
    const auto elapsed = tovalo::testing::thread_cpu_time() - started;
    ASSERT_EQ(terminal.lines().size(), 1U);
    // About 4 million cells, all erased: quadratic work would be 2e11 cell writes.
    EXPECT_GT(terminal.lines()[0].size(), 4'000'000U);
    EXPECT_EQ(terminal_lines(terminal.lines()), std::vector<std::string>{""});
    // About half a second of the thread's CPU time in the sanitized build;
    // blanking the whole line on every erase took minutes.
    EXPECT_LT(elapsed, std::chrono::seconds(5))
        << std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count() << " ms";
}

std::vector<std::string> stream(const std::vector<std::string>& chunks) {
    StreamingTerminalSanitizer sanitizer;
    std::vector<std::string> out;
    for (const auto& chunk : chunks) out.push_back(sanitizer.push(chunk));
    return out;
}

TEST(StreamingTerminalSanitizer, CleansChunkByChunk) {
    struct Case {
        std::string name;
        std::vector<std::string> chunks;
        std::vector<std::string> expected;
    };
    const std::vector<Case> cases{
        {"CR then LF in the next chunk", {"a\r", "\nb"}, {"a", "\nb"}},
        {"two CRs", {"a\r\rb"}, {"a\n\nb"}},
        {"CR LF", {"a\r\nb\n"}, {"a\nb\n"}},
        {"CR at the end never emitted", {"a\r"}, {"a"}},
        {"escape split across chunks", {"x" + ESC, "[3", "1my"}, {"x", "", "y"}},
        {"tab stays", {"a\tb"}, {"a\tb"}},
        {"colours and controls", {ESC + "[1;31mred" + ESC + "[0m\x07\x7f"}, {"red"}},
        {"OSC ended by BEL", {ESC + "]0;ti", "tle\x07ok"}, {"", "ok"}},
        {"OSC ended by ESC backslash", {ESC + "]8;;u" + ESC, "\\link"}, {"", "link"}},
        {"OSC: ESC then another character continues it", {ESC + "]t" + ESC + "x", "still\x07" "after"}, {"", "after"}},
        {"control string ignores BEL", {ESC + "Pq\x07z" + ESC + "\\done"}, {"done"}},
        {"C1 introducers", {CSI_C1 + "5Ca" + DCS_C1 + "x" + ST_C1 + "b" + ST_C1}, {"ab"}},
        {"two-character escape", {ESC + "7a"}, {"a"}},
        {"empty chunk", {"a", "", "b"}, {"a", "", "b"}},
        {"text kept as is", {"Grüße 🚀"}, {"Grüße 🚀"}},
    };
    for (const auto& c : cases) EXPECT_EQ(stream(c.chunks), c.expected) << c.name;
}

TEST(TailText, CountsCharactersNotBytes) {
    EXPECT_EQ(tail_text("héllo", 5), "héllo");
    EXPECT_EQ(tail_text("héllo", 9), "héllo");
    EXPECT_EQ(tail_text("héllo", 3), "llo");
    EXPECT_EQ(tail_text("héllo", 4), "éllo");
    EXPECT_EQ(tail_text("a🚀b", 2), "🚀b");
    EXPECT_EQ(tail_text("abc", 0), "");
    EXPECT_EQ(tail_text("", 3), "");
}

} // namespace
} // namespace tovalo::chat::timeline::terminal_output
