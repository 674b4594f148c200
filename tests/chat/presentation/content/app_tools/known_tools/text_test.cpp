// Text operations shared by the program's own tool presentations.
#include "chat/presentation/content/app_tools/known_tools/text.hpp"

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace tovalo::chat::presentation::content::app_tools::known_tools::text {
namespace {

using nlohmann::json;

// Checks the small text helpers used by the tool presentations: shortening, typed reading of
// arguments, turning identifiers into sentences, and picking the line that explains a failure.
// Each is a plain function of its input, tested mainly at its limits. Absent results are nullopt,
// which callers can tell from an empty string.
TEST(KnownToolsText, BoundedText) {
    struct Case {
        std::string text;
        std::size_t max;
        std::string bounded;
    };
    // Length is counted in characters, not bytes, so "ééé" with a limit of 2 keeps two whole
    // letters. Trimming comes before counting, and once more after the cut: 59 letters plus a
    // space fill the 60, then the space goes before the ellipsis is added.
    const Case cases[] = {
        {std::string(61, 'n'), 60, std::string(60, 'n') + "…"},
        {std::string(60, 'n'), 60, std::string(60, 'n')},
        {"  " + std::string(60, 'n') + "  ", 60, std::string(60, 'n')},
        {std::string(59, 'n') + "  more", 60, std::string(59, 'n') + "…"},
        {"ééé", 2, "éé…"},
        {"", 0, ""},
        {"x", 0, "…"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(bounded_text(c.text, c.max), c.bounded) << c.text;
    }
}

// No value is converted: 2.0 is not an unsigned integer, "true" is not a flag, and 5 is not a
// string. Arguments that are null or not an object simply have no entries.
TEST(KnownToolsText, Arguments) {
    const auto args = json::parse(R"({"n":5,"neg":-2,"frac":2.0,"s":"  hi ","blank":"  ","flag":true,"no":"true"})");
    EXPECT_EQ(argument_u64(&args, "n"), 5u);
    EXPECT_EQ(argument_u64(&args, "neg"), std::nullopt);
    EXPECT_EQ(argument_u64(&args, "frac"), std::nullopt);
    EXPECT_EQ(argument_u64(&args, "s"), std::nullopt);
    EXPECT_EQ(argument_string(&args, "s"), "hi");
    EXPECT_EQ(argument_string(&args, "blank"), std::nullopt);
    EXPECT_EQ(argument_string(&args, "n"), std::nullopt);
    EXPECT_TRUE(argument_flag(&args, "flag"));
    EXPECT_FALSE(argument_flag(&args, "no"));
    const auto array = json::parse(R"([{"n":5}])");
    EXPECT_EQ(argument_u64(&array, "n"), std::nullopt);
    EXPECT_EQ(argument_string(nullptr, "s"), std::nullopt);
}

TEST(KnownToolsText, SentenceCase) {
    EXPECT_EQ(sentence_case("in_progress"), "In progress");
    EXPECT_EQ(sentence_case("local_file"), "Local file");
    // Runs of separators count as one space, and those at either end vanish.
    EXPECT_EQ(sentence_case("__a--b_"), "A b");
    // The capital form of ß is two letters, so the result can be longer than the input.
    EXPECT_EQ(sentence_case("ßpeed"), "SSpeed");
    EXPECT_EQ(sentence_case("_-_"), "");
    EXPECT_EQ(sentence_case(""), "");
}

TEST(KnownToolsText, FailureReason) {
    struct Case {
        std::string text;
        std::optional<std::string> reason;
    };
    // The lead is removed only when it starts with Browser and has a closed pair of backticks;
    // otherwise just the backticks go. The "``" row ends empty after that, and the later line
    // "text" is not tried instead.
    const Case cases[] = {
        {"Browser `click` failed: element gone", "element gone"},
        {"\n  \nBrowser `open` failed: `page` missing\nnext", "page missing"},
        {"Click `x` failed: reason", "Click x failed: reason"},
        {"Browser `x failed", "Browser x failed"},
        {"Browser ` failed: y", "Browser  failed: y"},
        {"`` \n text", std::nullopt},
        {"  ", std::nullopt},
        {std::string(230, 'r'), std::string(220, 'r') + "…"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(failure_reason(c.text), c.reason) << c.text;
    }
}

TEST(KnownToolsText, FirstLineAndAcknowledgement) {
    EXPECT_EQ(first_non_empty_line(" \r\n  two \r\nthree"), "two");
    EXPECT_EQ(first_non_empty_line("\n \n"), std::nullopt);
    // Letter case, outer spaces and trailing full stops are ignored; other wording or an
    // exclamation mark is not.
    for (const char* yes : {"Mobile notification requested", "Mobile notification requested...",
                            "  mobile NOTIFICATION requested. "}) {
        EXPECT_TRUE(is_notification_acknowledgement(std::string(yes))) << yes;
    }
    for (const char* no : {"Mobile notification requested!", "Mobile notification sent", ""}) {
        EXPECT_FALSE(is_notification_acknowledgement(std::string(no))) << no;
    }
    EXPECT_FALSE(is_notification_acknowledgement(std::nullopt));
}

} // namespace
} // namespace tovalo::chat::presentation::content::app_tools::known_tools::text
