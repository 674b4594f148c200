// Subscription details: the 60-second cache on the injected clock, and the
// list read through each profile's own app-server (the scripted fake), with
// failures and the 45-second limit per profile.
#include "agents/codex/auth/codex_profile_fixture.hpp"
#include "agents/codex/auth/subscription_details.hpp"
#include "platform/async/rw_lock.hpp"

namespace tovalo::agents::codex::auth::subscription_details {
namespace {

using namespace profile_testing;

class CodexSubscriptionDetailsRead : public CodexProfileFixture {
protected:
    std::string list_text(std::optional<bool> refresh = std::nullopt) {
        auto listed = on_caller(read_codex_subscription_details(shell_, refresh));
        return listed ? to_ordered_json(*listed).dump() : listed.error().to_string();
    }
    std::size_t account_reads() {
        std::size_t n = 0;
        for (const json& r : records()) {
            if (r["kind"] == "received" && r["message"].value("method", "") == "account/read") ++n;
        }
        return n;
    }
};

TEST_F(CodexSubscriptionDetailsRead, OnlyErrorFreeRecordsAreCachedForFiftyNineWholeSeconds) {
    const std::string id = utils::ids::new_v4_uuid();
    subscription_details::CodexSubscriptionDetails failed;
    failed.profile_id = id;
    failed.error_message = "broken";
    store_details(failed);
    EXPECT_EQ(cached_details(id), std::nullopt);

    subscription_details::CodexSubscriptionDetails good;
    good.profile_id = id;
    good.email = "a@b.c";
    store_details(good);
    global_clock_->advance(59'999ms);
    EXPECT_EQ(cached_details(id), good);
    // A failed read leaves the fresh entry in place.
    store_details(failed);
    EXPECT_EQ(cached_details(id), good);
    global_clock_->advance(1ms);
    EXPECT_EQ(cached_details(id), std::nullopt);

    store_details(good);
    forget_subscription_details(id);
    EXPECT_EQ(cached_details(id), std::nullopt);
    store_details(good);
    clear_subscription_details_cache();
    EXPECT_EQ(cached_details(id), std::nullopt);
}

TEST_F(CodexSubscriptionDetailsRead, SignedInProfilesAreReadOnTheirOwnServerPersistedAndCached) {
    EXPECT_EQ(list_text(), "[]");
    const std::string id = add_profile("authenticated", 1);
    add_profile("signed_out", 2);
    add_profile("unavailable", 3);
    exec("UPDATE codex_profiles SET account_email = 'old@b.c', account_user_id = 'user-kept' WHERE profile_id = $1",
         {id});
    scenario_for(id, json::array({rule("account/read", {{{"reply", {{"account", {{"type", "chatgpt"},
                                                                                 {"email", "new@b.c"},
                                                                                 {"planType", "pro"}}}}}}}),
                                  rule("account/sessions/list", {{{"reply", {{"sessions", json::array()}}}}}),
                                  rule("account/rateLimits/read",
                                       {{{"reply", {{"rateLimits", {{"primary", {{"usedPercent", 7}}}}}}}}})}));
    // The profile's own app-server runs already: the read uses it.
    auto leased = on_actor_runtime(registry_->lease_codex_app_server_for_runtime(runtime_of(id)));
    ASSERT_TRUE(leased) << error_text(leased);
    leased->lease.reset();

    const std::string expected =
        R"([{"profileId":")" + id +
        R"(","email":"new@b.c","displayName":null,"planType":"pro","workspaceName":null,"workspaceKind":null,)"
        R"("usage":{"primary":{"usedPercent":7.0,"windowMinutes":0,"resetsAt":0}},"errorMessage":null}])";
    EXPECT_EQ(list_text(), expected);
    EXPECT_EQ(account_reads(), 1u);
    auto stored = row(id);
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->account_email, "new@b.c");
    EXPECT_EQ(stored->account_plan_type, "pro");
    EXPECT_EQ(stored->account_user_id, "user-kept");

    global_clock_->advance(59s);
    EXPECT_EQ(list_text(false), expected);
    EXPECT_EQ(account_reads(), 1u);
    global_clock_->advance(1s);
    EXPECT_EQ(list_text(), expected);
    EXPECT_EQ(account_reads(), 2u);
    EXPECT_EQ(list_text(true), expected);
    EXPECT_EQ(account_reads(), 3u);
}

TEST_F(CodexSubscriptionDetailsRead, AFailedReadShowsOnlyItsErrorAndIsTriedAgainAndEachProfileHas45Seconds) {
    const std::string busy = add_profile("authenticated", 1);
    registry_->begin_login_for_profile(busy);
    const std::string failed = R"([{"profileId":")" + busy +
                               R"(","email":null,"displayName":null,"planType":null,"workspaceName":null,)"
                               R"("workspaceKind":null,"usage":null,"errorMessage":"Validation error: Cannot use this )"
                               R"(Codex subscription while browser sign-in is still in progress."}])";
    EXPECT_EQ(list_text(), failed);
    EXPECT_EQ(cached_details(busy), std::nullopt);
    EXPECT_EQ(list_text(), failed);
    registry_->end_login_for_profile(busy);

    // The read waits on the configuration lock until its 45 seconds are over.
    exec("UPDATE codex_profiles SET status = 'signed_out' WHERE profile_id = $1", {busy});
    const std::string waiting = add_profile("authenticated", 2);
    auto held = on_caller(registry_->configuration_lock()->lock_exclusive());
    auto& global = platform::async::Runtime::global();
    const std::size_t asleep_before = global.manual_sleepers();
    auto listing = tovalo::testing::start(global, read_codex_subscription_details(shell_, std::nullopt));
    tovalo::testing::advance_when_asleep(global, *global_clock_, asleep_before + 1, 44s);
    ASSERT_TRUE(tovalo::testing::eventually([&] { return tovalo::testing::still_asleep_within(global, 1s); }));
    EXPECT_FALSE(listing.done());
    global_clock_->advance(1s);
    ASSERT_TRUE(listing.wait());
    auto listed = listing.take();
    held.reset();
    ASSERT_TRUE(listed) << error_text(listed);
    subscription_details::CodexSubscriptionDetails timed_out;
    timed_out.profile_id = waiting;
    timed_out.error_message = "Timed out reading this subscription.";
    EXPECT_EQ(*listed, std::vector<subscription_details::CodexSubscriptionDetails>{timed_out});
    EXPECT_EQ(cached_details(waiting), std::nullopt);
}

} // namespace
} // namespace tovalo::agents::codex::auth::subscription_details
