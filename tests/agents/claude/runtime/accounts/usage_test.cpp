// The usage answer of the Claude host turned into usage windows: the window
// order, models named twice, the shapes that are refused and the rounding of
// reset times.
#include "agents/claude/runtime/accounts/usage.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace tovalo::agents::claude::runtime::accounts::usage {
namespace {

using json = nlohmann::json;
using Kind = ClaudeUsageWindowKind;

// Feeds hand-built answers to parse() and compares the windows, or the error, that come back.
// Answers that must parse go through windows_of(), which reports a refusal together with the
// answer and returns an empty list, so the caller's own check still runs. Refusals are tested on
// parse() directly, because there the error is the result. Most cases sit in tables run by one
// loop, with the case or its answer printed on failure. The last test covers the way back, from a
// window to its JSON record.
std::vector<ClaudeUsageWindow> windows_of(const json& answer) {
    auto parsed = parse(answer);
    EXPECT_TRUE(parsed) << answer.dump() << ": " << parsed.error().to_string();
    return parsed ? *parsed : std::vector<ClaudeUsageWindow>{};
}

// Sets the flag to true because parse() gives no windows when it is false, whatever the limits
// hold.
json limits(json rate_limits) { return {{"rateLimitsAvailable", true}, {"rateLimits", std::move(rate_limits)}}; }

TEST(ClaudeUsage, EveryWindowInItsOrder) {
    // The order must come from parse() itself: nlohmann::json sorts object keys, which would put
    // "model_scoped" before "seven_day". Only the scoped list keeps the order it was given. The
    // unknown "something_new" is ignored, not refused.
    const json answer = limits({{"seven_day_sonnet", {{"utilization", 5}}},
                                {"seven_day_opus", {{"utilization", 4}}},
                                {"model_scoped", json::array({{{"display_name", "Haiku"}, {"utilization", 3}},
                                                              {{"display_name", "Max"}, {"utilization", 2.5}}})},
                                {"seven_day", {{"utilization", 1}}},
                                {"five_hour", {{"utilization", 12.5}}},
                                {"something_new", {{"utilization", 99}}}});
    EXPECT_EQ(windows_of(answer), (std::vector<ClaudeUsageWindow>{{Kind::Session, std::nullopt, 12.5, std::nullopt},
                                                                  {Kind::Weekly, std::nullopt, 1, std::nullopt},
                                                                  {Kind::Weekly, "Haiku", 3, std::nullopt},
                                                                  {Kind::Weekly, "Max", 2.5, std::nullopt},
                                                                  {Kind::Weekly, "Opus", 4, std::nullopt},
                                                                  {Kind::Weekly, "Sonnet", 5, std::nullopt}}));
}

// Scoped windows are taken first, and a later window whose name is already listed is dropped, even
// if its figure is higher. With "SONNET" at 1, "sonnet" at 2 and the weekly Sonnet at 3, only
// "SONNET" at 1 remains. A window without a utilization is skipped before names are compared, so
// it hides nothing.
TEST(ClaudeUsage, AModelIsShownOnceIgnoringAsciiCase) {
    struct Case {
        const char* what;
        json rate_limits;
        std::vector<ClaudeUsageWindow> expected;
    } cases[] = {
        {"a scoped Opus hides the weekly Opus",
         {{"model_scoped", json::array({{{"display_name", "Opus"}, {"utilization", 40}}})},
          {"seven_day_opus", {{"utilization", 90}}}},
         {{Kind::Weekly, "Opus", 40, std::nullopt}}},
        {"a scoped opus in lower case hides it too and keeps its name",
         {{"model_scoped", json::array({{{"display_name", "opus"}, {"utilization", 40}}})},
          {"seven_day_opus", {{"utilization", 90}}}},
         {{Kind::Weekly, "opus", 40, std::nullopt}}},
        {"a scoped window without utilization hides nothing",
         {{"model_scoped", json::array({{{"display_name", "Opus"}}})}, {"seven_day_opus", {{"utilization", 90}}}},
         {{Kind::Weekly, "Opus", 90, std::nullopt}}},
        {"the first of two scoped windows of one name",
         {{"model_scoped", json::array({{{"display_name", "SONNET"}, {"utilization", 1}},
                                        {{"display_name", "sonnet"}, {"utilization", 2}}})},
          {"seven_day_sonnet", {{"utilization", 3}}}},
         {{Kind::Weekly, "SONNET", 1, std::nullopt}}},
        {"only ASCII letters fold",
         {{"model_scoped", json::array({{{"display_name", "\xC3\x93pus"}, {"utilization", 1}}})},  // Ópus
          {"seven_day_opus", {{"utilization", 2}}}},
         {{Kind::Weekly, "\xC3\x93pus", 1, std::nullopt}, {Kind::Weekly, "Opus", 2, std::nullopt}}},
        {"utilization 0 is a window, null or missing is none",
         {{"five_hour", {{"utilization", 0}}}, {"seven_day", {{"utilization", nullptr}}},
          {"seven_day_opus", json::object()}},
         {{Kind::Session, std::nullopt, 0, std::nullopt}}},
        {"model_scoped missing is an empty list", {{"seven_day", {{"utilization", 7}}}},
         {{Kind::Weekly, std::nullopt, 7, std::nullopt}}},
        {"null windows are absent",
         {{"five_hour", nullptr}, {"seven_day", nullptr}, {"seven_day_opus", nullptr}, {"seven_day_sonnet", nullptr}},
         {}},
    };
    // The description is printed on failure, as the compared windows alone would not say which
    // rule was broken.
    for (const auto& c : cases) EXPECT_EQ(windows_of(limits(c.rate_limits)), c.expected) << c.what;
}

TEST(ClaudeUsage, NoLimitsGiveNoWindows) {
    // These limits would give a session window if the flag were true, so the first answer below
    // shows that the flag wins. The other two have the flag set but the limits missing or null,
    // which is not an error.
    const json some = {{"five_hour", {{"utilization", 1}}}};
    for (const json& answer : {json{{"rateLimitsAvailable", false}, {"rateLimits", some}},
                               json{{"rateLimitsAvailable", true}},
                               json{{"rateLimitsAvailable", true}, {"rateLimits", nullptr}}}) {
        EXPECT_TRUE(windows_of(answer).empty()) << answer.dump();
    }
}

// Null is treated differently by field: a null window or null "rateLimits" counts as absent, while
// a null flag, "model_scoped" or "display_name" is refused. Types are checked even where no window
// would be shown: a numeric "resets_at" fails although that window has no utilization.
TEST(ClaudeUsage, AnswersOfTheWrongShapeAreInvalid) {
    struct Case {
        json answer;
        // Given without the "Invalid response: " prefix, which to_string() adds, as the account
        // records show.
        const char* message;
    } cases[] = {
        {{{"rateLimits", json::object()}}, "Claude usage: missing field `rateLimitsAvailable`"},
        {{{"rateLimitsAvailable", nullptr}}, "Claude usage: invalid type: null, expected a boolean"},
        {{{"rateLimitsAvailable", "yes"}}, "Claude usage: invalid type: string \"yes\", expected a boolean"},
        {limits({{"model_scoped", nullptr}}), "Claude usage: invalid type: null, expected a sequence"},
        {limits({{"model_scoped", json::array({{{"utilization", 1}}})}}), "Claude usage: missing field `display_name`"},
        {limits({{"model_scoped", json::array({{{"display_name", nullptr}}})}}),
         "Claude usage: invalid type: null, expected a string"},
        {limits({{"five_hour", {{"utilization", "12"}}}}), "Claude usage: invalid type: string \"12\", expected f64"},
        {limits({{"five_hour", {{"resets_at", 5}}}}), "Claude usage: invalid type: integer `5`, expected a string"},
        {json::array(), "Claude usage: invalid type: sequence, expected struct UsageReport"},
        // Read whole before "rateLimitsAvailable" is looked at.
        {{{"rateLimitsAvailable", false}, {"rateLimits", {{"seven_day", 3}}}},
         "Claude usage: invalid type: integer `3`, expected struct Window"},
    };
    for (const auto& c : cases) {
        auto parsed = parse(c.answer);
        // Fatal, since error() is read next and a parsed answer has none.
        ASSERT_FALSE(parsed) << c.answer.dump();
        // Compares the whole error, so its kind has to match as well as its text.
        EXPECT_EQ(parsed.error(), AppError::invalid_response(c.message)) << parsed.error().to_string();
    }
}

// Below 30 s goes down, from 30 s on goes up, also before the epoch. At -31 s the nearest minute
// is -60; at -30 s the tie goes to the later minute, 0. Adding 30 and dividing by 60 would have to
// round down for this: (-31 + 30) / 60 cut towards zero gives 0 instead of -60. Dropping digits
// matters too: 29.9999999 s is taken as 29.999 and goes down, whereas rounding it to milliseconds
// first would reach 30 and go up.
TEST(ClaudeUsage, ResetTimesRoundToTheNearestMinute) {
    constexpr std::int64_t kMinute = 1'767'225'600;  // 2026-01-01T00:00:00Z
    struct Case {
        // Held as JSON so that null can be a case next to the texts.
        json resets_at;
        std::optional<std::int64_t> expected;
    } cases[] = {
        {"2026-01-01T00:00:29.999Z", kMinute},
        {"2026-01-01T00:00:29.9999999Z", kMinute},  // digits past the millisecond dropped
        {"2026-01-01T00:00:30Z", kMinute + 60},
        {"2026-01-01T02:00:30+02:00", kMinute + 60},  // same instant, another offset
        {"2025-12-31T19:00:29.999-05:00", kMinute},
        {"1969-12-31T23:59:29Z", -60},  // 31 s before the epoch
        {"1969-12-31T23:59:30Z", 0},    // 30 s before
        {"2026-01-01 00:00:00", std::nullopt},
        {"yesterday", std::nullopt},
        {nullptr, std::nullopt},
    };
    for (const auto& c : cases) {
        const auto shown = windows_of(limits({{"five_hour", {{"utilization", 1}, {"resets_at", c.resets_at}}}}));
        // A time that cannot be read costs only the reset time; the window itself must still be
        // there. The check is fatal because the next line reads the first element.
        ASSERT_EQ(shown.size(), 1u) << c.resets_at.dump();
        EXPECT_EQ(shown[0].resets_at, c.expected) << c.resets_at.dump();
    }
}

// The dumped text is compared because the order is the point: a plain nlohmann::json would sort
// the keys and put "resetsAt" before "usedPercent". Members without a value are written as null,
// not left out.
TEST(ClaudeUsage, TheWindowRecordListsItsMembersInOrder) {
    EXPECT_EQ(to_ordered_json({Kind::Session, std::nullopt, 12.5, 1'767'225'660}).dump(),
              R"({"kind":"session","model":null,"usedPercent":12.5,"resetsAt":1767225660})");
    // The percentage is a floating-point value, so 40 is written as 40.0.
    EXPECT_EQ(to_ordered_json({Kind::Weekly, "Opus", 40, std::nullopt}).dump(),
              R"({"kind":"weekly","model":"Opus","usedPercent":40.0,"resetsAt":null})");
}

} // namespace
} // namespace tovalo::agents::claude::runtime::accounts::usage
