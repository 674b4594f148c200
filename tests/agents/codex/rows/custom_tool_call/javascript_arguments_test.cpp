/*
 * Checks, with tables of code text and expected results, how string fields and update plans are
 * read out of JavaScript source that is never run. One function returns the first string value of
 * a key; the other builds JSON text from a plan array and gives nothing when no usable step is
 * found. A last test times the plan reader on growing inputs, so a change to the scanning can fail
 * on cost while its results stay right.
 */
#include "agents/codex/rows/custom_tool_call/javascript_arguments.hpp"

#include "support/cpu_time.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace tovalo::agents::codex::rows::custom_tool_call::javascript_arguments {
namespace {

// A value that is not a string does not end the search: in "{step: 42, step: 'second'}" the first
// step is passed over and "second" is found. A bare or double-quoted key matches, a single-quoted
// one does not, and neither "mystep" nor a key after another word counts. The result is trimmed,
// and a blank or undecodable string gives no value.
TEST(JavascriptFieldValue, FindsTheFirstStringValueOfTheKey) {
    struct Case {
        std::string code;
        std::string key;
        std::optional<std::string> expected;
    };
    const Case cases[] = {
        {"step: 'Write'", "step", "Write"},
        {R"({"step": "Write"})", "step", "Write"},
        {"{ step : `multi\nline` }", "step", "multi\nline"},
        {"{'step': 'quoted key'}", "step", std::nullopt},
        {"{step: 42, other: 'x'}", "step", std::nullopt},
        {"{step: 42, step: 'second'}", "step", "second"},
        {"{mystep: 'x'}", "step", std::nullopt},
        {"a step: 'x'", "step", std::nullopt},
        {"{step: '  padded  '}", "step", "padded"},
        {"{step: '   '}", "step", std::nullopt},
        {R"({step: 'it\'s'})", "step", "it's"},
        {R"({step: "\u{110000}"})", "step", std::nullopt},
        {"{status: 'x'}", "step", std::nullopt},
        {"{title: 'Other key'}", "title", "Other key"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(javascript_field_value(c.code, c.key), c.expected) << c.code;
    }
}

TEST(ExtractedUpdatePlanDetails, ReadsThePlanOutOfTheCode) {
    // A step needs both step and status as strings, else it is dropped while its neighbours stay;
    // with none left there is no plan. The array must be closed, and a "]" inside a string does
    // not close it. A missing or non-string explanation becomes "". Unlike the field search, the
    // plan key may be the tail of a longer word, as in "myplan".
    const std::pair<std::string, std::optional<std::string>> cases[] = {
        {"tools.update_plan({plan: [{step: 'Write tests', status: 'in_progress'}], explanation: 'Start'})",
         R"({"explanation":"Start","plan":[{"status":"in_progress","step":"Write tests"}]})"},
        {R"(tools.update_plan({"explanation": "Why", "plan": [{"step": "A", "status": "completed"}, )"
         R"({"status": "pending", "step": "B"}]}))",
         R"({"explanation":"Why","plan":[{"status":"completed","step":"A"},{"status":"pending","step":"B"}]})"},
        {"tools.update_plan({plan: [{step: 'Fix ] bug', status: 'pending'}]})",
         R"({"explanation":"","plan":[{"status":"pending","step":"Fix ] bug"}]})"},
        {"tools.update_plan({plan: [{step: 'A', status: 'Done', meta: {nested: [1, 2]}}, {step: 'B', status: 's'}]})",
         R"({"explanation":"","plan":[{"status":"Done","step":"A"},{"status":"s","step":"B"}]})"},
        {"x = {myplan: [{step: 'A', status: 'pending'}]}",
         R"({"explanation":"","plan":[{"status":"pending","step":"A"}]})"},
        {"tools.update_plan({plan: [{step: 'A', status: 1}, {step: 'B'}]})", std::nullopt},
        {"tools.update_plan({plan: [{step: 'A', status: 1}, {step: 'B', status: 'completed'}]})",
         R"({"explanation":"","plan":[{"status":"completed","step":"B"}]})"},
        {"tools.update_plan({plan: []})", std::nullopt},
        {"tools.update_plan({plan: [{step: 'A', status: 'pending'}", std::nullopt},
        {"tools.update_plan({plan: [{step: 'A', status: 'pending'}, {step: 'B', status: 'x'", std::nullopt},
        {"tools.update_plan({plan: [{step: 'A', status: 'pending'}, {step: 'B'] })",
         R"({"explanation":"","plan":[{"status":"pending","step":"A"}]})"},
        {"tools.update_plan({'plan': [{step: 'A', status: 'pending'}]})", std::nullopt},
        {"tools.update_plan({plan: [{'step': 'A', 'status': 'pending'}]})", std::nullopt},
        {"tools.update_plan({explanation: 7, plan: [{step: 'A', status: 'pending'}]})",
         R"({"explanation":"","plan":[{"status":"pending","step":"A"}]})"},
        {"no plan here", std::nullopt},
    };
    for (const auto& [code, expected] : cases) {
        // The comparison is on exact JSON text, so key order and spacing are part of the
        // expectation: explanation before plan, status before step.
        EXPECT_EQ(extracted_update_plan_details(code), expected) << code;
    }
}

std::string repeated(std::string_view part, std::size_t times) {
    std::string out;
    out.reserve(part.size() * times);
    for (std::size_t i = 0; i < times; ++i) out += part;
    return out;
}

// Agent code is outside input: the scans and searches must grow with its length, not its square.
TEST(ExtractedUpdatePlanDetails, CostGrowsLinearlyWithTheCode) {
    // Besides a valid plan, the inputs repeat what tempts a scan to start over: open braces, plan
    // starts with unclosed strings, and step keys without a string value.
    const auto cost = [](std::size_t n) {
        const std::string inputs[] = {
            "plan: [" + repeated("{step: 'Step', status: 'pending'}, ", n) + "]",
            "plan: [" + repeated("{", n),
            repeated("plan: [ 'unterminated ", n),
            "plan: [{" + repeated(", step: 1", n) + "}]",
        };
        // The clock starts after the inputs are built, so their construction is not measured.
        const auto start = testing::thread_cpu_time();
        for (const auto& input : inputs) (void)extracted_update_plan_details(input);
        return testing::thread_cpu_time() - start;
    };
    // The bound of 24 is three times the linear ratio, which leaves room for noise, and still well
    // below the quadratic one.
    const auto small = cost(5'000);
    const auto large = cost(40'000);
    // Eight times the input: linear work costs about eight times as much, quadratic work sixty-four.
    EXPECT_LT(large.count(), small.count() * 24) << "small " << small.count() << " ns, large " << large.count() << " ns";
}

} // namespace
} // namespace tovalo::agents::codex::rows::custom_tool_call::javascript_arguments
