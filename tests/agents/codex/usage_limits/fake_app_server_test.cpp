// "model/list" and "account/rateLimits/read" against the scripted fake
// app-server over the real transport, malformed replies included.
#include "agents/codex/app_server/client/fake_client_fixture.hpp"
#include "agents/codex/models/catalog.hpp"
#include "agents/codex/usage_limits/usage_limits.hpp"

namespace tovalo::agents::codex::usage_limits {
namespace {

using namespace app_server::testing_support;
using CodexFakeAppServerReplies = FakeClientTest;

// Each test writes the fake server's scenario before it starts the client, then runs one of two
// helper coroutines on the actor runtime. The helpers send the request, pass the reply to the
// production mapping, and fold success and failure alike into one string. A test can therefore
// compare a refused reply in the same way as an accepted one.
platform::async::Task<std::string> limits_text(app_server::CodexAppServerClient& client) {
    auto reply = co_await client.read_account_rate_limits();
    if (!reply) co_return reply.error().to_string();
    auto limits = codex_usage_limits_from_rate_limits_response(*reply);
    co_return limits ? chat::contracts::to_json_text(*limits) : limits.error().to_string();
}

// Writes each normalised option as "model[effort] ", trailing space included, in the order the
// normaliser returns them. An option without a default effort would show as "[]", and an empty
// list gives an empty string.
platform::async::Task<std::string> models_text(app_server::CodexAppServerClient& client) {
    auto listed = co_await client.list_models();
    if (!listed) co_return listed.error().to_string();
    std::string out;
    for (const auto& option : models::catalog::normalize_codex_model_ids(std::move(*listed))) {
        out += option.model + "[" + option.default_reasoning_effort.value_or("") + "] ";
    }
    co_return out;
}

TEST_F(CodexFakeAppServerReplies, RateLimitRepliesMapByTheirBucketAndWindowRules) {
    // The "codex" bucket wins over "rateLimits", so the plan is "pro" and not "plus". Inside it,
    // windowDurationMins is present though null, which hides windowMinutes: the result is 0, not
    // 300. The secondary window is dropped for its text percentage, and the credits for lacking
    // hasCredits.
    json first = {{"rateLimitsByLimitId",
                   {{"codex",
                     {{"primary", {{"usedPercent", 12}, {"windowDurationMins", nullptr}, {"windowMinutes", 300}}},
                      {"secondary", {{"usedPercent", "high"}}},
                      {"credits", {{"unlimited", true}, {"balance", "4"}}},
                      {"planType", "pro"}}}}},
                  {"rateLimits", {{"planType", "plus"}}}};
    json rules = json::array(
        {{{"method", "account/rateLimits/read"}, {"actions", {{{"reply", first}}}}, {"spawn", 1}}});
    scenario(rules);
    auto client = start_client();
    ASSERT_TRUE(client);
    EXPECT_EQ(on_actor_runtime(limits_text(*client)),
              R"({"primary":{"usedPercent":12.0,"windowMinutes":0,"resetsAt":0},"planType":"pro"})");
    auto seen = received_until([](const json& m) { return m.value("method", "") == "account/rateLimits/read"; });
    // This holds for an explicit null and for a request without params, since operator[] on a
    // mutable JSON object adds a missing key as null.
    EXPECT_TRUE(seen.back()["params"].is_null());
}

TEST_F(CodexFakeAppServerReplies, ARateLimitReplyWithoutABucketIsRefused) {
    // The limit map has an entry, but not under "codex", and there is no "rateLimits" to fall back
    // on.
    scenario(json::array({rule("account/rateLimits/read", {{{"reply", {{"rateLimitsByLimitId", {{"x", 1}}}}}}})}));
    auto client = start_client();
    ASSERT_TRUE(client);
    EXPECT_EQ(on_actor_runtime(limits_text(*client)),
              "External service error: codex app-server account/rateLimits/read returned no Codex limits");
}

TEST_F(CodexFakeAppServerReplies, ModelListsKeepWellFormedEntriesOnce) {
    // The second entry equals the first once trimmed and compared without case, so the first one's
    // effort "low" stays. "o3" is dropped because its supported efforts are not an array, "o4" is
    // kept because id serves where model is missing, and the text and null entries are skipped.
    json data = json::array(
        {{{"model", "gpt-5"}, {"supportedReasoningEfforts", {{{"reasoningEffort", "low"}}}},
          {"defaultReasoningEffort", "low"}},
         {{"model", " GPT-5 "}, {"supportedReasoningEfforts", json::array()}, {"defaultReasoningEffort", "high"}},
         {{"model", "o3"}, {"supportedReasoningEfforts", "none"}, {"defaultReasoningEffort", "low"}},
         {{"id", "o4"}, {"supportedReasoningEfforts", json::array()}, {"defaultReasoningEffort", "medium"}},
         "text", nullptr});
    // The rule names the params too, as the client is expected to ask for the list without hidden
    // models.
    scenario(json::array({{{"method", "model/list"},
                           {"params", {{"includeHidden", false}}},
                           {"actions", {{{"reply", {{"data", data}}}}}}}}));
    auto client = start_client();
    ASSERT_TRUE(client);
    EXPECT_EQ(on_actor_runtime(models_text(*client)), "gpt-5[low] o4[medium] ");
}

TEST_F(CodexFakeAppServerReplies, AModelListWithoutADataArrayIsEmpty) {
    // Here data is an object and not an array, which gives an empty list and no error.
    scenario(json::array({rule("model/list", {{{"reply", {{"data", {{"model", "gpt-5"}}}}}}})}));
    auto client = start_client();
    ASSERT_TRUE(client);
    EXPECT_EQ(on_actor_runtime(models_text(*client)), "");
}

} // namespace
} // namespace tovalo::agents::codex::usage_limits
