// The account lists and switches of the "system" namespace: Claude accounts
// read through the scripted `claude` tool and host, Codex profiles from the
// database and their folders, and the one announcement of each switch.
#include "codex_fixture.hpp"

#include "agents/claude/runtime/accounts/accounts.hpp"
#include "agents/claude/runtime/accounts/snapshot.hpp"
#include "agents/claude/runtime/catalog.hpp"
#include "agents/model_catalog/model_catalog_cache.hpp"
#include "platform/async/sync.hpp"
#include "support/fake_claude_runtime.hpp"
#include "support/hang_guard.hpp"
#include "support/scoped_env.hpp"
#include "support/async_runtime.hpp"

#include <algorithm>
#include <atomic>
#include <future>
#include <thread>

namespace tovalo::remote_api::handlers::system::testing {
namespace {

namespace claude_accounts = agents::claude::runtime::accounts;
using agents::model_catalog::ModelCatalogCache;

// The tests make a folder for this id. It contains hex letters, so its upper-case spelling is a
// different string that the activation test can offer.
constexpr std::string_view kFirst = "9a6e1f0c-2b3d-4c5e-8f70-1a2b3c4d5e6f";
// A well-formed id that no test makes a folder for, so it passes the format check and fails on
// existence.
constexpr std::string_view kGone = "0f4b5a8e-1c2d-4e3f-8a9b-0c1d2e3f4a5b";

// The counter is a by-value parameter, so the coroutine frame holds its own owner. A coroutine
// lambda would instead read its capture through the closure object, which may be gone by the time
// the body runs.
platform::async::Task<Result<ModelCatalogCache::Options>> counted_catalog_read(std::shared_ptr<std::atomic<int>> reads) {
    ++*reads;
    co_return ModelCatalogCache::Options{};
}

// Gives each test a fresh model list cache that the handlers and the test share, a scripted tool
// and host, and a configuration folder of its own. What is installed outside the fixture is taken
// out again in TearDown, because the next test in the same process would otherwise find it.
class ClaudeAccountMethods : public SystemNamespaceTest {
protected:
    void SetUp() override {
        SystemNamespaceTest::SetUp();
        // A failed ASSERT in the base SetUp only returns from that function, so without this check
        // the lines below would go on to use an app that may not be there.
        if (HasFatalFailure()) return;
        claude_accounts::snapshot::reset_readings_for_tests();
        fake_.emplace(app_->directories().resources, dir_.path() / "fake");
        fs::create_directories(main_);
        catalogs_ = std::make_shared<ModelCatalogCache>(agents::claude::runtime::catalog::kClaudeModelCatalogsSettingKey,
                                                        agents::claude::runtime::catalog::kClaudeModelCatalogFreshFor);
        // The handlers get the very object that catalog_reads() queries. That is how the test can
        // see a switch drop the lists: the next query has to call the loader again.
        agents::claude::runtime::catalog::install_catalogs(catalogs_);
        // The default account is signed in and has a usage window; added ones are not.
        fake_->tool_scenario(
            {{"status", {{"stdout", R"({"loggedIn":false})"}}},
             {"homes",
              {{main_.string(),
                {{"status", {{"stdout", R"({"loggedIn":true,"subscriptionType":"max","email":"me@example.com",)"
                                        R"("orgName":"Org"})"}}}}}}}});
        // The usage answer names one window, five_hour at 12.5, and gives no reset time. The list
        // shows it as kind "session" with usedPercent 12.5 and a null resetsAt.
        fake_->host_scenario(
            {{"rules",
              json::array({{{"match", {{"method", "usage"}}},
                            {"actions", json::array({{{"answer",
                                                       {{"result",
                                                         {{"rateLimitsAvailable", true},
                                                          {"rateLimits", {{"five_hour", {{"utilization", 12.5}}}}}}}}}}})}}})}});
    }
    // Uninstalls the cache before the base fixture is torn down, so that no later test reaches
    // lists that belong to this one.
    void TearDown() override {
        agents::claude::runtime::catalog::install_catalogs(nullptr);
        claude_accounts::snapshot::reset_readings_for_tests();
        SystemNamespaceTest::TearDown();
    }

    // The folder alone makes the account exist: nothing is written into it. Its status therefore
    // comes from the general rule of the tool scenario, loggedIn false, since only main_ has an
    // entry under "homes".
    fs::path add_account(std::string_view id) {
        const fs::path folder = app_->directories().local_data / "claude" / "accounts" / std::string(id);
        fs::create_directories(folder);
        return folder;
    }
    // The accounts of a list answer as "id[ active]".
    static std::vector<std::string> rows(const json& listed) {
        std::vector<std::string> out;
        // operator[] on a const json requires the key to be present, so an error answer must leave
        // here. Its text becomes the only row, and the failed comparison then prints the error.
        if (!listed.contains("accounts")) return {"not a list: " + listed.dump()};
        for (const auto& a : listed["accounts"]) {
            out.push_back(a["accountId"].get<std::string>() + (a["isActive"].get<bool>() ? " active" : ""));
        }
        return out;
    }
    // How many times the Claude model list of one key has been read.
    int catalog_reads() {
        // The loader runs only when the cache has no fresh list under the key, and the key is the
        // same in every call. The result is a running total: two calls in a row give 1 and 1, and
        // a drop between them gives 1 and 2.
        auto loader = [reads = catalog_reads_] { return counted_catalog_read(reads); };
        // The wait is bounded, so a load that never finishes fails the expectation below and does
        // not stall the test. That expectation checks two layers: that the wait produced a result,
        // and that the result is a success.
        auto listed = platform::async::block_on(platform::async::Runtime::global(),
                                                catalogs_->models(settings_, "default\n/project", loader), tovalo::testing::kHangGuard);
        EXPECT_TRUE(listed && *listed);
        return catalog_reads_->load();
    }

    // Optional because it is built from the app's resource folder, which is first used after the
    // base SetUp has run.
    std::optional<tovalo::testing::FakeClaudeRuntime> fake_;
    // Must stay declared before config_, whose initializer reads this path; members are
    // initialized in declaration order. The variable is thus set before any SetUp runs.
    fs::path main_ = dir_.path() / "main-claude";
    tovalo::testing::ScopedEnv config_{"CLAUDE_CONFIG_DIR", main_.c_str()};
    std::shared_ptr<ModelCatalogCache> catalogs_;
    // Shared with the loader and its coroutine, each of which holds its own reference.
    std::shared_ptr<std::atomic<int>> catalog_reads_ = std::make_shared<std::atomic<int>>(0);
};

// Compares the whole wire text, not parsed JSON, because parsing would hide the order of the keys.
// The account that is not signed in still has every key, with nulls and an empty window list.
TEST_F(ClaudeAccountMethods, TheListIsEveryAccountWithItsReadingAndSortedKeys) {
    add_account(kFirst);
    auto response = call("system.claudeAccounts", "params are ignored");
    ASSERT_FALSE(response.error) << response.error->message;
    EXPECT_EQ(to_json_text(response),
              R"({"correlationId":"c-1","result":{"accounts":[)"
              R"({"accountId":"default","email":"me@example.com","errorMessage":null,"isActive":true,"isDefault":true,)"
              R"("organization":"Org","planType":"max","signedIn":true,"usageWindows":[)"
              R"({"kind":"session","model":null,"resetsAt":null,"usedPercent":12.5}]},)"
              R"({"accountId":"9a6e1f0c-2b3d-4c5e-8f70-1a2b3c4d5e6f","email":null,"errorMessage":null,"isActive":false,)"
              R"("isDefault":false,"organization":null,"planType":null,"signedIn":false,"usageWindows":[]}]},)"
              R"("error":null,"isFinal":true})");

    // An active account whose folder went away leaves the default one active, without an error.
    store(claude_accounts::kActiveAccountSettingKey, kGone);
    // The setting names kGone, which has no folder: the default account is reported active, kFirst
    // is not, and kGone gets no row.
    EXPECT_EQ(rows(ask("system.claudeAccounts")), (std::vector<std::string>{"default active", std::string(kFirst)}));
    EXPECT_TRUE(app_->emitted().empty()) << "listing announces nothing";
}

// The rows run in order against one database, so each starts from the setting the previous one
// left. The third row stores kFirst, and each refusal after it must leave exactly that value
// behind.
TEST_F(ClaudeAccountMethods, ActivationSwitchesTheAccountDropsTheModelListsAndAnnouncesOnce) {
    add_account(kFirst);
    std::string upper(kFirst);
    // The lambda takes unsigned char because std::toupper has undefined behaviour for negative
    // values other than EOF.
    std::ranges::transform(upper, upper.begin(), [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
    const std::string invalid = "Validation error: Invalid Claude account id.";
    const std::string changed = std::string(kAgentAccountsChangedEvent) + R"( {"agent":"claude"})";
    // Each row: the params, the list's rows or an error, the active setting
    // afterwards, and whether the switch happened (announced, lists dropped).
    const struct {
        // Params may be an object or a one-element array. Surrounding white space is trimmed: "
        // default\t" selects the default account, while a value that is blank after trimming,
        // no-break space included, counts as missing (-32602) and not as an invalid id (-32004).
        json params;
        // An array holds the expected rows of a successful answer; anything else is the complete
        // error to compare with.
        json expected;
        // Empty when no setting is stored. The default account is kept as the absence of a value,
        // so switching to it in the second row removes kFirst and does not store "default".
        std::optional<std::string> active_after;
        bool switched;
    } cases[] = {
        {{{"accountId", kFirst}}, json::array({"default", std::string(kFirst) + " active"}), std::string(kFirst), true},
        {{{"accountId", " default\t"}}, json::array({"default active", std::string(kFirst)}), std::nullopt, true},
        {json::array({kFirst}), json::array({"default", std::string(kFirst) + " active"}), std::string(kFirst), true},
        {{{"accountId", "Default"}}, refusal(-32004, invalid), std::string(kFirst), false},
        {{{"accountId", upper}}, refusal(-32004, invalid), std::string(kFirst), false},
        {{{"accountId", kGone}}, refusal(-32004, "Validation error: That Claude account no longer exists."),
         std::string(kFirst), false},
        {{{"accountId", " \u00a0 "}}, refusal(-32602, "Missing param: accountId"), std::string(kFirst), false},
        {json::object(), refusal(-32602, "Invalid system.activateClaudeAccount params: missing field `accountId`"),
         std::string(kFirst), false},
        {{{"id", "default"}},
         refusal(-32602, "Invalid system.activateClaudeAccount params: unknown field `id`, expected `accountId`"),
         std::string(kFirst), false},
        {json::array(),
         refusal(-32602, "Invalid system.activateClaudeAccount params: invalid length 0, expected struct "
                         "ActivateClaudeAccountRpcParams with 1 element"),
         std::string(kFirst), false},
    };
    // Fills the cache before the first row. With nothing cached, the next query would call the
    // loader whether or not the switch had dropped anything.
    int reads = catalog_reads();
    ASSERT_EQ(reads, 1);
    for (const auto& c : cases) {
        // Forgets the events of earlier rows, so that the announcements checked below belong to
        // this call alone.
        app_->clear();
        const json got = ask("system.activateClaudeAccount", c.params);
        if (c.expected.is_array()) EXPECT_EQ(json(rows(got)), c.expected) << c.params;
        else EXPECT_EQ(got, c.expected) << c.params;
        EXPECT_EQ(stored(claude_accounts::kActiveAccountSettingKey), c.active_after) << c.params;
        // Comparing the whole vector also catches a second announcement of the same switch.
        EXPECT_EQ(announcements(), c.switched ? std::vector<std::string>{changed} : std::vector<std::string>{})
            << c.params;
        // Counts and refills in one step, so the next row again starts with a cached list. The
        // total goes from 1 to 2, 3 and 4 over the three switches and stays at 4 through the
        // refusals.
        const int now_reads = catalog_reads();
        EXPECT_EQ(now_reads, reads + (c.switched ? 1 : 0)) << c.params << ": the lists are dropped by a switch only";
        reads = now_reads;
    }
}

// The announcement comes after the switch and cannot undo it: the caller still gets the new list
// and the setting stays stored, while the reason for the failure goes to the log.
TEST_F(ClaudeAccountMethods, AnAnnouncementTheWindowsRefuseIsOnlyLogged) {
    add_account(kFirst);
    app_->fail_event(std::string(kAgentAccountsChangedEvent), "no window");
    const json got = ask("system.activateClaudeAccount", {{"accountId", kFirst}});
    EXPECT_EQ(rows(got), (std::vector<std::string>{"default", std::string(kFirst) + " active"}));
    EXPECT_EQ(stored(claude_accounts::kActiveAccountSettingKey), std::string(kFirst));
    EXPECT_NE(logs().find("Could not announce a claude account switch: "), std::string::npos) << logs();
    EXPECT_NE(logs().find("no window"), std::string::npos) << logs();
}

// Sets up six profiles that differ in status, links and transcripts, so that each rule of the
// listing decides at least one of them.
class CodexProfileMethods : public CodexSystemTest {
protected:
    // Builds one expected entry. Missing values become JSON null, not absent keys, and the caller
    // passes the label: the email if there is one, else the name, else a fixed text that depends
    // on whether the profile is signed in.
    static json listed(std::string_view id, std::string label, bool authenticated, bool active, bool can_delete,
                       std::int64_t owned, std::optional<std::string> email = std::nullopt,
                       std::optional<std::string> name = std::nullopt) {
        return {{"profileId", id},
                {"label", std::move(label)},
                {"authMode", authenticated ? json("chatgpt") : json()},
                {"accountId", nullptr},
                {"email", email ? json(*email) : json()},
                {"name", name ? json(*name) : json()},
                {"planType", nullptr},
                {"workspaceName", nullptr},
                {"workspaceKind", nullptr},
                {"isAuthenticated", authenticated},
                {"isActiveAgentChat", active},
                {"canDelete", can_delete},
                {"ownedSessionLinkCount", owned},
                {"errorMessage", nullptr}};
    }
    // How a profile is used decides whether it may be deleted and what it owns.
    void profiles_in_use() {
        profile(kProfileA, "authenticated", 1, "a@example.com", "Alice");
        profile(kProfileB, "signed_out", 2);
        profile(kProfileC, "unavailable", 3);
        profile(kProfileD, "authenticated", 4);
        profile(kProfileE, "authenticated", 5, std::nullopt, "Eve");
        profile(kProfileF, "signed_out", 6);
        // Being the active profile is what keeps A from being deletable, as it has no links. F has
        // neither links nor settings and is the only one listed with canDelete true.
        activate(kProfileA);
        // B: named by one session's own Codex profile setting only.
        store("agent.chat.session.s-b.codex_profile_id", kProfileB);
        // C: links, yet unavailable: never listed.
        link("s-c", kProfileC, "available");
        // D: one link that is not usable, its transcript elsewhere.
        link("s-d", kProfileD, "profile_required", "/elsewhere/d.jsonl");
        // E: two usable links, three transcripts inside its own folder.
        const std::string e_root = profile_root(kProfileE).string();
        // This link and the next match E both by profile and by transcript path, yet count once
        // each.
        link("s-e1", kProfileE, "available", e_root + "/home/sessions/1.jsonl");
        link("s-e2", kProfileE, "available", e_root + "/home/sessions/2.jsonl");
        // The link belongs to D and is unusable, but its path resolves into E's folder once ".."
        // is taken out. It therefore counts for E, making 3 with the two links above, while D
        // still owns 0.
        link("s-x", kProfileD, "unavailable", e_root + "/home/sessions/../sessions/3.jsonl");
    }
};

TEST_F(CodexProfileMethods, TheListSkipsUnavailableProfilesAndCountsWhatEachOwns) {
    // Without any profile the answer is an empty array, not an error or null.
    EXPECT_EQ(ask("system.codexAuthProfiles"), (json{{"profiles", json::array()}}));

    profiles_in_use();
    const json expected = {
        {"profiles",
         json::array({listed(kProfileA, "a@example.com", true, true, false, 0, "a@example.com", "Alice"),
                      listed(kProfileB, "Sign-in not finished", false, false, false, 0),
                      listed(kProfileD, "ChatGPT account", true, false, false, 0),
                      listed(kProfileE, "Eve", true, false, false, 3, std::nullopt, "Eve"),
                      listed(kProfileF, "Sign-in not finished", false, false, true, 0)})}};
    // Keeps the response itself, because the check of the key order below needs its wire text as
    // well as the parsed answer.
    auto response = call("system.codexAuthProfiles", nullptr);
    EXPECT_EQ(answer(response), expected);
    // On the wire the members of each profile come in ascending byte order.
    EXPECT_NE(to_json_text(response).find(R"({"accountId":null,"authMode":"chatgpt","canDelete":false,)"
                                          R"("email":"a@example.com","errorMessage":null,"isActiveAgentChat":true,)"),
              std::string::npos)
        << to_json_text(response);
    // Listing made the folders of every listed profile, and of no other.
    EXPECT_TRUE(fs::is_directory(home(kProfileF)));
    // C is left out of the listing before its folders would be made.
    EXPECT_FALSE(fs::exists(profile_root(kProfileC)));

    // A stored active profile that became unavailable fails the whole listing.
    activate(kProfileC);
    // Unlike a Claude account whose folder is gone, an unavailable active Codex profile is not
    // replaced by a default.
    EXPECT_EQ(ask("system.codexAuthProfiles"),
              refusal(-32004, "Validation error: Codex profile does not exist or is unavailable."));
}

// The three accepted rows move the active profile from A to F, B and D. The refusals that follow
// must each leave D in place, so a write made before the checks would show in active_after.
TEST_F(CodexProfileMethods, ActivationChecksTheIdSwitchesTheProfileAndAnnouncesOnce) {
    profiles_in_use();
    std::string upper(kProfileF);
    std::ranges::transform(upper, upper.begin(), [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
    // The same UUID without hyphens. This and the upper-case form name an existing profile, so
    // their refusal is about the spelling only, whereas spaces around a canonical id are trimmed
    // and accepted.
    std::string bare(kProfileF);
    std::erase(bare, '-');
    const std::string not_canonical = "Validation error: Codex profile id must be a canonical UUID.";
    const std::string missing = "Validation error: Codex profile does not exist or is unavailable.";
    const std::string changed = std::string(kAgentAccountsChangedEvent) + R"( {"agent":"codex"})";
    const struct {
        json params;
        json expected; // the active profile of the answer, or an error
        std::string active_after;
    } cases[] = {
        {{{"profileId", kProfileF}}, kProfileF, std::string(kProfileF)},
        {{{"profileId", std::string(" ") + std::string(kProfileB) + " "}}, kProfileB, std::string(kProfileB)},
        {json::array({kProfileD}), kProfileD, std::string(kProfileD)},
        {{{"profileId", upper}}, refusal(-32004, not_canonical), std::string(kProfileD)},
        {{{"profileId", bare}}, refusal(-32004, not_canonical), std::string(kProfileD)},
        {{{"profileId", kProfileC}}, refusal(-32004, missing), std::string(kProfileD)},
        {{{"profileId", "12345678-1234-4234-8234-123456789abc"}}, refusal(-32004, missing), std::string(kProfileD)},
        {{{"profileId", "   "}}, refusal(-32602, "Missing param: profileId"), std::string(kProfileD)},
        {json::object(), refusal(-32602, "Invalid system.activateCodexAuthProfile params: missing field `profileId`"),
         std::string(kProfileD)},
        {{{"profileId", 7}},
         refusal(-32602, "Invalid system.activateCodexAuthProfile params: invalid type: integer `7`, expected a string"),
         std::string(kProfileD)},
    };
    for (const auto& c : cases) {
        app_->clear();
        const json got = ask("system.activateCodexAuthProfile", c.params);
        // A plain string marks a row that must succeed; refusals are compared as whole answers.
        if (c.expected.is_string()) {
            ASSERT_TRUE(got.contains("profiles")) << got;
            std::vector<std::string> active;
            for (const auto& p : got["profiles"]) {
                // Gathers every active entry, so the comparison with a one-element list also fails
                // if the previous profile is still marked.
                if (p["isActiveAgentChat"].get<bool>()) active.push_back(p["profileId"].get<std::string>());
            }
            EXPECT_EQ(active, (std::vector<std::string>{c.expected.get<std::string>()})) << c.params;
            // Six profiles less the unavailable C.
            EXPECT_EQ(got["profiles"].size(), 5u);
            EXPECT_EQ(announcements(), (std::vector<std::string>{changed})) << c.params;
        } else {
            EXPECT_EQ(got, c.expected) << c.params;
            EXPECT_TRUE(announcements().empty()) << c.params;
        }
        // The local vector named active went out of scope with the branch above, so this calls the
        // fixture's method, which reads the stored setting.
        EXPECT_EQ(active(), c.active_after) << c.params;
    }
}

TEST_F(CodexProfileMethods, TheSwitchWaitsForTheProfileLifecycleLockAndABlankIdDoesNot) {
    profiles_in_use();
    // The test itself holds the lock that the switch needs, until held is reset.
    auto held = agents::codex::auth::profile_lifecycle_lock()->try_lock();
    ASSERT_TRUE(held.has_value());

    // This call returns while the lock is held, which shows that the blank id is refused before
    // the lock is asked for.
    EXPECT_EQ(ask("system.activateCodexAuthProfile", {{"profileId", " "}}), refusal(-32602, "Missing param: profileId"));

    // The baseline has to be taken before the second thread starts; otherwise its wait might
    // already be included and no increase would be seen.
    const auto parked_before = tovalo::testing::parked_now();
    // Needs a thread of its own because ask() blocks until the answer is there. std::launch::async
    // rules out deferred execution, under which the call would not start before get().
    auto pending = std::async(std::launch::async,
                              [this] { return ask("system.activateCodexAuthProfile", {{"profileId", kProfileF}}); });
    ASSERT_TRUE(tovalo::testing::parked_on_locks(parked_before)) << "the switch waits for the lock";
    EXPECT_EQ(pending.wait_for(0s), std::future_status::timeout);
    // Nothing has been stored yet: the switch writes its setting only once it has the lock.
    EXPECT_EQ(active(), std::string(kProfileA));
    held.reset();
    // get() has no time limit, so a bounded wait comes first and turns a stuck switch into a
    // failure.
    ASSERT_EQ(pending.wait_for(tovalo::testing::kHangGuard), std::future_status::ready);
    EXPECT_EQ(pending.get()["profiles"].size(), 5u);
    EXPECT_EQ(active(), std::string(kProfileF));
}

} // namespace
} // namespace tovalo::remote_api::handlers::system::testing
