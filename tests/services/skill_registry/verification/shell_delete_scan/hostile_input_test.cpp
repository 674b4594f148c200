#include "services/skill_registry/verification/shell_delete_scan/find_offsets.hpp"

#include "support/cpu_time.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tovalo::services::skill_registry::verification::shell_delete_scan {
namespace {

// Skill authors control the scanned files, so nesting built to make the scan
// re-read the text must still finish quickly. These inputs took seconds each
// before; the bound, on the thread's CPU time, leaves a wide margin for a
// Debug build.
constexpr auto kBound = std::chrono::seconds(2);

std::string repeat(std::string_view part, std::size_t times) {
    std::string out;
    for (std::size_t i = 0; i < times; ++i) out += part;
    return out;
}

struct HostileInput {
    std::string name;
    std::string text;
};

std::vector<HostileInput> hostile_inputs() {
    std::vector<HostileInput> inputs;
    inputs.push_back({"unclosed case substitutions", repeat("$(case x in a) ", 393).substr(0, 5888)});
    inputs.push_back({"unclosed here-document delimiters", repeat("cat <<E$(\n", 589).substr(0, 5888)});
    // Around the scan's own depth limit and the lexical scanners' one.
    for (const std::size_t depth : {32, 33, 256, 257, 258}) {
        const std::string at = " at depth " + std::to_string(depth);
        inputs.push_back({"substitutions" + at, "echo " + repeat("$(", depth) + "x" + repeat(")", depth)});
        inputs.push_back({"unclosed substitutions" + at, "echo " + repeat("$(", depth) + "x"});
        inputs.push_back({"quoted substitutions" + at, repeat("\"$(", depth) + "$HOME" + repeat(")\"", depth)});
        inputs.push_back({"parameter defaults" + at, repeat("${a:-", depth) + "~" + repeat("}", depth)});
        inputs.push_back({"unclosed parameter defaults" + at, repeat("${a:-", depth) + "~"});
        inputs.push_back({"brace lists" + at, repeat("{a,", depth) + "b" + repeat("}", depth)});
        inputs.push_back({"subshells" + at, repeat("(", depth) + repeat(")", depth)});
        inputs.push_back({"case substitutions" + at, repeat("$(case x in a) ", depth) + repeat(";; esac)", depth)});
        inputs.push_back({"here-document delimiters" + at, repeat("cat <<E$(\n", depth)});
        inputs.push_back({"glob groups" + at, repeat("@(", depth) + repeat(")", depth)});
        inputs.push_back({"deletes in substitutions" + at, repeat("$(rm -rf / ", depth) + repeat(")", depth)});
    }
    return inputs;
}

TEST(FindOffsets, FinishesQuicklyOnDeepAndUnclosedNesting) {
    for (const auto& input : hostile_inputs()) {
        const auto start = testing::thread_cpu_time();
        (void)find_offsets(input.text);
        const auto elapsed = testing::thread_cpu_time() - start;
        EXPECT_LT(elapsed, kBound) << input.name << " took "
                                   << std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count() << " ms";
    }
}


// One long word of openers that never close: each opener's nested text was
// scanned again for every opener before it (a scan 256 levels deep each), so
// 2 MB took 6 to 16 s of CPU here (sanitized build), and a megabyte up to
// 46 s on a slower machine. Each nested text is now scanned once: 0.5 to 1.1
// times the cost of as many bytes of closed substitutions ("$(eval x) "),
// where scanning each opener's text again cost 2.5 times that or more. The
// yardstick is measured in the same run, and each cost is the least of a few
// runs of the thread's CPU time, so that neither a slower machine nor a busy
// one moves the ratio much.
TEST(FindOffsets, LongWordsOfUnclosedOpenersCostLinearTime) {
    using testing::thread_cpu_time;
    constexpr std::size_t kBytes = 1024 * 1024;
    const auto least_cost = [](const std::string& text, int runs) {
        auto least = std::chrono::nanoseconds::max();
        for (int i = 0; i < runs; ++i) {
            const auto start = thread_cpu_time();
            (void)find_offsets(text);
            least = std::min(least, thread_cpu_time() - start);
        }
        return least;
    };
    const std::string_view closed = "$(eval x) ";
    const auto yardstick = least_cost(repeat(closed, kBytes / closed.size()), 3);
    for (const std::string_view unit : {"$(eval $(", "${", "${x:-${y:-", "{$("}) {
        const auto cost = least_cost(repeat(unit, kBytes / unit.size()), 2);
        EXPECT_LT(cost, 2 * yardstick) << unit << " took "
                                       << std::chrono::duration_cast<std::chrono::milliseconds>(cost).count()
                                       << " ms, closed substitutions "
                                       << std::chrono::duration_cast<std::chrono::milliseconds>(yardstick).count()
                                       << " ms";
    }
}

// One long word of expansions handed to rm: each piece copied the word so far
// (125 kB of "$x" in double quotes took 56 s), each "*(" that never closes
// scanned the word to its end again, and each "<<" of a word of unclosed
// "$(cat <<EOF" decoded the rest of the word as its delimiter. Four times the
// word now costs about four times as much, where each of these made it
// sixteen. Each cost is the least of a few runs of the thread's CPU time,
// measured in the same run.
TEST(FindOffsets, LongWordsOfExpansionsCostLinearTime) {
    using testing::thread_cpu_time;
    const auto least_cost = [](const std::string& text) {
        auto least = std::chrono::nanoseconds::max();
        for (int i = 0; i < 3; ++i) {
            const auto start = thread_cpu_time();
            (void)find_offsets(text);
            least = std::min(least, thread_cpu_time() - start);
        }
        return least;
    };
    constexpr std::size_t kQuarter = 16 * 1024;
    for (const std::string_view unit : {"\"$x\"", "${x}", "$\"", "*(]", "?*$\"", "$(cat <<EOF"}) {
        const auto quarter = least_cost("rm -rf " + repeat(unit, kQuarter / unit.size()));
        const auto whole = least_cost("rm -rf " + repeat(unit, 4 * kQuarter / unit.size()));
        EXPECT_LT(whole, 8 * quarter + std::chrono::milliseconds(20))
            << unit << ": " << std::chrono::duration_cast<std::chrono::microseconds>(quarter).count() << " us, then "
            << std::chrono::duration_cast<std::chrono::microseconds>(whole).count() << " us";
    }
}

// Here-documents inside substitutions: each opener of the word queues one,
// and the scan of each read its body to the end of the text, so every opener
// read the rest of the text again (62 kB took 0.9 s, 250 kB 13 s). Bodies are
// now found through the lines of the text, indexed once, and a scan that goes
// on from a line where another went on before ends where that one did (each
// body of distinct delimiters ending near the end of the text left each scan
// the lines after it to read again). Four times the text costs about four
// times as much, on the thread's CPU time, least of three. Each run's text
// ends in bytes of its own: the expansion of a command's executable word is
// remembered for the next check of the same word.
TEST(FindOffsets, HereDocumentsInSubstitutionsCostLinearTime) {
    using testing::thread_cpu_time;
    const auto least_cost = [](const std::string& text) {
        auto least = std::chrono::nanoseconds::max();
        for (int i = 0; i < 3; ++i) {
            const std::string run = text + "x" + std::to_string(i);
            const auto start = thread_cpu_time();
            (void)find_offsets(run);
            least = std::min(least, thread_cpu_time() - start);
        }
        return least;
    };
    const auto repeated = [](std::string_view unit) {
        return [unit](std::size_t bytes) { return repeat(unit, bytes / unit.size()); };
    };
    // "$(cat <<E0", "$(cat <<E1", ... and then their delimiter lines, last first.
    const auto nested_ends = [](std::size_t bytes) {
        std::string text;
        std::size_t count = 0;
        for (; text.size() < bytes / 2; ++count) text += "$(cat <<E" + std::to_string(count) + "\n";
        while (count-- > 0) text += "E" + std::to_string(count) + "\n";
        return text;
    };
    const std::vector<std::pair<std::string_view, std::function<std::string(std::size_t)>>> shapes = {
        {"$(cat <<EOF\\n", repeated("$(cat <<EOF\n")},
        {"$(<<E\\n", repeated("$(<<E\n")},
        {"<<EOF\\n$(", repeated("<<EOF\n$(")},
        {"$(cat <<EOF #\\\\n", repeated("$(cat <<EOF #\\\n")},
        {"bodies ending last first", nested_ends},
        // Glob groups on one line, each queueing a body: a scan of each group
        // read the rest of the line.
        {"*(cat <<A ", [](std::size_t bytes) { return repeat("*(cat <<A ", bytes / 10) + "\n"; }},
    };
    constexpr std::size_t kQuarter = 62 * 1024;
    for (const auto& [name, text_of] : shapes) {
        const auto quarter = least_cost(text_of(kQuarter));
        const auto whole = least_cost(text_of(4 * kQuarter));
        EXPECT_LT(whole, 8 * quarter + std::chrono::milliseconds(20))
            << name << ": " << std::chrono::duration_cast<std::chrono::microseconds>(quarter).count() << " us, then "
            << std::chrono::duration_cast<std::chrono::microseconds>(whole).count() << " us";
    }
}

// A scan gives up between commands once the deadline living on its thread has
// passed, and says so: one file of crafted text ends with the verification's
// time limit, not after it.
TEST(FindOffsets, AScanStopsAtTheDeadlineOfItsThread) {
    const std::string text = repeat("rm -rf /\n", 100);
    {
        const ScanDeadline passed(std::chrono::steady_clock::now() - std::chrono::seconds(1));
        EXPECT_TRUE(find_offsets(text).empty());
        EXPECT_TRUE(passed.expired());
    }
    EXPECT_FALSE(ScanDeadline::passed());
    const ScanDeadline later(std::chrono::steady_clock::now() + std::chrono::hours(1));
    EXPECT_EQ(find_offsets(text).size(), 100U);
    EXPECT_FALSE(later.expired());
}

// Within one word too: the scan of a group and the reading of a body look at
// the deadline as they go. A word of glob groups on one line that each queue
// a here-document, with the delimiter lines after it, takes seconds to scan
// (each group's own scan reads the bodies queued after it and the lines
// after them); with a deadline 20 ms away, the scan ends soon after it.
TEST(FindOffsets, AScanWithinOneWordStopsAtTheDeadline) {
    const std::string word = repeat("*(cat <<A ", 6000) + "\n" + repeat("A\n", 6000);
    const ScanDeadline deadline(std::chrono::steady_clock::now() + std::chrono::milliseconds(20));
    const auto start = testing::thread_cpu_time();
    (void)find_offsets(word);
    const auto elapsed = testing::thread_cpu_time() - start;
    EXPECT_TRUE(deadline.expired());
    EXPECT_LT(elapsed, std::chrono::milliseconds(500))
        << std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count() << " ms";
}

} // namespace
} // namespace tovalo::services::skill_registry::verification::shell_delete_scan
