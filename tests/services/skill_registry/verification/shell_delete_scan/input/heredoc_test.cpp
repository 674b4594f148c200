#include "services/skill_registry/verification/shell_delete_scan/input/heredoc.hpp"

#include <gtest/gtest.h>

#include <optional>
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
        ASSERT_EQ(parsed.has_value(), c.heredoc.has_value()) << c.text;
        if (!parsed) continue;
        EXPECT_EQ(parsed->heredoc, *c.heredoc) << c.text;
        EXPECT_EQ(parsed->end, c.end) << c.text;
    }
}

TEST(ConsumeHeredocs, ReadsBodiesOneAfterAnotherAndEmptiesTheQueue) {
    const std::string_view text = "a\nA\n\tb\r\n\tB\r\nc\\\nd\nC\nrest";
    std::vector<PendingHeredoc> queue = {{"A", false, true}, {"B", true, false}, {"C", false, true}};
    const auto consumed = consume_heredocs(text, 0, queue);
    EXPECT_TRUE(queue.empty());
    EXPECT_EQ(consumed.end, text.find("rest"));
    const std::vector<syntax::ShellWord> bodies = {{"a\n", 0, true, true}, {"c\\\nd\n", 12, true, true}};
    EXPECT_EQ(consumed.bodies, bodies);
}

} // namespace
} // namespace tovalo::services::skill_registry::verification::shell_delete_scan::input
