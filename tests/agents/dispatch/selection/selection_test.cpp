// The agent dispatch's model choices over a real database: the permit rules,
// the Claude preflight against the Claude catalog (a saved list, then the
// scripted host's fresh one), the Codex preflight reached unchanged, the
// listing of a session's models and the start-up warm-up of both catalogs.
#include "agents/claude/runtime/catalog.hpp"
#include "agents/codex/models/catalog.hpp"
#include "agents/codex/turns/send/outbox_send/selection.hpp"
#include "agents/dispatch/selection/catalog_warm_up.hpp"
#include "agents/dispatch/selection/models.hpp"
#include "agents/dispatch/selection/preflight.hpp"
#include "db_utils/session_repository.hpp"
#include "db_utils/settings_repository.hpp"
#include "platform/async/runtime.hpp"
#include "platform/log/log.hpp"
#include "support/async_runtime.hpp"
#include "support/db_test.hpp"
#include "support/fake_claude_runtime.hpp"
#include "support/recording_app_handle.hpp"
#include "support/scoped_env.hpp"
#include "support/selection_permits.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>

namespace tovalo::agents::dispatch::selection {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using runtime::ChatModelOption;
using runtime::SessionChatSettingsPair;
using namespace std::chrono_literals;

// Checks which model and effort a chat session may use, from pure matching rules up to preflight,
// listing and warm-up over a database and a scripted Claude host. The plain tests need no fixture.
// The others store a session and often a saved model list, script the host's answer, call the
// dispatch, then look at the result, the saved list and the number of catalog requests the host
// received. That number tells a cached answer from a fresh read. Both catalog caches are installed
// process-wide for each test and removed after it.
ChatModelOption option(std::string model, std::vector<std::string> efforts) {
    ChatModelOption o;
    o.model = std::move(model);
    // The first effort becomes the default, so {"low", "high"} gives "low", and an empty list
    // gives none. This has to come before the move below, which empties efforts.
    o.default_reasoning_effort = efforts.empty() ? std::nullopt : std::optional<std::string>(efforts.front());
    o.supported_reasoning_efforts = std::move(efforts);
    return o;
}

TEST(SelectionAvailable, OnlyTheExactModelWithTheExactEffortIsAvailable) {
    const std::vector<ChatModelOption> options = {option("opus", {}), option("sonnet", {"low"}),
                                                  option("sonnet", {"high", "max"})};
    struct Case {
        SessionChatSettingsPair requested;
        bool available;
    };
    const std::vector<Case> cases = {
        {{"sonnet", "low"}, true},
        {{"sonnet", "max"}, true},      // the second option of the same model is examined too
        {{"Sonnet", "low"}, false},     // letter case counts
        {{"sonnet ", "low"}, false},    // nothing is trimmed
        {{"sonnet", "LOW"}, false},
        {{"sonnet", "medium"}, false},  // not in the model's efforts
        {{"opus", ""}, false},          // an empty list never matches
        {{"opus", "default"}, false},
        {{"haiku", "low"}, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(selection_available(options, c.requested), c.available)
            << c.requested.model << "/" << c.requested.reasoning_effort;
    }
}

TEST(ChatSelectionPermitRules, AClaudePermitMatchesOnlyTheRequestItWasIssuedFor) {
    using testing::selection_permit;
    const SessionChatSettingsPair pair{"opus", "high"};
    struct Case {
        const char* what;
        std::optional<std::string> issued_thread;
        std::string session;
        std::optional<std::string> thread;
        SessionChatSettingsPair requested;
        bool matches;
    };
    const std::vector<Case> cases = {
        {"the same request without a thread", std::nullopt, "s1", std::nullopt, pair, true},
        {"the same request with its thread", "t1", "s1", "t1", pair, true},
        {"a permit without a thread, a request with one", std::nullopt, "s1", "t1", pair, false},
        {"a permit with a thread, a request without one", "t1", "s1", std::nullopt, pair, false},
        {"another thread", "t1", "s1", "t2", pair, false},
        {"a thread with blanks around it", "t1", "s1", " t1", pair, false},
        {"another session", std::nullopt, "s2", std::nullopt, pair, false},
        {"another model", std::nullopt, "s1", std::nullopt, {"Opus", "high"}, false},
        {"another effort", std::nullopt, "s1", std::nullopt, {"opus", "max"}, false},
    };
    for (const auto& c : cases) {
        // The permit is always issued for "s1" and the same pair; only its thread varies. Each row
        // that must not match differs from a matching one in a single field, so a failure names
        // the field that was not compared.
        const auto permit = selection_permit(runtime::ChatAgent::Claude, pair, "s1", c.issued_thread);
        EXPECT_EQ(permit.matches_request(c.session, c.thread, c.requested), c.matches) << c.what;
    }
}

TEST(ChatSelectionPermitRules, RetargetingKeepsACodexPermitOfTheSessionAndRefusesEveryOther) {
    using testing::selection_permit;
    const SessionChatSettingsPair pair{"gpt-5", "high"};

    // The permit is handed over by value and a new one comes back only on success, so a refused
    // call leaves the caller without a permit.
    auto claude = ChatSelectionPermit::retarget_fresh_thread_after_stale_link_clear(
        selection_permit(runtime::ChatAgent::Claude, pair, "s1", "t1"), "s1");
    ASSERT_FALSE(claude);
    EXPECT_EQ(claude.error(), chat::send::ChatSendError::unadmitted(std::string(kClaudeFreshThreadRefusal)));

    // The agent is right this time and only the session differs, so the refusal must be the Codex
    // one about another session, not the Claude one above.
    auto other = ChatSelectionPermit::retarget_fresh_thread_after_stale_link_clear(
        selection_permit(runtime::ChatAgent::Codex, pair, "s1", "t1"), "s2");
    ASSERT_FALSE(other);
    EXPECT_EQ(other.error(), chat::send::ChatSendError::unadmitted(std::string(
                                 codex::turns::send::outbox_send::selection::kPermitOfAnotherSession)));

    auto fresh = ChatSelectionPermit::retarget_fresh_thread_after_stale_link_clear(
        selection_permit(runtime::ChatAgent::Codex, pair, "s1", "t1"), "s1");
    ASSERT_TRUE(fresh) << fresh.error().message;
    EXPECT_EQ(fresh->agent(), runtime::ChatAgent::Codex);
    EXPECT_TRUE(fresh->matches_request("s1", std::nullopt, pair)) << "its thread is gone";
    EXPECT_FALSE(fresh->matches_request("s1", "t1", pair));
    // Taking the Codex part consumes the permit, so it comes after the checks that still ask the
    // permit itself.
    auto codex = std::move(*fresh).take_codex();
    ASSERT_TRUE(codex);
    // The mapping must also say that a fresh thread is wanted; matching a request without a thread
    // would not show that.
    EXPECT_TRUE(codex->mapping.fresh_thread);
}

// Wires the same settings repository into the app handle and the tests, so a list saved by a test
// is the one the dispatch reads, and a list saved by a refresh is visible to the test.
class DispatchSelectionTest : public tovalo::testing::DbTest {
protected:
    void SetUp() override {
        DbTest::SetUp();
        settings = std::make_shared<db_utils::SettingsRepository>(pool_);
        app->manage<platform::sql::Pool>(pool_);
        app->manage<db_utils::SessionRepository>(std::make_shared<db_utils::SessionRepository>(pool_));
        app->manage<db_utils::SettingsRepository>(settings);
        // CLAUDE_CONFIG_DIR has pointed here since the fixture was constructed, but the directory
        // itself is made only now.
        fs::create_directories(main);
        // Every test gets caches of its own, so a list read from the host in one test cannot count
        // as fresh in the next.
        claude::runtime::catalog::install_catalogs(claude_cache);
        codex::models::catalog::install_codex_model_list_cache(codex_cache);
        (void)platform::log::capture_drain();
    }
    void TearDown() override {
        (void)platform::log::capture_take();
        // The installed caches are process-wide, so they are taken out here rather than left for
        // the next test to find.
        claude::runtime::catalog::install_catalogs(nullptr);
        codex::models::catalog::install_codex_model_list_cache(nullptr);
        rt->shutdown();
    }
    template <class T>
    T run(platform::async::Task<T> task) {
        return tovalo::testing::run(*rt, std::move(task));
    }

    // The insert takes no agent, so it is set by a second statement. updated_at decides the place
    // among the newest sessions and matters only to the warm-up test.
    void session_of(std::string_view id, std::string_view agent, std::int64_t updated_at = 1000) {
        insert_session_row(id, updated_at);
        exec("UPDATE sessions SET chat_agent = $2 WHERE id = $1", {id, agent});
    }
    // The catalog the scripted host answers for every directory.
    void host_catalog(json models) {
        // One rule matches the method "catalog" and answers with the given models under
        // result.models. json::array is spelled out for the rules and actions because nlohmann's
        // json turns a brace list of pairs that start with a string into an object.
        fake.host_scenario(
            {{"rules", json::array({{{"match", {{"method", "catalog"}}},
                                     {"actions", json::array({{{"answer", {{"result", {{"models", std::move(models)}}}}}}})}}})}});
    }
    // A list saved by an earlier run of the program for the sessions' directory.
    void saved_claude_list(const std::vector<ChatModelOption>& options) {
        // The list is filed under the same key that saved_claude_list reads: "default", a newline
        // and the directory "/p". Under another key the dispatch would not find it for these
        // sessions.
        ASSERT_TRUE(settings->set_setting(claude::runtime::catalog::kClaudeModelCatalogsSettingKey,
                                          runtime::write_model_catalog_document({{"default\n/p", options}})));
    }
    std::vector<ChatModelOption> saved_claude_list() {
        auto row = MUST(settings->get_setting(claude::runtime::catalog::kClaudeModelCatalogsSettingKey));
        // No saved row reads as an empty list, so a test can poll this before a refresh has
        // written anything.
        if (!row) return {};
        auto saved = MUST(runtime::read_model_catalog_document(*row));
        return saved["default\n/p"];
    }
    // Folds the outcome into one text: the agent of the permit or the message of the refusal.
    // Every refusal that passes through here is also checked to be of the kind Unadmitted, so
    // callers need to compare only the message.
    std::string preflight(const std::string& session, SessionChatSettingsPair requested,
                          std::optional<std::string> thread = std::nullopt) {
        auto permit = run(preflight_selection(app, settings, session, std::move(requested), std::move(thread)));
        if (!permit) {
            EXPECT_EQ(permit.error().kind, chat::send::ChatSendError::Kind::Unadmitted);
            return permit.error().message;
        }
        return permit->agent() == runtime::ChatAgent::Claude ? "claude permit" : "codex permit";
    }

    std::unique_ptr<platform::async::Runtime> rt = tovalo::testing::make_runtime();
    std::shared_ptr<tovalo::testing::RecordingAppHandle> app =
        std::make_shared<tovalo::testing::RecordingAppHandle>(dir_.path());
    // Needs the resources directory of app, so it has to be declared after it.
    tovalo::testing::FakeClaudeRuntime fake{app->directories().resources, dir_.path() / "fake"};
    fs::path main = dir_.path() / "main-claude";
    // Set while the members are built, before SetUp runs, and taken from main, which must
    // therefore be declared first.
    tovalo::testing::ScopedEnv config{"CLAUDE_CONFIG_DIR", main.c_str()};
    // Empty until SetUp, where it is created from the pool.
    std::shared_ptr<db_utils::SettingsRepository> settings;
    std::shared_ptr<model_catalog::ModelCatalogCache> claude_cache = std::make_shared<model_catalog::ModelCatalogCache>(
        claude::runtime::catalog::kClaudeModelCatalogsSettingKey, claude::runtime::catalog::kClaudeModelCatalogFreshFor);
    std::shared_ptr<model_catalog::ModelCatalogCache> codex_cache = std::make_shared<model_catalog::ModelCatalogCache>(
        codex::models::catalog::kCodexModelCatalogsSettingKey, codex::models::catalog::kCodexModelCatalogFreshFor);
};

TEST_F(DispatchSelectionTest, AClaudeSelectionOnlyInTheFreshListPassesAndTheFreshListReplacesTheCachedOne) {
    session_of("s-claude", "claude");
    // The saved list knows opus with "low" only, so the request for "high" below cannot be met
    // from it and has to wait for the host's list.
    saved_claude_list({option("opus", {"low"})});
    host_catalog(json::array({{{"value", "opus"}, {"supportedEffortLevels", {"low", "high"}}}}));

    auto permit = run(preflight_selection(app, settings, "s-claude", {"opus", "high"}, "t1"));
    ASSERT_TRUE(permit) << permit.error().message;
    ASSERT_NE(permit->claude(), nullptr);
    EXPECT_EQ(*permit->claude(), (ClaudeSelectionPermit{"s-claude", "opus", "high", "t1"}));
    EXPECT_EQ(fake.host_requests("catalog").size(), 1u) << "the background refresh and the fresh read are one read";
    auto both = option("opus", {"low", "high"});
    // The helper would make "low" the default, being first. The host's entry names no default, and
    // the list saved from it carries "high".
    both.default_reasoning_effort = "high";
    EXPECT_EQ(saved_claude_list(), (std::vector<ChatModelOption>{both}));

    // The fresh list now answers: a selection it holds needs no host.
    EXPECT_EQ(preflight("s-claude", {"opus", "low"}), "claude permit");
    EXPECT_EQ(fake.host_requests("catalog").size(), 1u);
}

TEST_F(DispatchSelectionTest, AClaudeSelectionAbsentFromBothListsIsRefused) {
    session_of("s-claude", "claude");
    saved_claude_list({option("opus", {"low"})});
    host_catalog(json::array({{{"value", "opus"}, {"supportedEffortLevels", {"low", "high"}}}}));
    const std::string refused(kClaudeSelectionUnavailable);
    // The saved list lacks "Opus", so this call has the host's list read, which lacks it too. The
    // next two calls are then refused from that list: "max" is not among low and high, and an
    // empty effort matches nothing.
    EXPECT_EQ(preflight("s-claude", {"Opus", "low"}), refused);
    EXPECT_EQ(preflight("s-claude", {"opus", "max"}), refused);
    EXPECT_EQ(preflight("s-claude", {"opus", ""}), refused);
    EXPECT_EQ(fake.host_requests("catalog").size(), 1u) << "a fresh list is not read again";
}

TEST_F(DispatchSelectionTest, AClaudeCatalogThatCannotBeReadIsAPreAdmissionFailure) {
    session_of("s-claude", "claude");
    // The host does answer, but its result is an object without models. No list was saved either,
    // so there is nothing older to decide by, and the read error itself becomes the refusal.
    fake.host_scenario({{"rules", json::array({{{"match", {{"method", "catalog"}}},
                                                {"actions", json::array({{{"answer", {{"result", json::object()}}}}})}}})}});
    EXPECT_EQ(preflight("s-claude", {"opus", "low"}), "Invalid response: Claude returned no model catalog.");
}

TEST_F(DispatchSelectionTest, ASessionThatCannotBeLoadedIsAPreAdmissionFailureWithItsDisplayText) {
    EXPECT_EQ(preflight("nobody", {"opus", "low"}), "Validation error: The chat session does not exist.");
    EXPECT_EQ(preflight("nobody::skills-agent", {"opus", "low"}), "Validation error: The chat session does not exist.");
    // The session is loaded before any catalog is consulted, so a missing one costs no request to
    // the host.
    EXPECT_TRUE(fake.host_requests("catalog").empty());
}

TEST_F(DispatchSelectionTest, ACodexSessionGoesThroughTheCodexPreflightUnchanged) {
    session_of("s-codex", "codex");
    // This handle has no app-server registry: the Codex preflight's own refusal.
    auto direct = run(codex::turns::send::outbox_send::selection::preflight_codex_app_server_chat_selection(
        app, settings, "s-codex", std::nullopt, {"gpt-5", "high"}));
    ASSERT_FALSE(direct);
    // The dispatch takes the thread last, whereas the Codex preflight takes it before the
    // selection. The whole error is compared with that of the direct call, so the test does not
    // depend on its wording.
    auto routed = run(preflight_selection(app, settings, "s-codex", {"gpt-5", "high"}, std::nullopt));
    ASSERT_FALSE(routed);
    EXPECT_EQ(routed.error(), direct.error());
    EXPECT_TRUE(fake.host_requests("catalog").empty());
}

TEST_F(DispatchSelectionTest, AClaudeSessionsModelsAreTheSavedListAtOnceWhileTheRefreshRuns) {
    session_of("s-claude", "claude");
    saved_claude_list({option("opus", {"low"})});
    host_catalog(json::array({{{"value", "sonnet"}, {"supportedEffortLevels", {"high"}}}}));

    // Asked by a scoped id, which must list the models of its base session.
    auto listed = run(list_models(app, "s-claude::skills-agent"));
    ASSERT_TRUE(listed) << listed.error().to_string();
    // The host already offers sonnet, but the call answers with the saved opus, which shows that
    // it does not wait for the refresh it starts.
    EXPECT_EQ(*listed, (std::vector<ChatModelOption>{option("opus", {"low"})}));
    // The refresh goes on by itself and saves what it read.
    EXPECT_TRUE(tovalo::testing::eventually(
        [&] { return saved_claude_list() == std::vector<ChatModelOption>{option("sonnet", {"high"})}; }, 20000ms))
        << "saved: " << runtime::to_json_text(saved_claude_list());
    // The refreshed list is saved by now, so the same question gives sonnet where it gave opus
    // before.
    auto again = run(list_models(app, "s-claude"));
    ASSERT_TRUE(again) << again.error().to_string();
    EXPECT_EQ(*again, (std::vector<ChatModelOption>{option("sonnet", {"high"})}));

    auto missing = run(list_models(app, "nobody"));
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().to_string(), "Validation error: The chat session does not exist.");
}

TEST_F(DispatchSelectionTest, TheWarmUpListsTheFirstSessionOfEachAgentAmongTheNewest) {
    host_catalog(json::array({{{"value", "opus"}}}));
    // Each call captures its own stretch of the log, so a warning from one round cannot satisfy
    // the check of the next.
    const auto warm = [&] {
        platform::log::capture_start();
        run(warm_model_catalogs(app));
        return platform::log::capture_take();
    };
    const std::string codex_failed = "WARN app::agents::dispatch::selection: The Codex model catalog warm-up failed: ";

    // No session: nothing is warmed.
    auto logs = warm();
    EXPECT_EQ(logs.find("warm-up"), std::string::npos) << logs;
    EXPECT_TRUE(fake.host_requests("catalog").empty());

    // A Claude session behind the 200 newest sessions of Codex: only Codex is
    // tried, and its failure is logged without touching Claude.
    session_of("s-claude", "claude", 10);
    // The Codex rows get the times 2000 to 2199 and the Claude row has 10, which makes it the
    // 201st by age, just outside the 200 that are looked at.
    for (int i = 0; i < 200; ++i) session_of(fmt::format("s-codex-{:03}", i), "codex", 2000 + i);
    logs = warm();
    EXPECT_NE(logs.find(codex_failed), std::string::npos) << logs;
    EXPECT_TRUE(fake.host_requests("catalog").empty());

    // Among the newest: both run; the Codex failure leaves the Claude list in place.
    exec("UPDATE sessions SET updated_at = 9999 WHERE id = 's-claude'");
    // With the time 9999 the Claude session is now the newest, and the Codex sessions still fill
    // the other places.
    logs = warm();
    EXPECT_NE(logs.find(codex_failed), std::string::npos) << logs;
    EXPECT_EQ(logs.find("The Claude model catalog warm-up failed"), std::string::npos) << logs;
    EXPECT_EQ(fake.host_requests("catalog").size(), 1u);
    // The host's entry for opus lists no effort levels, and such a model is saved with the single
    // effort "default".
    EXPECT_EQ(saved_claude_list(), (std::vector<ChatModelOption>{option("opus", {"default"})}));

    // Only Claude sessions: Codex is not tried.
    exec("DELETE FROM sessions WHERE chat_agent = 'codex'");
    // The cache used so far holds a list it has just read and would not ask the host again. A new
    // cache and, below, the removal of the saved list together force a read, which the new script
    // makes fail.
    claude::runtime::catalog::install_catalogs(std::make_shared<model_catalog::ModelCatalogCache>(
        claude::runtime::catalog::kClaudeModelCatalogsSettingKey, claude::runtime::catalog::kClaudeModelCatalogFreshFor));
    fake.host_scenario({{"rules", json::array({{{"match", {{"method", "catalog"}}},
                                                {"actions", json::array({{{"answer", {{"result", json::object()}}}}})}}})}});
    ASSERT_TRUE(settings->delete_setting(claude::runtime::catalog::kClaudeModelCatalogsSettingKey));
    logs = warm();
    // The word must not occur at all: with no Codex session left, not even a failed attempt may be
    // logged.
    EXPECT_EQ(logs.find("Codex"), std::string::npos) << logs;
    EXPECT_NE(logs.find("WARN app::agents::dispatch::selection: The Claude model catalog warm-up failed: Invalid "
                        "response: Claude returned no model catalog."),
              std::string::npos)
        << logs;
}

TEST_F(DispatchSelectionTest, AWarmUpWithoutASessionListIsSkipped) {
    // Nothing is registered on this handle, so the session list cannot be read. The warm-up must
    // still return normally and only log a warning.
    auto bare = std::make_shared<tovalo::testing::RecordingAppHandle>(dir_.path() / "bare");
    run(warm_model_catalogs(bare));
    // There is no capture_start here as in the test above; the text comes from the capture as
    // SetUp left it.
    const auto logs = platform::log::capture_take();
    EXPECT_NE(logs.find("WARN app::agents::dispatch::selection: Skipping the model catalog warm-up: Internal error: "
                        "The session repository is not initialized."),
              std::string::npos)
        << logs;
    // The skip comes before either catalog is tried, so neither agent's failure may follow it in
    // the log.
    EXPECT_EQ(logs.find("catalog warm-up failed"), std::string::npos) << logs;
}

} // namespace
} // namespace tovalo::agents::dispatch::selection
