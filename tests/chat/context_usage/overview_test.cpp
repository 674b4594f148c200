/*
 * Checks how the facts of a measurement become the rows and groups that the page shows. The
 * breakdown is turned into rows, which are sorted and stripped of zeros, while tools and memory
 * files are merged into labelled groups; overview() joins both results with the copied numbers.
 * The functions are called with plain values, without a shell or a database, and the helpers are
 * tested on their own before the whole snapshot. Results are compared as complete values, so a
 * change of order, label or count fails a test.
 */
#include "chat/context_usage/overview.hpp"

#include "chat/presentation/content/files/path_resolver/display_path.hpp"

#include <gtest/gtest.h>

namespace tovalo::chat::context_usage::overview {
namespace {

using facts::ContextCategoryFact;
using facts::ContextUsageFacts;
using facts::TokenBreakdown;
using K = ChatContextUsageKind;

TEST(ContextUsageOverview, TheCodexBreakdownGivesFourRowsBeforeDroppingZeros) {
    ContextUsageFacts facts;
    // The three numbers are cached input, new input and last response, in that order. They add up
    // to 120000, more than the window of 100000, so free space must stop at 0 and not wrap around
    // as an unsigned difference would.
    facts.breakdown = TokenBreakdown{60000, 40000, 20000};
    facts.used_tokens = 120000;
    facts.window_tokens = 100000;
    EXPECT_EQ(breakdown_rows(facts), (std::vector<ChatContextUsageRow>{{"Cached input", 60000, K::Used},
                                                                       {"New input", 40000, K::Used},
                                                                       {"Last response", 20000, K::Used},
                                                                       {"Free space", 0, K::Free}}));
    // The same facts through overview(): the free row of 0 tokens is dropped, which breakdown_rows
    // alone does not do.
    EXPECT_EQ(overview(facts, std::nullopt).rows,
              (std::vector<ChatContextUsageRow>{{"Cached input", 60000, K::Used},
                                                {"New input", 40000, K::Used},
                                                {"Last response", 20000, K::Used}}));
    // Here the cached row is the zero that disappears. The last response (9) moves ahead of the
    // new input (5), and free space is 100 - 14 = 86. It stays last although it is the largest,
    // because kind is compared before tokens.
    facts.breakdown = TokenBreakdown{0, 5, 9};
    facts.used_tokens = 14;
    facts.window_tokens = 100;
    EXPECT_EQ(overview(facts, std::nullopt).rows, (std::vector<ChatContextUsageRow>{{"Last response", 9, K::Used},
                                                                                  {"New input", 5, K::Used},
                                                                                  {"Free space", 86, K::Free}}));
}

// The kinds come in the order used, buffer, free, deferred, with larger counts first within a
// kind. In the first case `d` with 7 tokens therefore follows `f` with 100. In the second, `first`
// and `second` tie at 5 and keep their input order, and both zero rows vanish whatever their kind.
TEST(ContextUsageOverview, RowsSortByKindThenTokensStably) {
    struct Case {
        std::vector<ChatContextUsageRow> in;
        std::vector<ChatContextUsageRow> out;
    } cases[] = {
        {{{"f", 100, K::Free}, {"u5", 5, K::Used}, {"u50", 50, K::Used}, {"d", 7, K::Deferred}, {"b", 3, K::Buffer}},
         {{"u50", 50, K::Used}, {"u5", 5, K::Used}, {"b", 3, K::Buffer}, {"f", 100, K::Free}, {"d", 7, K::Deferred}}},
        {{{"first", 5, K::Used}, {"zero", 0, K::Free}, {"second", 5, K::Used}, {"none", 0, K::Used}},
         {{"first", 5, K::Used}, {"second", 5, K::Used}}},
    };
    for (const auto& c : cases) EXPECT_EQ(ordered_rows(c.in), c.out);
}

TEST(ContextUsageOverview, McpToolsMergeByServerName) {
    // Names are compared with case, so `A` and `a` stay apart, and the two `A` tools merge
    // although others stand between them: 10 + 5 = 15 tokens, count 2. The group's own count is
    // the 4 tools that went in, not the 3 items that came out. Items are not sorted by tokens: `a`
    // with 1 stays before `B` with 7.
    auto grouped = mcp_group({{"A", 10}, {"a", 1}, {"B", 7}, {"A", 5}});
    ASSERT_TRUE(grouped);
    EXPECT_EQ(*grouped, (ChatContextUsageGroup{"MCP tools", 23,
                                               {{"A", std::nullopt, 15, 2}, {"a", std::nullopt, 1, 1},
                                                {"B", std::nullopt, 7, 1}},
                                               4}));
    auto three = mcp_group({{"A", 10}, {"A", 5}, {"B", 7}});
    ASSERT_TRUE(three);
    EXPECT_EQ(three->count, 3u);
    EXPECT_EQ(three->tokens, 22u);
    EXPECT_EQ(three->items, (std::vector<ChatContextUsageItem>{{"A", std::nullopt, 15, 2}, {"B", std::nullopt, 7, 1}}));
    // No tools means no group at all, not a group with an empty list.
    EXPECT_EQ(mcp_group({}), std::nullopt);
}

TEST(ContextUsageOverview, MemoryFilesGetTheirLabelsAndFolders) {
    const std::optional<std::string> root = "/work/project";
    const std::optional<std::string> home = "/home/me";
    // One path for each way to find a folder: outside both roots it is kept whole with forward
    // slashes, directly in the project it is absent, below the project it is relative, and below
    // home it starts with `~/`. A bare name has no folder, and a path that ends in a slash gives
    // an empty label. The items keep the input order, and 1 + 2 + 3 + 4 + 5 + 6 gives the group's
    // 21 tokens.
    auto grouped = memory_group({{R"(C:\Users\me\notes\MEMORY.md)", 1},
                                 {"/work/project/CLAUDE.md", 2},
                                 {"/work/project/docs/CLAUDE.md", 3},
                                 {"/home/me/.claude/CLAUDE.md", 4},
                                 {"MEMORY.md", 5},
                                 {"/work/project/docs/", 6}},
                                root, home);
    ASSERT_TRUE(grouped);
    EXPECT_EQ(*grouped, (ChatContextUsageGroup{"Memory files", 21,
                                               {{"MEMORY.md", "C:/Users/me/notes/", 1, std::nullopt},
                                                {"CLAUDE.md", std::nullopt, 2, std::nullopt},
                                                {"CLAUDE.md", "docs/", 3, std::nullopt},
                                                {"CLAUDE.md", "~/.claude/", 4, std::nullopt},
                                                {"MEMORY.md", std::nullopt, 5, std::nullopt},
                                                {"", std::nullopt, 6, std::nullopt}},
                                               6}));
    EXPECT_EQ(memory_group({}, root, home), std::nullopt);
}

TEST(ContextUsageOverview, TheSnapshotCopiesTheFactsAndKeepsGroupOrder) {
    ContextUsageFacts facts;
    facts.agent = tovalo::runtime::ChatAgent::Claude;
    facts.model = "opus";
    facts.used_tokens = 50;
    facts.window_tokens = 200;
    facts.auto_compact_tokens = 180;
    facts.measured_at = 77;
    // The breakdown may also be a list of ready categories. These pass through with their own
    // labels, and no `Free space` row is added; free is listed first here so that the sorting
    // shows.
    facts.breakdown = std::vector<ContextCategoryFact>{{"Free", 150, K::Free}, {"Messages", 50, K::Used}};
    EXPECT_TRUE(overview(facts, "/p").groups.empty());

    // Memory files are filled in first, yet the MCP group must still come first in the result.
    facts.memory_files = {{"/p/sub/CLAUDE.md", 4}};
    facts.mcp_tools = {{"srv", 3}};
    const ChatContextUsage usage = overview(facts, "/p");
    EXPECT_EQ(usage.agent, tovalo::runtime::ChatAgent::Claude);
    EXPECT_EQ(usage.model, "opus");
    EXPECT_EQ(usage.used_tokens, 50u);
    EXPECT_EQ(usage.window_tokens, 200u);
    EXPECT_EQ(usage.auto_compact_tokens, 180u);
    EXPECT_EQ(usage.measured_at, 77);
    EXPECT_EQ(usage.rows, (std::vector<ChatContextUsageRow>{{"Messages", 50, K::Used}, {"Free", 150, K::Free}}));
    ASSERT_EQ(usage.groups.size(), 2u);
    EXPECT_EQ(usage.groups[0].label, "MCP tools");
    EXPECT_EQ(usage.groups[1], (ChatContextUsageGroup{"Memory files", 4, {{"CLAUDE.md", "sub/", 4, std::nullopt}}, 1}));
}

} // namespace
} // namespace tovalo::chat::context_usage::overview
