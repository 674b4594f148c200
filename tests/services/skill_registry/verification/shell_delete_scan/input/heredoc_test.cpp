/*
 * Checks how a here-document operator becomes a pending delimiter and how queued bodies are then
 * read from the text. parse_heredoc yields one such entry and the offset where its delimiter word
 * ends; consume_heredocs takes a queue of entries and a start offset, and returns the bodies with
 * the offset behind the last of them. The random test runs this second step with and without a
 * live NestedEndMemo and demands equal results.
 */
#include "services/skill_registry/verification/shell_delete_scan/input/heredoc.hpp"

#include "services/skill_registry/verification/shell_delete_scan/input/syntax/lexical.hpp"

#include <gtest/gtest.h>

#include <array>
#include <optional>
#include <random>
#include <string>
#include <string_view>

namespace tovalo::services::skill_registry::verification::shell_delete_scan::input {
namespace {

TEST(ParseHeredoc, DecodesTheDelimiterAndNotesQuoting) {
    struct Case {
        std::string_view text;
        std::optional<PendingHeredoc> heredoc;
        std::size_t end = 0;
    };
    // The flags after the delimiter are tab stripping, set by <<-, and expansion, cleared by any
    // quoting. Inside double quotes a backslash is dropped only before a character it can escape,
    // so it goes before the quote and the $ but stays before x. An empty delimiter is valid, a
    // missing or undecodable one is not.
    const Case cases[] = {
        {"<<EOF x", PendingHeredoc{"EOF", false, true}, 5},
        {"<<-  EOF", PendingHeredoc{"EOF", true, true}, 8},
        {"<< \t'E O'", PendingHeredoc{"E O", false, false}, 9},
        {"<<\"E\\\"\\$\\x\"", PendingHeredoc{"E\"$\\x", false, false}, 11},
        {"<<$\"E\"", PendingHeredoc{"E", false, false}, 6},
        {"<<$'E\\x41'", PendingHeredoc{"EA", false, false}, 10},
        {"<<E\\F", PendingHeredoc{"EF", false, false}, 5},
        {"<<EO\\\nF", PendingHeredoc{"EOF", false, true}, 7},  // a line continuation is no quoting
        {"<<''", PendingHeredoc{"", false, false}, 4},
        {"<<$E", PendingHeredoc{"$E", false, true}, 4},
        {"<<<EOF", std::nullopt},
        {"<<", std::nullopt},
        {"<< ;", std::nullopt},
        {"<<'EOF", std::nullopt},
        {"<<$'\\x'", std::nullopt},
        {"<<E\\", std::nullopt},
        {"<EOF", std::nullopt},
    };
    for (const auto& c : cases) {
        const auto parsed = parse_heredoc(c.text, 0);
        // Has to stop the test on a mismatch, because the comparisons below dereference both
        // optionals.
        ASSERT_EQ(parsed.has_value(), c.heredoc.has_value()) << c.text;
        if (!parsed) continue;
        EXPECT_EQ(parsed->heredoc, *c.heredoc) << c.text;
        EXPECT_EQ(parsed->end, c.end) << c.text;
    }
}

TEST(ConsumeHeredocs, ReadsBodiesOneAfterAnotherAndEmptiesTheQueue) {
    const std::string_view text = "a\nA\n\tb\r\n\tB\r\nc\\\nd\nC\nrest";
    // B strips tabs, so its indented line closes it despite the carriage return, but it does not
    // expand and its body is left out of the result. The body of C starts at offset 12 and keeps
    // its backslash and newline.
    std::vector<PendingHeredoc> queue = {{"A", false, true}, {"B", true, false}, {"C", false, true}};
    const auto consumed = consume_heredocs(text, 0, queue);
    EXPECT_TRUE(queue.empty());
    EXPECT_EQ(consumed.end, text.find("rest"));
    const std::vector<syntax::ShellWord> bodies = {{"a\n", 0, true, true}, {"c\\\nd\n", 12, true, true}};
    EXPECT_EQ(consumed.bodies, bodies);
}

// Under a memo the bodies are found through an index of the text's lines,
// built once for the text (or a slice of it) and each way of reading lines.
// It must end every body where reading line by line does: texts of lines
// with continuations, carriage returns, tabs and delimiters, read from each
// line start (and from inside lines), alone and as a slice of a larger text.
TEST(ConsumeHeredocs, FindsTheSameBodiesThroughTheLineIndex) {
    constexpr std::array<std::string_view, 11> kPieces = {"E",  "EOF", "\t", "\\", "\r", "\n",
                                                          "x",  "\t\tE", "E\\", "\\\n", "\r\n"};
    constexpr std::array<std::string_view, 3> kDelimiters = {"E", "EOF", ""};
    // The fixed seed and plain remainders, without library distributions, give the same texts on
    // each standard library.
    std::mt19937 random(187);
    std::size_t compared = 0;
    for (int round = 0; round < 4000; ++round) {
        std::string text;
        for (auto pieces = random() % 14; pieces > 0; --pieces) text += kPieces[random() % kPieces.size()];
        std::vector<PendingHeredoc> queue;
        for (auto count = 1 + random() % 3; count > 0; --count) {
            queue.push_back({std::string(kDelimiters[random() % kDelimiters.size()]), random() % 2 == 0,
                             random() % 2 == 0});
        }
        // The index covers padded, yet ends and body offsets must count from the slice, and no
        // body may run on into the bytes behind it.
        const std::string padded = "x\n" + text + "\ny";
        const std::string_view slice = std::string_view(padded).substr(2, text.size());
        for (std::size_t from = 0; from <= text.size(); ++from) {
            auto direct_queue = queue;
            const auto direct = consume_heredocs(text, from, direct_queue);
            ConsumedHeredocs indexed;
            ConsumedHeredocs indexed_slice;
            {
                // The memo is not passed on but works by being alive, so the block must end it
                // before the next direct read.
                syntax::NestedEndMemo memo(text);
                auto copy = queue;
                indexed = consume_heredocs(text, from, copy);
            }
            {
                syntax::NestedEndMemo memo(padded);
                auto copy = queue;
                indexed_slice = consume_heredocs(slice, from, copy);
            }
            EXPECT_EQ(indexed.end, direct.end) << text << " from " << from;
            EXPECT_EQ(indexed.bodies, direct.bodies) << text << " from " << from;
            EXPECT_EQ(indexed_slice.end, direct.end) << text << " from " << from << " in a slice";
            EXPECT_EQ(indexed_slice.bodies, direct.bodies) << text << " from " << from << " in a slice";
            ++compared;
        }
    }
    EXPECT_GT(compared, 20000U);
}

} // namespace
} // namespace tovalo::services::skill_registry::verification::shell_delete_scan::input
