// How a turn's end becomes its failure, and the goal record.
#include "agents/codex/app_server/types/goals_and_access.hpp"
#include "agents/codex/app_server/types/terminal_failures.hpp"
#include "platform/json/json.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace tovalo::agents::codex::app_server::types {
namespace {

using json = nlohmann::json;
using namespace terminal_failures;
using namespace goals_and_access;

// Without an error the message comes from the status alone, and the info stays empty. With one,
// its message and info are taken over as they are.
TEST(TurnFailure, TerminalMessagesByStatusAndFromTheError) {
    struct Case {
        const char* status;
        const char* message;
    };
    // A name outside the known three is quoted in the message exactly as it came, and an empty
    // name gives '' rather than falling back to another text.
    for (const auto& c : std::vector<Case>{{"failed", "Codex app-server turn failed"},
                                           {"interrupted", "Codex app-server turn was interrupted"},
                                           {"completed", "Codex app-server turn completed without a result"},
                                           {"cancelledByPolicy", "Codex app-server turn ended with status 'cancelledByPolicy'"},
                                           {"", "Codex app-server turn ended with status ''"}}) {
        auto status = CodexAppServerTurnTerminalStatus::from_status_name(c.status);
        auto failure = CodexAppServerTurnFailure::terminal(status, std::nullopt);
        EXPECT_EQ(failure.message, c.message);
        EXPECT_EQ(failure.kind, CodexAppServerTurnFailureKind::Terminal);
        EXPECT_EQ(failure.terminal_status, status);
        EXPECT_EQ(failure.codex_error_info, std::nullopt);
    }
    // The error's own "quota" takes the place of the default text for "failed".
    auto failure = CodexAppServerTurnFailure::terminal(CodexAppServerTurnTerminalStatus::from_status_name("failed"),
                                                       CodexAppServerTurnError{"quota", "usageLimitExceeded"});
    EXPECT_EQ(failure.message, "quota");
    EXPECT_EQ(failure.codex_error_info, "usageLimitExceeded");
    // Pins the number behind the enumerator: adding or moving a kind before it would change the
    // value and fail here.
    EXPECT_EQ(static_cast<int>(CodexAppServerTurnFailureKind::Terminal), 2);

    auto closed = CodexAppServerTurnFailure::transport_with_status(CodexAppServerTurnFailureKind::NotificationStreamClosed,
                                                                   "stream ended");
    // A transport failure has neither a terminal status nor an error info, even when every member
    // is compared.
    EXPECT_EQ(closed, (CodexAppServerTurnFailure{"stream ended", std::nullopt, std::nullopt,
                                                 CodexAppServerTurnFailureKind::NotificationStreamClosed}));
}

// The numbers all differ, so two members read into each other's place would be noticed.
// "futureMember" is not known to the reader and must not make it fail.
json goal_json() {
    return json{{"threadId", "t"},      {"objective", "ship"}, {"status", "budgetLimited"}, {"tokenBudget", 10},
                {"tokensUsed", 3},       {"timeUsedSeconds", 4}, {"createdAt", 5},          {"updatedAt", 6},
                {"futureMember", true}};
}

// Reads the goal, compares every member and writes it again. The unknown member is dropped on the
// way.
TEST(ThreadGoal, ReadsAndWritesAllEightMembers) {
    auto goal = read_thread_goal(goal_json());
    ASSERT_TRUE(goal) << goal.error().to_string();
    EXPECT_EQ(*goal, (CodexAppServerThreadGoal{"t", "ship", CodexAppServerThreadGoalStatus::BudgetLimited, 10, 3, 4, 5, 6}));
    // Compared as text and not as JSON, so the order of the members is checked too.
    EXPECT_EQ(platform::json::dump(write_thread_goal(*goal)),
              R"({"threadId":"t","objective":"ship","status":"budgetLimited","tokenBudget":10,"tokensUsed":3,)"
              R"("timeUsedSeconds":4,"createdAt":5,"updatedAt":6})");
    json no_budget = goal_json();
    // The budget is optional: a goal without it reads as nullopt, not as zero and not as an error.
    no_budget.erase("tokenBudget");
    auto without = read_thread_goal(no_budget);
    ASSERT_TRUE(without);
    EXPECT_EQ(without->token_budget, std::nullopt);
    EXPECT_TRUE(write_thread_goal(*without)["tokenBudget"].is_null());
}

// A status may be a plain name or an object whose single key is the name, with null or an empty
// object as its value. Names must match exactly, so "Active" and " active " fail. An object with
// no key or with two fails as well, because it does not name one status.
TEST(ThreadGoal, StatusFormsAndReaderErrors) {
    struct Case {
        json status;
        // nullopt means that reading the whole goal must fail, not that the status is left out.
        std::optional<CodexAppServerThreadGoalStatus> expected;
    };
    using S = CodexAppServerThreadGoalStatus;
    for (const auto& c : std::vector<Case>{{"active", S::Active},
                                           {"paused", S::Paused},
                                           {"blocked", S::Blocked},
                                           {"usageLimited", S::UsageLimited},
                                           {"complete", S::Complete},
                                           {{{"paused", nullptr}}, S::Paused},
                                           {{{"blocked", json::object()}}, S::Blocked},
                                           {"Active", std::nullopt},
                                           {" active ", std::nullopt},
                                           {{{"active", nullptr}, {"paused", nullptr}}, std::nullopt},
                                           {json::object(), std::nullopt},
                                           {{{"Active", nullptr}}, std::nullopt},
                                           {3, std::nullopt}}) {
        json value = goal_json();
        // Only the status is replaced in an otherwise valid goal, so a failure can come from
        // nothing else.
        value["status"] = c.status;
        auto goal = read_thread_goal(value);
        EXPECT_EQ(goal.has_value(), c.expected.has_value()) << c.status;
        // If just one side has a value, the check above has already reported it, and there is
        // nothing to dereference.
        if (goal && c.expected) {
            EXPECT_EQ(goal->status, *c.expected);
        }
    }
    json missing = goal_json();
    missing.erase("objective");
    EXPECT_EQ(read_thread_goal(missing).error().detail(), "missing field `objective`");
    // Read from text because a JSON object in memory holds a key only once, so the repetition can
    // be noticed only while parsing. It is reported ahead of the members this text lacks.
    auto duplicate = platform::json::read_text(R"({"threadId":"t","threadId":"u"})", read_thread_goal);
    EXPECT_EQ(duplicate.error().detail(), "duplicate field `threadId`");
    json fraction = goal_json();
    // 2.0 is a whole number but is stored as floating point, and the reader accepts only integers
    // for this count.
    fraction["tokensUsed"] = 2.0;
    EXPECT_FALSE(read_thread_goal(fraction));

    // Looking up a name directly is more lenient than reading a goal: surrounding spaces are
    // ignored here, while the same " active " was refused above. Upper and lower case still matter
    // in both.
    EXPECT_EQ(goal_status::from_status_name(" active "), S::Active);
    EXPECT_EQ(goal_status::from_status_name("Active"), std::nullopt);
}

} // namespace
} // namespace tovalo::agents::codex::app_server::types
