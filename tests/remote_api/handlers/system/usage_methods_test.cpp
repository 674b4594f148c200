// "system.agentUsageHistory" and "system.codexUsageLimits" on stored usage
// samples, with the active profile's Codex app-server started for real from
// the scripted fake, and the shared runtime on a manual clock.
#include "codex_fixture.hpp"

#include <string>

namespace tovalo::remote_api::handlers::system::testing {
namespace {

// Unix seconds, falling on 2023-11-14 UTC, the later of the two bucket dates in the token usage
// test.
constexpr std::int64_t kNow = 1'700'000'000; // the manual clock's wall time
// 14 days of 86'400 seconds, in the same unit as sampled_at.
constexpr std::int64_t kFortnight = 1'209'600;

class UsageMethods : public CodexSystemTest {
protected:
    // A fatal failure in the base SetUp() returns only from that function, so it is checked here
    // before the clock is touched. The result of manual_clock() is dropped: the call is made for
    // its effect alone, before a test sends its first request.
    void SetUp() override {
        CodexSystemTest::SetUp();
        if (HasFatalFailure()) return;
        (void)manual_clock();
    }

    // Writes a row straight into the table, so a test picks the age, account and window kind
    // itself instead of waiting for the app to record them. The kind defaults to "weekly", the one
    // the history lists.
    void sample(std::string_view agent, std::string_view account, std::int64_t sampled_at, double used,
                std::string_view kind = "weekly", std::optional<std::int64_t> resets_at = std::nullopt) {
        exec("INSERT INTO agent_usage_samples (agent, account_key, window_kind, used_percent, resets_at, sampled_at) "
             "VALUES ($1, $2, $3, $4, $5, $6)",
             {std::string(agent), std::string(account), std::string(kind), used, resets_at, sampled_at});
    }
    // Builds one expected element of weeklySamples. Without a reset time the member is still there
    // and holds JSON null, so an answer that left resetsAt out would not compare equal.
    static json weekly(std::int64_t sampled_at, double used, std::optional<std::int64_t> resets_at = std::nullopt) {
        return {{"sampledAt", sampled_at}, {"usedPercent", used}, {"resetsAt", resets_at ? json(*resets_at) : json()}};
    }
};

TEST_F(UsageMethods, HistoryIsTheActiveAccountsFortnightWithTheAgentsFirstSample) {
    // One second older than the fortnight, so it must be missing from weeklySamples; the next row,
    // exactly 1'209'600 seconds old, must be in it. The old end of the window is therefore
    // inclusive.
    sample("claude", "default", kNow - kFortnight - 1, 10);
    sample("claude", "default", kNow - kFortnight, 20, "weekly", kNow + 600);
    sample("claude", "default", kNow - 60, 30);
    // A recent sample of another window kind: its 99 percent must not show up among the weekly
    // ones.
    sample("claude", "default", kNow - 30, 99, "session");
    // Belongs to another account and lies outside the fortnight, yet it sets recordingSince for
    // claude: that value is the oldest sample of the agent over its accounts, while the list is
    // limited to the active account.
    sample("claude", "other", kNow - 5'000'000, 40);
    sample("codex", std::string(kProfileA), kNow - 100, 50);
    // The same rule for codex: the older of its two rows, from a profile that is not active, gives
    // recordingSince.
    sample("codex", "retired-profile", kNow - 3'000'000, 60);

    const json claude = {{"agent", "claude"},
                         {"recordingSince", kNow - 5'000'000},
                         {"weeklySamples", json::array({weekly(kNow - kFortnight, 20, kNow + 600), weekly(kNow - 60, 30)})},
                         {"dailyTokens", nullptr},
                         {"tokenSummary", nullptr}};
    // No active Codex profile: no account, so no samples and no app-server.
    const json codex = {{"agent", "codex"},
                        {"recordingSince", kNow - 3'000'000},
                        {"weeklySamples", json::array()},
                        {"dailyTokens", nullptr},
                        {"tokenSummary", nullptr}};
    // The rejected name is echoed in quotes exactly as sent. "Codex" and " codex" are refused, so
    // the name is neither trimmed nor case-folded before it is matched.
    const std::string unknown = "Invalid system.agentUsageHistory params: unknown agent ";
    // Params may be an object with named members or an array by position, and both forms of the
    // claude request must give the same answer. The refusals cover an unknown name, a missing
    // field, an array that is too long and a bare string.
    const struct {
        json params;
        json expected;
    } cases[] = {
        {{{"agent", "claude"}}, claude},
        {json::array({"claude"}), claude},
        {{{"agent", "codex"}}, codex},
        {{{"agent", "Codex"}}, refusal(-32602, unknown + "'Codex'")},
        {{{"agent", " codex"}}, refusal(-32602, unknown + "' codex'")},
        {{{"agent", "gemini"}}, refusal(-32602, unknown + "'gemini'")},
        {json::object(), refusal(-32602, "Invalid system.agentUsageHistory params: missing field `agent`")},
        {json::array({"claude", "codex"}),
         refusal(-32602, "Invalid system.agentUsageHistory params: invalid length 2, expected fewer elements in array")},
        {"codex", refusal(-32602, "Invalid system.agentUsageHistory params: invalid type: string \"codex\", expected "
                                  "struct AgentUsageHistoryRpcParams")},
    };
    for (const auto& c : cases) EXPECT_EQ(ask("system.agentUsageHistory", c.params), c.expected) << c.params;
    EXPECT_TRUE(records(kProfileA).empty()) << "no app-server was started";

    // The params are valid here, so the refusal comes from the database not being ready and not
    // from the parameter check.
    auto bare = make_app(false);
    EXPECT_EQ(answer(call_on(bare, "system.agentUsageHistory", {{"agent", "claude"}})),
              refusal(-32005, "Database error: The desktop database is not ready."));
}

TEST_F(UsageMethods, CodexTokenUsageComesFromTheAppServerAndIsReusedForFiveMinutes) {
    profile(kProfileA, "authenticated", 1, "a@example.com");
    activate(kProfileA);
    // This one row supplies both recordingSince and weeklySamples in every answer below, whether
    // or not token usage could be read.
    sample("codex", std::string(kProfileA), kNow - 100, 50);
    // The buckets are given newest first with startDate, while the expected dailyTokens run oldest
    // first with date. The test thus fixes both the sorting and the renaming.
    const json usage = {{"summary",
                         {{"lifetimeTokens", 1200}, {"peakDailyTokens", 700}, {"currentStreakDays", 2}, {"longestStreakDays", 5}}},
                        {"dailyUsageBuckets", json::array({{{"startDate", "2023-11-14"}, {"tokens", 700}},
                                                           {{"startDate", "2023-11-13"}, {"tokens", 500}}})}};
    // The first rule answers a single request with an error, after which the second one answers.
    // This scripts one failure followed by working reads.
    scenario(kProfileA, json::array({{{"method", "account/usage/read"},
                                      {"uses", 1},
                                      {"actions", {{{"error", {{"code", -32603}, {"message", "usage is down"}}}}}}},
                                     {{"method", "account/usage/read"}, {"actions", {{{"reply", usage}}}}}}));
    const json samples = json::array({weekly(kNow - 100, 50)});
    const json without_tokens = {{"agent", "codex"},
                                 {"recordingSince", kNow - 100},
                                 {"weeklySamples", samples},
                                 {"dailyTokens", nullptr},
                                 {"tokenSummary", nullptr}};
    const json with_tokens = {{"agent", "codex"},
                              {"recordingSince", kNow - 100},
                              {"weeklySamples", samples},
                              {"dailyTokens", json::array({{{"date", "2023-11-13"}, {"tokens", 500}},
                                                           {{"date", "2023-11-14"}, {"tokens", 700}}})},
                              {"tokenSummary",
                               {{"lifetimeTokens", 1200}, {"peakDailyTokens", 700}, {"currentStreakDays", 2},
                                {"longestStreakDays", 5}}}};

    // An error answer leaves the token members null and is not kept.
    EXPECT_EQ(ask("system.agentUsageHistory", {{"agent", "codex"}}), without_tokens);
    // The failed read did reach the app-server; the count of 2 after the next call, made at the
    // same clock time, shows that the failure was not cached.
    EXPECT_EQ(requests(kProfileA, "account/usage/read"), 1);
    EXPECT_EQ(ask("system.agentUsageHistory", {{"agent", "codex"}}), with_tokens);
    EXPECT_EQ(requests(kProfileA, "account/usage/read"), 2);

    // The answer was kept at the starting time, so 299 s later it is one second short of the
    // five-minute limit and no third request may go out.
    manual_clock().advance(299s);
    auto later = ask("system.agentUsageHistory", {{"agent", "codex"}});
    EXPECT_EQ(later["tokenSummary"], with_tokens["tokenSummary"]);
    EXPECT_EQ(requests(kProfileA, "account/usage/read"), 2) << "answered from the cache";
    // Claude never carries Codex token usage, cached or not.
    EXPECT_EQ(ask("system.agentUsageHistory", {{"agent", "claude"}})["tokenSummary"], nullptr);

    // 299 s + 1 s = 300 s: at exactly five minutes the kept answer no longer counts, and the
    // request total rises from 2 to 3.
    manual_clock().advance(1s);
    EXPECT_EQ(ask("system.agentUsageHistory", {{"agent", "codex"}})["tokenSummary"], with_tokens["tokenSummary"]);
    EXPECT_EQ(requests(kProfileA, "account/usage/read"), 3);
}

TEST_F(UsageMethods, UsageLimitsAreReadOncePerMinuteWhicheverProfileIsActive) {
    profile(kProfileA, "authenticated", 1);
    profile(kProfileB, "authenticated", 2);
    activate(kProfileA);
    // A short window of 300 minutes (5 hours) and a long one of 10080 minutes (7 days), with one
    // whole and one fractional percentage.
    const json limits = {{"rateLimits",
                          {{"primary", {{"usedPercent", 12}, {"windowMinutes", 300}, {"resetsAt", 1'700'000'100}}},
                           {"secondary", {{"usedPercent", 40.5}, {"windowMinutes", 10080}, {"resetsAt", 1'700'500'000}}},
                           {"planType", "pro"}}}};
    // As in the token usage test, one scripted failure comes before the working answer.
    scenario(kProfileA, json::array({{{"method", "account/rateLimits/read"},
                                      {"uses", 1},
                                      {"actions", {{{"error", {{"code", -32603}, {"message", "limits are down"}}}}}}},
                                     {{"method", "account/rateLimits/read"}, {"actions", {{{"reply", limits}}}}}}));
    // The rateLimits wrapper is gone from the answer. nlohmann::json compares 12 and 12.0 as
    // equal, so this checks the value and not how the number is written.
    const json expected = {{"primary", {{"usedPercent", 12.0}, {"windowMinutes", 300}, {"resetsAt", 1'700'000'100}}},
                           {"secondary", {{"usedPercent", 40.5}, {"windowMinutes", 10080}, {"resetsAt", 1'700'500'000}}},
                           {"planType", "pro"}};

    const json failed = ask("system.codexUsageLimits");
    EXPECT_EQ(failed["code"], -32006) << failed;
    // Only a part of the message is looked for, so the text around the app-server's own words may
    // change without breaking the test.
    EXPECT_NE(failed["message"].get<std::string>().find("limits are down"), std::string::npos) << failed;
    EXPECT_NE(logs().find("codex_usage_limits_command: failed elapsed_ms="), std::string::npos) << logs();

    // A failure is not kept: the next call asks again, and its answer is kept.
    EXPECT_EQ(ask("system.codexUsageLimits", {{"ignored", true}}), expected);
    // One failed read and one successful read. The call with an extra member in its params was
    // answered as usual, so the params do not matter here.
    EXPECT_EQ(requests(kProfileA, "account/rateLimits/read"), 2);
    EXPECT_NE(logs().find("codex_usage_limits_command: completed elapsed_ms="), std::string::npos) << logs();
    // Both windows are kept as usage samples of the profile.
    EXPECT_TRUE(tovalo::testing::eventually(
        [&] { return count("SELECT COUNT(*) FROM agent_usage_samples WHERE agent = 'codex' AND account_key = $1",
                           {std::string(kProfileA)}) == 2; },
        5000ms));

    // 10 s into the minute the answer must come from the cache, so the count stays at 2.
    manual_clock().advance(10s);
    EXPECT_EQ(ask("system.codexUsageLimits"), expected);
    EXPECT_EQ(requests(kProfileA, "account/rateLimits/read"), 2);

    // The cache is the process's, not the profile's: a switch does not clear it.
    ASSERT_EQ(ask("system.activateCodexAuthProfile", {{"profileId", kProfileB}})["profiles"].size(), 2u);
    // Profile B is active now, but the answer still holds the limits read through profile A.
    EXPECT_EQ(ask("system.codexUsageLimits"), expected);
    EXPECT_EQ(requests(kProfileA, "account/rateLimits/read"), 2);
    // Zero shows that B's app-server was not asked at all, not merely that its answer was ignored.
    EXPECT_EQ(requests(kProfileB, "account/rateLimits/read"), 0);

    // The next real read goes to the active profile, and only A has a scripted answer in this
    // test, so A must be active again before the cache runs out.
    activate(kProfileA);
    // 10 s + 50 s = 60 s since the answer was kept: the minute is over at exactly 60 s and A gets
    // its third request.
    manual_clock().advance(50s);
    EXPECT_EQ(ask("system.codexUsageLimits"), expected);
    EXPECT_EQ(requests(kProfileA, "account/rateLimits/read"), 3);
}

} // namespace
} // namespace tovalo::remote_api::handlers::system::testing
