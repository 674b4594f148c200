#include "commands/web_page/markdown/drawn_tree.hpp"

#include "platform/html/parse_arena.hpp"
#include "support/cpu_time.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstddef>
#include <string>

namespace tovalo::commands::web_page::markdown {
namespace {

using namespace std::chrono_literals;

struct Walked {
    std::size_t elements = 0;
    // The walk's own CPU time, without the parse.
    std::chrono::nanoseconds elapsed{};
};

Walked walk_all(const std::string& html) {
    platform::html::ParseArena arena(platform::html::parse_budget(html.size()));
    GumboOptions options = kGumboDefaultOptions;
    options.max_errors = 0;
    const GumboOutput* output = platform::html::parse_in_arena(arena, options, html);
    if (!output) {
        ADD_FAILURE() << arena.stop_reason();
        return {};
    }
    Walked walked;
    DrawnTree drawn;
    const auto started = tovalo::testing::thread_cpu_time();
    walk_drawn_tree(*output->document, DrawnTree::kDocumentTree, drawn, [&](const GumboNode& node, std::size_t) {
        if (node.type == GUMBO_NODE_ELEMENT) ++walked.elements;
        return Walk::Descend;
    });
    walked.elapsed = tovalo::testing::thread_cpu_time() - started;
    return walked;
}

// Each shadow root's slots were kept in one map for all roots, cleared for
// each host: a clear touches every bucket the largest root left, so a root of
// many slots followed by many hosts cost their product. The walk of such a
// page costs what the walks of its two halves cost apart.
TEST(DrawnTree, ManySlotsThenManyHostsCostWhatEachCostsApart) {
    std::string slots = "<x-h><template shadowrootmode=open>";
    for (int i = 0; i < 150'000; ++i) slots += fmt::format("<slot name=s{}></slot>", i);
    slots += "</template></x-h>";
    std::string hosts;
    for (int i = 0; i < 80'000; ++i) hosts += "<p><template shadowrootmode=open><b>c</b></template>";
    const Walked first = walk_all(slots);
    const Walked second = walk_all(hosts);
    const Walked both = walk_all(slots + hosts);
    // The hosts, the slots and what the roots draw, and html and body.
    EXPECT_EQ(first.elements, 1 + 150'000U + 2);
    EXPECT_EQ(second.elements, 2 * 80'000U + 2);
    EXPECT_EQ(both.elements, 1 + 150'000U + 2 * 80'000U + 2);
    const auto ms = [](std::chrono::nanoseconds cost) {
        return std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(cost).count()) + " ms";
    };
    EXPECT_LT(both.elapsed, 3 * (first.elapsed + second.elapsed) / 2 + 50ms)
        << ms(first.elapsed) << " and " << ms(second.elapsed) << " apart, " << ms(both.elapsed) << " together";
}

} // namespace
} // namespace tovalo::commands::web_page::markdown
