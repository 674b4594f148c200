// Choosing and deleting Codex profiles as the page calls them: real database,
// real profile folders, the program's dispatcher and the app-server registry.
#include "commands/auth/codex_profiles.hpp"

#include "agents/codex/app_server/registry/leases.hpp"
#include "agents/codex/auth/profile_changes.hpp"
#include "agents/codex/auth/service.hpp"
#include "agents/codex/auth/subscription_details.hpp"
#include "app/program.hpp"
#include "db_utils/settings_repository.hpp"
#include "ipc/dispatcher.hpp"
#include "platform/async/sync.hpp"
#include "support/db_test.hpp"
#include "support/fake_shell.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <fstream>

namespace tovalo::commands::auth::codex {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
namespace registry = agents::codex::app_server::registry;

// The ids are lower-case, well-formed UUIDs whose text sorts in letter order. Tests rely on both:
// the upper-case spelling of kA must be refused, and rows with equal creation times are ordered by
// id.
constexpr std::string_view kA = "aaaaaaaa-aaaa-4aaa-8aaa-aaaaaaaaaaaa";
constexpr std::string_view kB = "bbbbbbbb-bbbb-4bbb-8bbb-bbbbbbbbbbbb";
constexpr std::string_view kC = "cccccccc-cccc-4ccc-8ccc-cccccccccccc";
constexpr std::string_view kActiveKey = agents::codex::auth::kActiveCodexProfileSettingKey;

// Supplies the registry that the commands look up. Leasing the global app-server returns an error
// instead of starting anything, while the sign-in bookkeeping the tests use comes from the base
// class.
class CodexProfileRegistry final : public registry::CodexAppServerRegistry {
public:
    platform::async::Task<Result<registry::LeasedCodexAppServer>> lease_global_codex_app_server() override {
        co_return Err(AppError::not_implemented("unused"));
    }
};

class CodexProfileCommandTest : public tovalo::testing::DbTest {
protected:
    // The base set-up runs first because settings_ is built from pool_. The tests and the commands
    // then share one repository object, so a setting written directly by a test is what the
    // command reads.
    void SetUp() override {
        DbTest::SetUp();
        registry::reset_codex_shutdown_mark_for_tests();
        shell_->add_window("main");
        platform::shell::ShellHandlers handlers;
        handlers.on_ipc_call = ipc::Dispatcher::handler(app::build_dispatcher());
        shell_->install_handlers(std::move(handlers));
        settings_ = std::make_shared<db_utils::SettingsRepository>(pool_);
        shell_->manage<db_utils::SettingsRepository>(settings_);
        shell_->manage<registry::CodexAppServerRegistry>(registry_);
    }
    void TearDown() override {
        // The probe and the shutdown mark are set through free functions and outlive the fixture.
        // An empty probe removes a test's lambda, so the next test does not start with a profile
        // reported as busy.
        registry::set_active_turns_probe({});
        registry::reset_codex_shutdown_mark_for_tests();
    }

    // Sends the arguments as JSON text, as the page would. A missing answer within 8000 ms fails
    // the test but still returns a default answer, because EXPECT does not leave the function.
    platform::shell::IpcAnswer call(std::string command, json args) {
        auto answer = shell_->call("main", std::move(command), platform::shell::IpcJsonBody{args.dump()}, {},
                                   std::chrono::milliseconds(8000));
        EXPECT_TRUE(answer) << "no answer";
        return answer.value_or(platform::shell::IpcAnswer{});
    }
    platform::shell::IpcAnswer set_active(std::string_view id) {
        return call("set_active_codex_auth_profile_command", json{{"profileId", id}});
    }
    platform::shell::IpcAnswer remove(std::string_view id) {
        return call("delete_codex_auth_profile_command", json{{"profileId", id}});
    }
    // "null", or the error's message without its "VALIDATION_ERROR" label.
    static std::string outcome(const platform::shell::IpcAnswer& answer) {
        if (answer.ok) return answer.json;
        const json error = json::parse(answer.json);
        // An error object without a message yields the whole JSON text, so a failed comparison
        // shows what actually came back.
        std::string message = error.value("message", answer.json);
        constexpr std::string_view kLabel = "Validation error: ";
        // Both the code and the prefix must match before the 18 characters are cut. An error of
        // another kind keeps its full text and cannot pass for a validation message.
        if (error.value("code", "") == "VALIDATION_ERROR" && message.starts_with(kLabel)) message.erase(0, kLabel.size());
        return message;
    }

    // Writes the row alone and makes no folder, so a folder seen later was made by a command or by
    // the test itself. The third value fills both timestamps, and created_at decides which profile
    // counts as the oldest.
    void profile(std::string_view id, std::string_view status, std::int64_t created_at = 1) {
        exec("INSERT INTO codex_profiles (profile_id, status, created_at, updated_at) VALUES ($1, $2, $3, $3)",
             {std::string(id), std::string(status), created_at});
    }
    // The session's profile id and its transcript path are independent, which lets a test place
    // one profile's transcript inside another profile's folder.
    void link(std::string_view session, std::string_view profile_id, std::string_view status,
              std::optional<std::string> rollout_path = std::nullopt) {
        insert_codex_session_link(session, profile_id, status, std::move(rollout_path));
    }
    // There are two layers: the read can fail, which fails the test, or it can succeed with no
    // value stored. Both come back as nullopt, but only the first records a failure.
    std::optional<std::string> active() {
        auto value = settings_->get_setting(kActiveKey);
        EXPECT_TRUE(value);
        return value ? *value : std::nullopt;
    }
    // Computes the path without touching the disk, so it also serves to check that a folder is
    // absent.
    fs::path profile_root(std::string_view id) const {
        return shell_->directories().local_data / "codex" / "profiles" / std::string(id);
    }
    std::int64_t rows_of(std::string_view id) {
        return count("SELECT COUNT(*) FROM codex_profiles WHERE profile_id = $1", {std::string(id)});
    }

    // The shell's directories lie under "app" inside the test's own temporary folder. dir_ belongs
    // to the base class and therefore exists before this initializer runs.
    std::shared_ptr<tovalo::testing::FakeShell> shell_ = tovalo::testing::FakeShell::create(dir_.path() / "app");
    std::shared_ptr<db_utils::SettingsRepository> settings_;
    std::shared_ptr<CodexProfileRegistry> registry_ = std::make_shared<CodexProfileRegistry>();
};

TEST_F(CodexProfileCommandTest, ASignedOutProfileBecomesActiveWithItsFoldersAndAnUnavailableOneNever) {
    profile(kA, "signed_out");
    profile(kB, "unavailable");
    auto chosen = set_active(kA);
    EXPECT_EQ(outcome(chosen), "null");
    EXPECT_EQ(active(), std::string(kA));
    // The helper inserted only a row, so this folder comes from choosing the profile.
    EXPECT_TRUE(fs::is_directory(profile_root(kA) / "home"));
    // Choosing it again rewrites the same value.
    EXPECT_EQ(outcome(set_active(kA)), "null");
    EXPECT_EQ(active(), std::string(kA));

    // An unavailable row (kB) and an id with no row (kC) give the same message. The upper-case id
    // has the same hex digits as kA, yet it is refused for its spelling and is not matched to the
    // existing row.
    const std::vector<std::pair<std::string, std::string>> refused{
        {std::string(kB), "Codex profile does not exist or is unavailable."},
        {std::string(kC), "Codex profile does not exist or is unavailable."},
        {"AAAAAAAA-AAAA-4AAA-8AAA-AAAAAAAAAAAA", "Codex profile id must be a canonical UUID."},
        {"not an id", "Codex profile id must be a canonical UUID."},
    };
    for (const auto& [id, message] : refused) {
        EXPECT_EQ(outcome(set_active(id)), message) << id;
        // Checked after every refusal, so a command that stored the id before validating it would
        // be caught at the exact case.
        EXPECT_EQ(active(), std::string(kA)) << id;
    }
    // Without a profileId the call must fail as well; only the failure is checked, not its
    // wording.
    EXPECT_FALSE(call("set_active_codex_auth_profile_command", json::object()).ok);
}

TEST_F(CodexProfileCommandTest, AnUpperCaseIdIsRefusedBeforeAnyLock) {
    profile(kA, "signed_out");
    // Every lock the delete takes is held elsewhere: only a refusal before them answers.
    auto lifecycle = agents::codex::auth::profile_lifecycle_lock()->try_lock();
    // The guard stays in scope until the test ends. If the id check moved behind this lock, the
    // delete would wait for it and the call would run out its 8000 ms with no answer.
    ASSERT_TRUE(lifecycle.has_value());
    auto answer = remove("AAAAAAAA-AAAA-4AAA-8AAA-AAAAAAAAAAAA");
    EXPECT_EQ(outcome(answer), "Codex profile id must be a canonical UUID.");
    EXPECT_EQ(json::parse(answer.json)["code"], "VALIDATION_ERROR");
    EXPECT_EQ(rows_of(kA), 1);
}

// Each block puts one obstacle in place, checks the refusal and removes the obstacle again.
// Without that clean-up a later block could be refused for an earlier reason. kB stays active
// until the end, so being active never explains a refusal of kA.
TEST_F(CodexProfileCommandTest, EachRuleThatStillNeedsTheProfileRefusesTheDelete) {
    profile(kA, "signed_out", 1);
    profile(kB, "signed_out", 2);
    profile(kC, "unavailable", 3);
    ASSERT_TRUE(settings_->set_setting(kActiveKey, kB));

    // The active profile, then the same delete once another one is active.
    EXPECT_EQ(outcome(remove(kB)), "Codex profile is active or still referenced by a session.");
    // The unavailable profile has a row, but the delete treats it like one that does not exist.
    EXPECT_EQ(outcome(remove(kC)), "Codex profile does not exist or is unavailable.");

    // A running turn, before any lock.
    registry::set_active_turns_probe([](std::string_view id) { return id == kA; });
    EXPECT_EQ(outcome(remove(kA)),
              "Cannot delete this Codex subscription while it is running an agent turn. Wait for its current turn to "
              "finish, then delete it.");
    // From here the probe reports no running turn, so the refusals below must come from the later
    // rules.
    registry::set_active_turns_probe([](std::string_view) { return false; });

    // A session pinned to it, without a link.
    ASSERT_TRUE(settings_->set_setting("agent.chat.session.s-pin.codex_profile_id", kA));
    // The pin is only a setting whose key contains the session id; no link row exists. It still
    // counts as a reference and gives the same message as an active profile.
    EXPECT_EQ(outcome(remove(kA)), "Codex profile is active or still referenced by a session.");
    ASSERT_TRUE(settings_->delete_setting("agent.chat.session.s-pin.codex_profile_id"));

    // A browser sign-in in progress.
    registry_->begin_login_for_profile(std::string(kA));
    EXPECT_EQ(outcome(remove(kA)),
              "Cannot change this Codex subscription while its browser sign-in is still in progress. Finish or cancel "
              "the sign-in, then try again.");
    // The sign-in mark is held by the registry object and not by the database, so it has to be
    // ended explicitly before the next rule can be reached.
    registry_->end_login_for_profile(std::string(kA));

    // A linked transcript of another profile inside this profile's folder.
    link("s-other", kB, "available", (profile_root(kA) / "home" / "sessions" / "r.jsonl").string());
    // The session belongs to kB, so kA holds no session of its own. The one source is found by its
    // path lying under kA's folder, which deleting the profile would take away. The file itself is
    // never created, so the stored path is enough.
    EXPECT_EQ(outcome(remove(kA)),
              "This Codex subscription directory still contains 1 linked transcript source. Detach those exact JSONL "
              "sources before removing the subscription.");
    exec("DELETE FROM codex_session_links");

    // Only links that are not available: counted nowhere, still a reference.
    link("s-gone", kA, "unavailable");
    // The link is not available, so the message that counts sessions does not apply, but the row
    // still names kA and the general reference rule refuses.
    EXPECT_EQ(outcome(remove(kA)), "Codex profile is active or still referenced by a session.");
    exec("DELETE FROM codex_session_links");

    // Two available sessions.
    link("s-1", kA, "available");
    link("s-2", kA, "available");
    // Two available links give the count in the message. Neither has a transcript path, so the
    // rule about linked sources in the folder is not involved.
    EXPECT_EQ(outcome(remove(kA)),
              "This Codex subscription still holds 2 sessions. Only a subscription with no sessions can be removed.");
    exec("DELETE FROM codex_session_links");

    // After all the refusals the row and the active setting are as they were, so a refused delete
    // leaves nothing half done.
    EXPECT_EQ(rows_of(kA), 1);
    EXPECT_EQ(active(), std::string(kB));
    // Making kA active frees kB, and the delete refused at the start of the test now succeeds. It
    // also shows that none of the obstacles placed on kA was left behind.
    EXPECT_EQ(outcome(set_active(kA)), "null");
    EXPECT_EQ(outcome(remove(kB)), "null");
    EXPECT_EQ(rows_of(kB), 0);
}

TEST_F(CodexProfileCommandTest, ADeleteLeavesNoRowNoFolderAndNoCachedDetails) {
    namespace details = agents::codex::auth::subscription_details;
    profile(kA, "authenticated", 1);
    profile(kB, "signed_out", 2);
    ASSERT_TRUE(settings_->set_setting(kActiveKey, kB));
    // Choosing each profile in turn creates both folders. Ending on kB matters, because an active
    // kA could not be deleted.
    ASSERT_EQ(outcome(set_active(kA)), "null");
    ASSERT_EQ(outcome(set_active(kB)), "null");
    fs::create_directories(profile_root(kA) / "home" / "sessions");
    // The temporary stream is destroyed at the end of the statement, which closes the file before
    // the delete has to remove it.
    std::ofstream(profile_root(kA) / "home" / "auth.json") << "{}";
    // Only the id is filled in, which is enough to store and look up an entry. The cache is
    // reached through free functions, so it is not tied to this test's database.
    details::CodexSubscriptionDetails cached;
    cached.profile_id = std::string(kA);
    details::store_details(cached);
    // Proves the entry is there beforehand; otherwise the later check that it is gone would pass
    // without the delete clearing anything.
    ASSERT_TRUE(details::cached_details(kA));

    EXPECT_EQ(outcome(remove(kA)), "null");
    EXPECT_EQ(rows_of(kA), 0);
    EXPECT_FALSE(fs::exists(profile_root(kA)));
    EXPECT_FALSE(details::cached_details(kA));
    // The neighbouring profile's folder survives, so the removal is limited to the deleted id.
    EXPECT_TRUE(fs::is_directory(profile_root(kB)));
    // Deleting it again: it is gone.
    EXPECT_EQ(outcome(remove(kA)), "Codex profile does not exist or is unavailable.");
}

TEST_F(CodexProfileCommandTest, AFolderRemovedByHandIsRecreatedAndRemoved) {
    profile(kA, "signed_out");
    // Guards the premise: the row exists and its folder does not, as when the folder was removed
    // outside the program.
    ASSERT_FALSE(fs::exists(profile_root(kA)));
    EXPECT_EQ(outcome(remove(kA)), "null");
    EXPECT_EQ(rows_of(kA), 0);
    EXPECT_FALSE(fs::exists(profile_root(kA)));
    // Only the profile's own folder goes; the shared parent stays for other profiles.
    EXPECT_TRUE(fs::is_directory(profile_root(kA).parent_path()));
}


// The listing and the ensure command over the same rows and folders.
class CodexProfileListingTest : public CodexProfileCommandTest {
protected:
    // The listed array, or the error's message.
    json listing() {
        // Success gives an array and failure a JSON string, so a test can compare the same return
        // value with a list or with a message.
        auto answer = call("list_codex_auth_profiles_command", json::object());
        if (!answer.ok) return outcome(answer);
        return json::parse(answer.json);
    }
    std::string ensure() {
        auto answer = call("ensure_pending_codex_auth_profile_command", json::object());
        if (!answer.ok) return outcome(answer);
        const json value = json::parse(answer.json);
        // The answer may hold one key only, so any extra field added to it fails here.
        EXPECT_EQ(value.size(), 1u) << answer.json;
        // If profileId is missing, the whole answer text is returned and the caller's comparison
        // shows it.
        return value.value("profileId", answer.json);
    }
    void named(std::string_view id, std::optional<std::string> email, std::optional<std::string> name) {
        exec("UPDATE codex_profiles SET account_email = $2, display_name = $3 WHERE profile_id = $1",
             {std::string(id), email, name});
    }
    // The active setting is cleared along with the rows. If it stayed, it would name a profile
    // that no longer exists, and then both the listing and the ensure command fail.
    void reset_rows() {
        exec("DELETE FROM codex_session_links");
        exec("DELETE FROM codex_profiles");
        exec("DELETE FROM app_settings WHERE key = $1", {std::string(kActiveKey)});
    }
};

// These two sort after kA, kB and kC, which the tie on creation time in the ensure test depends
// on.
constexpr std::string_view kD = "dddddddd-dddd-4ddd-8ddd-dddddddddddd";
constexpr std::string_view kE = "eeeeeeee-eeee-4eee-8eee-eeeeeeeeeeee";

TEST_F(CodexProfileListingTest, EachRowIsListedWithItsLabelStateAndOwnership) {
    // With no rows the listing is an empty array and not an error.
    EXPECT_EQ(listing(), json::array());

    profile(kA, "authenticated", 1);
    // The user id has a distinctive value so that the end of the test can search the whole answer
    // for it.
    exec("UPDATE codex_profiles SET account_id = 'acct', account_plan_type = 'plus', account_user_id = 'user-secret', "
         "workspace_name = 'Team', workspace_kind = 'business' WHERE profile_id = $1",
         {std::string(kA)});
    named(kA, "ann@x.test", "Ann");
    profile(kB, "signed_out", 2);
    profile(kC, "unavailable", 3);
    profile(kD, "authenticated", 4);
    profile(kE, "signed_out", 5);
    named(kE, std::nullopt, "Eve");
    ASSERT_TRUE(settings_->set_setting(kActiveKey, kA));
    // No path is given, so this link can count only through its profile id.
    link("s-1", kD, "available");
    // A transcript of D's session that lies inside E's folder.
    link("s-2", kD, "available", (profile_root(kE) / "home" / "sessions" / "r.jsonl").string());
    // Being unavailable, this link adds nothing to D's count: s-1 and s-2 make the 2 expected
    // below.
    link("s-3", kD, "unavailable");

    auto answer = call("list_codex_auth_profiles_command", json::object());
    ASSERT_TRUE(answer.ok) << answer.json;
    // Key order is compared on the raw text because nlohmann's json sorts object keys when it
    // parses. Cutting at the first closing brace gives exactly the first entry, since an entry has
    // no nested object.
    const json listed = json::parse(answer.json);
    // Every key, in the page's order; the account user id is not among them.
    EXPECT_EQ(answer.json.substr(0, answer.json.find('}') + 1),
              R"([{"profileId":")" + std::string(kA) +
                  R"(","label":"ann@x.test","authMode":"chatgpt","accountId":"acct","email":"ann@x.test",)"
                  R"("name":"Ann","planType":"plus","workspaceName":"Team","workspaceKind":"business",)"
                  R"("isAuthenticated":true,"isActiveAgentChat":true,"canDelete":false,"ownedSessionLinkCount":0,)"
                  R"("errorMessage":null})");
    // auth_mode is a json value so that a row can expect null as well as a string.
    struct Row {
        std::string_view id;
        std::string label;
        json auth_mode;
        bool active;
        bool can_delete;
        int owned;
    };
    // The label is the email, else the name, else a text that depends on the sign-in state. kC is
    // absent because it is unavailable. s-2 counts twice, once for D by its profile id and once
    // for E by its path, so neither can be deleted. B is inactive and owns nothing, so it alone
    // can be.
    const std::vector<Row> expected{
        {kA, "ann@x.test", "chatgpt", true, false, 0},
        {kB, "Sign-in not finished", nullptr, false, true, 0},
        {kD, "ChatGPT account", "chatgpt", false, false, 2},
        {kE, "Eve", nullptr, false, false, 1},
    };
    ASSERT_EQ(listed.size(), expected.size()) << listed;
    for (std::size_t i = 0; i < expected.size(); ++i) {
        const auto& want = expected[i];
        const json& got = listed[i];
        SCOPED_TRACE(std::string(want.id));
        EXPECT_EQ(got["profileId"], want.id);
        EXPECT_EQ(got["label"], want.label);
        EXPECT_EQ(got["authMode"], want.auth_mode);
        // In this table a profile is signed in exactly when it has an auth mode, so the flag is
        // derived and needs no column of its own.
        EXPECT_EQ(got["isAuthenticated"], !want.auth_mode.is_null());
        EXPECT_EQ(got["isActiveAgentChat"], want.active);
        EXPECT_EQ(got["canDelete"], want.can_delete);
        EXPECT_EQ(got["ownedSessionLinkCount"], want.owned);
        EXPECT_EQ(got["errorMessage"], nullptr);
        // Listing makes the folders a profile lacks.
        EXPECT_TRUE(fs::is_directory(profile_root(want.id) / "home"));
    }
    // The unavailable profile is neither listed nor given a folder.
    EXPECT_FALSE(fs::exists(profile_root(kC)));
    EXPECT_EQ(answer.json.find("user-secret"), std::string::npos);
}

TEST_F(CodexProfileListingTest, AMalformedStoredIdOrAMissingActiveProfileFailsTheWholeListing) {
    profile(kA, "signed_out", 1);
    profile("AAAAAAAA-AAAA-4AAA-8AAA-AAAAAAAAAAAA", "signed_out", 2);
    // One bad id fails the whole answer, although kA's row is valid; the page never gets a partial
    // list.
    EXPECT_EQ(listing(), "Codex profile id must be a canonical UUID.");
    exec("UPDATE codex_profiles SET status = 'unavailable' WHERE profile_id = 'AAAAAAAA-AAAA-4AAA-8AAA-AAAAAAAAAAAA'");
    // The malformed id is still stored, but an unavailable row is left out without its id failing
    // the listing. Only kA remains.
    EXPECT_EQ(listing().size(), 1u);

    // kB has no row in this test, so the setting points at a profile that does not exist.
    ASSERT_TRUE(settings_->set_setting(kActiveKey, kB));
    EXPECT_EQ(listing(), "Codex profile does not exist or is unavailable.");
    EXPECT_EQ(ensure(), "Codex profile does not exist or is unavailable.");
    // The failed ensure inserted nothing: the two rows from the start are still the only ones.
    EXPECT_EQ(count("SELECT COUNT(*) FROM codex_profiles"), 2);
}

TEST_F(CodexProfileListingTest, TheEnsureCommandHandsOutTheOldestInactiveSignedOutProfileElseANewOne) {
    struct Case {
        std::string name;
        std::vector<std::tuple<std::string_view, std::string_view, std::int64_t>> rows;
        std::optional<std::string_view> active;
        std::optional<std::string_view> answer; // none: a new profile
    };
    // In the third case kA is the oldest but active, so it is passed over. kC and kD are both
    // created at 5, before kE at 9, and the smaller id wins. The rows are inserted in the opposite
    // order, so insertion order cannot produce kC by accident.
    const std::vector<Case> cases{
        {"no rows", {}, std::nullopt, std::nullopt},
        {"only the active one is signed out", {{kA, "signed_out", 1}, {kB, "authenticated", 2}}, kA, std::nullopt},
        {"several inactive ones: the oldest, ties by id",
         {{kE, "signed_out", 9}, {kD, "signed_out", 5}, {kC, "signed_out", 5}, {kA, "signed_out", 1}}, kA, kC},
        {"no active profile: any signed-out one", {{kB, "authenticated", 1}, {kD, "signed_out", 2}}, std::nullopt, kD},
        {"unavailable ones are not handed out", {{kB, "unavailable", 1}}, std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // All cases share one database, so each has to start from empty tables and no active
        // profile.
        reset_rows();
        for (const auto& [id, status, created] : c.rows) profile(id, status, created);
        if (c.active) ASSERT_TRUE(settings_->set_setting(kActiveKey, *c.active));
        // The count separates reusing a row, where it stays the same, from creating one, where it
        // grows by exactly one.
        const auto rows_before = count("SELECT COUNT(*) FROM codex_profiles");

        const std::string handed = ensure();
        if (c.answer) {
            EXPECT_EQ(handed, *c.answer);
            EXPECT_EQ(count("SELECT COUNT(*) FROM codex_profiles"), rows_before);
        } else {
            // A new id must be canonical, since the commands refuse any other spelling when the
            // page sends it back.
            ASSERT_TRUE(agents::codex::ProfileId::parse(handed)) << handed;
            EXPECT_EQ(rows_of(handed), 1);
            EXPECT_EQ(count("SELECT COUNT(*) FROM codex_profiles WHERE profile_id = $1 AND status = 'signed_out'",
                            {handed}),
                      1);
            EXPECT_TRUE(fs::is_directory(profile_root(handed) / "home"));
            EXPECT_EQ(count("SELECT COUNT(*) FROM codex_profiles"), rows_before + 1);
        }
        // The second ensure in a row sees the row the first one wrote.
        EXPECT_EQ(ensure(), handed);
        // The active profile is never handed out. With no active profile the comparison is against
        // nullopt, which a real id always differs from.
        EXPECT_NE(std::optional<std::string_view>(handed), c.active);
    }
}

} // namespace
} // namespace tovalo::commands::auth::codex
