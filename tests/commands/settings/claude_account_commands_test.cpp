// The Claude account and sign-in commands as the page calls them, through the
// program's dispatcher from the main window, against the scripted `claude`
// tool and host, a real settings table and real account folders.
#include "settings_fixture.hpp"

#include "agents/claude/run/runs.hpp"
#include "agents/claude/runtime/accounts/accounts.hpp"
#include "agents/claude/runtime/accounts/sign_in.hpp"
#include "agents/claude/runtime/accounts/snapshot.hpp"
#include "agents/claude/runtime/catalog.hpp"
#include "commands/agent_settings/claude_accounts.hpp"
#include "support/async_runtime.hpp"
#include "support/fake_claude_runtime.hpp"
#include "support/hang_guard.hpp"
#include "support/scoped_env.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

namespace tovalo::commands::settings {
namespace {

namespace fs = std::filesystem;
namespace accounts = agents::claude::runtime::accounts;
using json = nlohmann::json;
using namespace std::chrono_literals;
using agents::model_catalog::ModelCatalogCache;

// Both ids are in the canonical form, lowercase with hyphens. As text the first sorts after the
// second ("9" after "0"), so a list ordered by name would differ from one ordered by the age of
// the folders.
constexpr std::string_view kFirst = "9a6e1f0c-2b3d-4c5e-8f70-1a2b3c4d5e6f";
constexpr std::string_view kSecond = "0f4b5a8e-1c2d-4e3f-8a9b-0c1d2e3f4a5b";
constexpr std::string_view kLink = "https://claude.ai/oauth/authorize?code=true&state=xyz";

// Stands in for the real reading of a model list and counts its runs. The pointer is taken by
// value so that the coroutine keeps the counter alive for as long as it runs.
platform::async::Task<Result<ModelCatalogCache::Options>> counted_read(std::shared_ptr<std::atomic<int>> reads) {
    ++*reads;
    co_return ModelCatalogCache::Options{};
}

// Fields that are not given are left out and not written as null, which is how a status without an
// e-mail or an organisation is made.
std::string status_text(bool logged_in, std::optional<std::string> email = std::nullopt,
                        std::optional<std::string> org = std::nullopt) {
    json status = {{"loggedIn", logged_in}};
    if (email) status["email"] = *email;
    if (org) status["orgId"] = *org;
    return status.dump();
}

class ClaudeAccountCommandsTest : public tovalo::testing::SettingsCommandsTest {
protected:
    // The sign-in, the account readings and the list of runs are global to the process. They are
    // cleared here and again in TearDown, so neither an earlier nor a later test sees this one's
    // state.
    void SetUp() override {
        SettingsCommandsTest::SetUp();
        accounts::sign_in::reset_login_for_tests();
        accounts::snapshot::reset_readings_for_tests();
        agents::claude::run::RUNS().clear();
        // Needs the shell's resource folder, so it can only be built after the base set-up; that
        // is why the member is an optional.
        fake.emplace(shell->directories().resources, dir_.path() / "fake");
        fs::create_directories(main);
        catalogs = std::make_shared<ModelCatalogCache>(agents::claude::runtime::catalog::kClaudeModelCatalogsSettingKey,
                                                       agents::claude::runtime::catalog::kClaudeModelCatalogFreshFor);
        // The commands reach the model lists through this installed cache. Sharing it with the
        // fixture lets catalog_reads see when a command has dropped them.
        agents::claude::runtime::catalog::install_catalogs(catalogs);
    }
    void TearDown() override {
        // Ends a sign-in that still runs, which lets its unanswered call return. Only after that
        // does waiting for the pending calls make sense, and they must end before the fixture
        // goes, because their threads use it.
        accounts::sign_in::cancel_login();
        for (auto& pending : pending_calls) {
            if (pending.valid()) pending.wait_for(tovalo::testing::kHangGuard);
        }
        agents::claude::run::RUNS().clear();
        // Takes the installed pointer back, so that later code does not find this test's cache.
        agents::claude::runtime::catalog::install_catalogs(nullptr);
        accounts::snapshot::reset_readings_for_tests();
        accounts::sign_in::reset_login_for_tests();
        rt->shutdown();
        SettingsCommandsTest::TearDown();
    }

    platform::shell::IpcAnswer ask(std::string command, const json& args = json::object()) {
        return call(std::move(command), args.dump(), tovalo::testing::kHangGuard);
    }
    // A call that stays unanswered while its sign-in runs.
    std::shared_future<platform::shell::IpcAnswer> ask_later(std::string command, json args = json::object()) {
        // launch::async gives the call a thread of its own at once; a deferred call would only
        // start when somebody waited for it, and the sign-in would not begin.
        auto pending = std::async(std::launch::async, [this, command = std::move(command), args = std::move(args)] {
                           return call(command, args.dump(), tovalo::testing::kHangGuard);
                       }).share();
        // A second handle on the same result is kept here, so TearDown can wait for the call even
        // when a failed ASSERT ends the test early.
        pending_calls.push_back(pending);
        return pending;
    }
    static platform::shell::IpcAnswer answer_of(const std::shared_future<platform::shell::IpcAnswer>& pending) {
        // Throws when the time is up, since get() would block without a limit.
        if (pending.wait_for(tovalo::testing::kHangGuard) != std::future_status::ready) throw std::runtime_error("the command did not end");
        return pending.get();
    }
    // The detail text of an error answer (its message without the code's
    // display prefix, such as "Validation error: "), or a refusal's text.
    static std::string message(const platform::shell::IpcAnswer& answer) {
        // Parsing without exceptions: text that is not JSON gives a value that is neither an
        // object nor a string, and the raw answer is returned at the end.
        auto value = json::parse(answer.json, nullptr, false);
        if (value.is_object() && value.contains("message")) {
            const std::string shown = value["message"].get<std::string>();
            // Cuts at the first colon and blank only, so "Validation error: Invalid Claude account
            // id." becomes "Invalid Claude account id." and later colons stay in the text.
            const auto colon = shown.find(": ");
            return colon == std::string::npos ? shown : shown.substr(colon + 2);
        }
        if (value.is_string()) return value.get<std::string>();
        return answer.json;
    }
    // Waits until the running sign-in has published its link.
    std::optional<std::string> published_link() {
        // Stays empty when no link shows up in time. The outcome of the wait is not passed on
        // otherwise, so callers have to check the optional.
        std::optional<std::string> link;
        tovalo::testing::eventually(
            [&] {
                // Null means that no link is there yet, so the poll goes on. The fixture's tests
                // use a published link as the sign that the login is under way.
                auto answer = ask("claude_sign_in_link");
                if (!answer.ok || answer.json == "null") return false;
                link = json::parse(answer.json).get<std::string>();
                return true;
            });
        return link;
    }

    fs::path accounts_root() const { return shell->directories().local_data / "claude" / "accounts"; }
    // Makes an account the way it exists on disk, as a folder named by its id. No status is
    // written, because sign-in states come from the scripted tool.
    fs::path add_folder(std::string_view id) {
        const fs::path folder = accounts_root() / std::string(id);
        fs::create_directories(folder);
        return folder;
    }
    std::vector<std::string> folders() const {
        std::vector<std::string> names;
        // With the error code, a root that does not exist yet gives an empty list instead of an
        // exception.
        std::error_code ec;
        for (const auto& entry : fs::directory_iterator(accounts_root(), ec)) names.push_back(entry.path().filename());
        // Directory order is not defined, so the names are sorted. This order says nothing about
        // the order in which the command lists accounts.
        std::ranges::sort(names);
        return names;
    }
    // The accounts of a list answer: id, active, signed in.
    static std::vector<std::string> rows(const platform::shell::IpcAnswer& answer) {
        std::vector<std::string> out;
        auto value = json::parse(answer.json, nullptr, false);
        // An error answer becomes a row of its own, so a failed comparison prints what the command
        // said.
        if (!value.is_object() || !value.contains("accounts")) return {"not a list: " + answer.json};
        for (const auto& account : value["accounts"]) {
            // Builds short rows such as "default active signed-in"; the markers appear in this
            // order, and only when the field is true.
            out.push_back(account["accountId"].get<std::string>() + (account["isActive"].get<bool>() ? " active" : "") +
                          (account["signedIn"].get<bool>() ? " signed-in" : ""));
        }
        return out;
    }
    // Picks the recorded runs by their exact arguments. A name other than "status" and "logout" is
    // taken as a login.
    std::vector<json> runs_of(std::string_view what) const {
        if (what == "status") return fake->tool_runs({"auth", "status", "--json"});
        if (what == "logout") return fake->tool_runs({"auth", "logout"});
        return fake->tool_runs({"auth", "login", "--claudeai"});
    }
    // The configuration folders the tool ran for with these arguments.
    std::vector<std::string> homes_of(std::string_view what) const {
        std::vector<std::string> homes;
        // A run without the variable is listed as an empty string, so the number of homes equals
        // the number of runs.
        for (const auto& run : runs_of(what)) homes.push_back(run["env"].value("CLAUDE_CONFIG_DIR", ""));
        return homes;
    }
    // Creates the empty file that a scripted step with wait_for is waiting for; its existence is
    // the whole signal.
    void release(std::string_view name) const { std::ofstream(fake->folder() / name) << ""; }
    bool reached(std::string_view name) const {
        // The counterpart of release: waits for the file that a scripted step creates with touch,
        // which shows how far the tool has come.
        return tovalo::testing::eventually([&] { return fs::exists(fake->folder() / name); });
    }

    // How many times the Claude model list of one key has been read.
    int catalog_reads() {
        // The loader runs only if the cache has no fresh list for this key. The count therefore
        // stays the same between two calls unless a command dropped the lists, and then grows by
        // one as this call fills them again.
        auto loader = [reads = reads] { return counted_read(reads); };
        auto listed = tovalo::testing::run(*rt, catalogs->models(settings, "default\n/project", loader));
        EXPECT_TRUE(listed);
        return reads->load();
    }

    std::optional<tovalo::testing::FakeClaudeRuntime> fake;
    // Must be declared before config, which takes its path. Through that variable this folder is
    // the one the default account uses.
    fs::path main = dir_.path() / "main-claude";
    tovalo::testing::ScopedEnv config{"CLAUDE_CONFIG_DIR", main.c_str()};
    std::shared_ptr<ModelCatalogCache> catalogs;
    std::shared_ptr<std::atomic<int>> reads = std::make_shared<std::atomic<int>>(0);
    std::unique_ptr<platform::async::Runtime> rt = tovalo::testing::make_runtime();
    std::vector<std::shared_future<platform::shell::IpcAnswer>> pending_calls;
};

TEST_F(ClaudeAccountCommandsTest, WithoutAddedAccountsTheDefaultIsTheOneActiveAccount) {
    // A status at the top level answers for folders without an entry under "homes", here for the
    // default account.
    fake->tool_scenario({{"status", {{"stdout", status_text(false)}}}});
    auto listed = ask("claude_accounts");
    ASSERT_TRUE(listed.ok) << listed.json;
    // Compared as text, so the order of the fields is pinned, and with it that unknown values come
    // as null and the usage windows as an empty list.
    EXPECT_EQ(listed.json, R"({"accounts":[{"accountId":"default","isDefault":true,"isActive":true,"signedIn":false,)"
                           R"("email":null,"organization":null,"planType":null,"usageWindows":[],"errorMessage":null}]})");
}

TEST_F(ClaudeAccountCommandsTest, AccountsAreReadSideBySideInTheOrderOfTheirFolders) {
    const fs::path first = add_folder(kFirst);
    std::this_thread::sleep_for(20ms);
    const fs::path second = add_folder(kSecond);
    // Each reading waits for the other to have started: read one after the
    // other, the first would give up and show an error.
    json homes = json::object();
    // The two scripts cross over: each touches its own file and waits for the other's. Only
    // readings that overlap in time can both finish.
    homes[first.string()]["status"] = {{"touch", "first-read"}, {"wait_for", "second-read"}, {"stdout", status_text(false)}};
    homes[second.string()]["status"] = {{"touch", "second-read"}, {"wait_for", "first-read"}, {"stdout", status_text(false)}};
    fake->tool_scenario({{"status", {{"stdout", status_text(false)}}}, {"homes", homes}});
    // The second account is made active to show that being active does not move an account up in
    // the list.
    store(accounts::kActiveAccountSettingKey, kSecond);
    auto listed = ask("claude_accounts");
    ASSERT_TRUE(listed.ok) << listed.json;
    EXPECT_EQ(rows(listed), (std::vector<std::string>{"default", std::string(kFirst), std::string(kSecond) + " active"}));
    for (const auto& account : json::parse(listed.json)["accounts"]) EXPECT_TRUE(account["errorMessage"].is_null()) << account;
}

TEST_F(ClaudeAccountCommandsTest, AccountIdsAreTheCanonicalTextOnly) {
    add_folder(kFirst);
    std::string upper(kFirst);
    // The parameter is an unsigned char because toupper is undefined for negative values, which a
    // plain char may have.
    std::ranges::transform(upper, upper.begin(), [](unsigned char c) { return std::toupper(c); });
    std::string bare(kFirst);
    std::erase(bare, '-');
    const std::string gone(kSecond);
    // Capitals, missing hyphens and an empty id fail on their form, even though a folder for the
    // first id exists. The last id is well formed but has no folder, so it gets the other message.
    struct Case {
        std::string id;
        std::string_view message;
    } cases[] = {
        {upper, "Invalid Claude account id."},
        {bare, "Invalid Claude account id."},
        {"", "Invalid Claude account id."},
        {gone, "That Claude account no longer exists."},
    };
    for (const auto& c : cases) {
        for (const char* command : {"claude_activate_account", "claude_remove_account"}) {
            auto answer = ask(command, {{"accountId", c.id}});
            ASSERT_FALSE(answer.ok) << command << " " << c.id;
            EXPECT_EQ(json::parse(answer.json)["code"], "VALIDATION_ERROR") << answer.json;
            EXPECT_EQ(message(answer), c.message) << command << " " << c.id;
        }
        auto auth = ask("claude_auth", {{"action", "status"}, {"accountId", c.id}});
        ASSERT_FALSE(auth.ok) << c.id;
        EXPECT_EQ(message(auth), c.message) << c.id;
    }
    // The refused calls left no trace: the folder is still there, no active account was stored,
    // and the tool was not run even to read a status.
    EXPECT_EQ(folders(), (std::vector<std::string>{std::string(kFirst)}));
    EXPECT_EQ(stored(accounts::kActiveAccountSettingKey), std::nullopt);
    EXPECT_TRUE(fake->tool_records().empty());
}

TEST_F(ClaudeAccountCommandsTest, AnAccountDeletedOutsideTheProgramIsGoneAndTheDefaultCountsAsActive) {
    const fs::path folder = add_folder(kFirst);
    fake->tool_scenario({{"status", {{"stdout", status_text(false)}}}});
    // Activated first, so that the stored setting names this account when its folder disappears.
    auto activated = ask("claude_activate_account", {{"accountId", kFirst}});
    ASSERT_TRUE(activated.ok) << activated.json;
    fs::remove_all(folder);

    for (const char* command : {"claude_activate_account", "claude_remove_account"}) {
        auto answer = ask(command, {{"accountId", kFirst}});
        ASSERT_FALSE(answer.ok) << command;
        EXPECT_EQ(message(answer), "That Claude account no longer exists.") << command;
    }
    auto listed = ask("claude_accounts");
    ASSERT_TRUE(listed.ok) << listed.json;
    // The list does not fail over a stored id without a folder; it drops the account and shows the
    // default as the active one.
    EXPECT_EQ(rows(listed), (std::vector<std::string>{"default active"}));
}

TEST_F(ClaudeAccountCommandsTest, ActivatingStoresTheAccountAndDropsTheClaudeModelLists) {
    add_folder(kFirst);
    fake->tool_scenario({{"status", {{"stdout", status_text(false)}}}});
    ASSERT_EQ(catalog_reads(), 1);
    // Without this second reading a rise to 2 later on would prove nothing, as the list might not
    // be cached at all.
    ASSERT_EQ(catalog_reads(), 1) << "a fresh list is not read again";

    auto activated = ask("claude_activate_account", {{"accountId", kFirst}});
    ASSERT_TRUE(activated.ok) << activated.json;
    EXPECT_EQ(rows(activated), (std::vector<std::string>{"default", std::string(kFirst) + " active"}));
    EXPECT_EQ(stored(accounts::kActiveAccountSettingKey), std::string(kFirst));
    // The third call counts 2 because activating dropped the list. Going back to the default drops
    // it once more, which makes 3.
    EXPECT_EQ(catalog_reads(), 2);

    auto back = ask("claude_activate_account", {{"accountId", "default"}});
    ASSERT_TRUE(back.ok) << back.json;
    EXPECT_EQ(rows(back), (std::vector<std::string>{"default active", std::string(kFirst)}));
    // The default account is stored as the absence of a row, not as the text "default".
    EXPECT_EQ(stored(accounts::kActiveAccountSettingKey), std::nullopt);
    EXPECT_EQ(catalog_reads(), 3);
    EXPECT_TRUE(runs_of("logout").empty()) << "activating signs nothing in or out";
}

TEST_F(ClaudeAccountCommandsTest, TheSharedActivationStopsAtItsFirstFailure) {
    ASSERT_EQ(catalog_reads(), 1);
    auto app = std::static_pointer_cast<platform::shell::AppHandle>(shell);
    // Calls the shared function directly and not through a command, so the error can be examined
    // as a value.
    auto refused = tovalo::testing::run(*rt, agent_settings::activate(app, std::string(kFirst)));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().detail(), "That Claude account no longer exists.");
    EXPECT_EQ(catalog_reads(), 1) << "nothing after a failed step happens";

    add_folder(kFirst);
    // The trigger makes SQLite abort the insert of this one key, so the account passes its check
    // and the step that stores it fails.
    exec("CREATE TRIGGER refuse_active_claude_account BEFORE INSERT ON app_settings "
         "WHEN NEW.key = 'agent.chat.claude_account_id' BEGIN SELECT RAISE(ABORT, 'refused by the test'); END");
    auto unwritten = tovalo::testing::run(*rt, agent_settings::activate(app, std::string(kFirst)));
    ASSERT_FALSE(unwritten);
    // The count is still 1: the model lists are dropped only after the setting has been written.
    EXPECT_EQ(catalog_reads(), 1);
}

TEST_F(ClaudeAccountCommandsTest, AnAccountThatALiveRunUsesStays) {
    const fs::path folder = add_folder(kFirst);
    // The third field names the account. A run listed with it is enough to block the removal; no
    // real Claude process is started.
    auto parts = agents::claude::run::make_active_run({"run-1", "native-1", std::string(kFirst), "opus", "default", nullptr});
    agents::claude::run::RUNS().insert("session-1", parts.run);

    auto refused = ask("claude_remove_account", {{"accountId", kFirst}});
    ASSERT_FALSE(refused.ok);
    EXPECT_EQ(json::parse(refused.json)["code"], "VALIDATION_ERROR");
    EXPECT_EQ(message(refused), "A Claude run is using this account. Stop it or wait for it to finish.");
    EXPECT_TRUE(fs::is_directory(folder));
    // No run of the tool at all, so the check for live runs comes before the status is read and
    // long before a sign-out.
    EXPECT_TRUE(fake->tool_records().empty());
}

TEST_F(ClaudeAccountCommandsTest, RemovingASignedOutAccountDeletesItsFolderWithoutASignOut) {
    const fs::path folder = add_folder(kFirst);
    add_folder(kSecond);
    fake->tool_scenario({{"status", {{"stdout", status_text(false)}}}});
    ASSERT_EQ(catalog_reads(), 1);

    auto removed = ask("claude_remove_account", {{"accountId", kFirst}});
    ASSERT_TRUE(removed.ok) << removed.json;
    EXPECT_EQ(rows(removed), (std::vector<std::string>{"default active", std::string(kSecond)}));
    EXPECT_EQ(folders(), (std::vector<std::string>{std::string(kSecond)}));
    // The list in the answer reads statuses as well, so several runs may be recorded. Only the
    // first one tells what was read before the folder was deleted.
    const auto statuses = homes_of("status");
    ASSERT_FALSE(statuses.empty());
    EXPECT_EQ(statuses.front(), folder.string()) << "the status is read before the removal";
    // The status said signed out, so there is nothing to sign out of and the logout step is left
    // out.
    EXPECT_TRUE(runs_of("logout").empty());
    // Removing an account drops the model lists even when, as here, the default was the active
    // one.
    EXPECT_EQ(catalog_reads(), 2);
}

TEST_F(ClaudeAccountCommandsTest, RemovingTheActiveAccountSignsItOutAndMakesTheDefaultActive) {
    const fs::path folder = add_folder(kFirst);
    // The entry under "homes" overrides the general status for this folder only: the added account
    // is signed in while the default is not.
    fake->tool_scenario({{"status", {{"stdout", status_text(false)}}},
                         {"homes", {{folder.string(), {{"status", {{"stdout", status_text(true, "me@example.com")}}}}}}}});
    auto activated = ask("claude_activate_account", {{"accountId", kFirst}});
    ASSERT_TRUE(activated.ok) << activated.json;

    auto removed = ask("claude_remove_account", {{"accountId", kFirst}});
    ASSERT_TRUE(removed.ok) << removed.json;
    EXPECT_EQ(rows(removed), (std::vector<std::string>{"default active"}));
    // Exactly one sign-out, run with the removed account's own folder, so the default account's
    // sign-in is not touched.
    EXPECT_EQ(homes_of("logout"), (std::vector<std::string>{folder.string()}));
    EXPECT_TRUE(folders().empty());
    // The setting is removed together with the account; the default becomes active by having no
    // row.
    EXPECT_EQ(stored(accounts::kActiveAccountSettingKey), std::nullopt);
}

TEST_F(ClaudeAccountCommandsTest, AFailedSignOutKeepsTheAccount) {
    const fs::path folder = add_folder(kFirst);
    // The tool's logout ends with exit code 1. The account reads as signed in, so the removal
    // cannot skip that step.
    fake->tool_scenario({{"logout", {{"exit", 1}}},
                         {"homes", {{folder.string(), {{"status", {{"stdout", status_text(true, "me@example.com")}}}}}}}});
    auto removed = ask("claude_remove_account", {{"accountId", kFirst}});
    ASSERT_FALSE(removed.ok);
    EXPECT_EQ(message(removed), "Claude could not sign out. Try again.");
    // The folder goes only after a sign-out that worked. Deleting it here would lose the account
    // while it is still signed in.
    EXPECT_TRUE(fs::is_directory(folder));
}

TEST_F(ClaudeAccountCommandsTest, TheDefaultAccountIsRefusedBeforeAnythingChanges) {
    // The default reads as signed in, so a removal that got past the check would run a logout and
    // be noticed below.
    fake->tool_scenario({{"status", {{"stdout", status_text(true, "me@example.com")}}}});
    auto refused = ask("claude_remove_account", {{"accountId", "default"}});
    ASSERT_FALSE(refused.ok);
    EXPECT_EQ(json::parse(refused.json)["code"], "VALIDATION_ERROR");
    EXPECT_EQ(message(refused), "The default Claude account cannot be removed.");
    EXPECT_TRUE(runs_of("status").empty());
    EXPECT_TRUE(runs_of("logout").empty());
}

TEST_F(ClaudeAccountCommandsTest, ANewAccountSignsInAndBecomesActiveWhileTheOtherCommandsAreServed) {
    const fs::path first = add_folder(kFirst);
    // Folder times come from the kernel's coarse clock: a folder made within
    // the same tick would tie with this one and list in directory order.
    std::this_thread::sleep_for(20ms);
    // All accounts share one organisation but have different e-mails, so none counts as a
    // duplicate. The new folder's id is not known beforehand, so its status is the general one,
    // and the two known folders have entries of their own.
    fake->tool_scenario({{"status", {{"stdout", status_text(true, "new@example.com", "org-1")}}},
                         {"login", {{"chunks", json::array({{{"text", "Open " + std::string(kLink) + "\n"}}})},
                                    {"code", "abc#def"}}},
                         {"homes", {{main.string(), {{"status", {{"stdout", status_text(true, "me@example.com", "org-1")}}}}},
                                    {first.string(), {{"status", {{"stdout", status_text(true, "first@example.com", "org-1")}}}}}}}});
    ASSERT_EQ(catalog_reads(), 1);
    // Runs on its own thread, because the command answers only once the sign-in is over, and the
    // calls below have to be served meanwhile.
    auto adding = ask_later("claude_add_account");
    // Once the link is out, the sign-in is surely running and waiting for its code, so the next
    // calls do not depend on timing.
    ASSERT_EQ(published_link(), std::string(kLink));

    // The waiting sign-in is the only one: a second fails at once.
    auto second = ask("claude_auth", {{"action", "login"}, {"accountId", "default"}});
    ASSERT_FALSE(second.ok);
    EXPECT_EQ(message(second), "Claude sign-in is already running.");
    auto listed = ask("claude_accounts");
    ASSERT_TRUE(listed.ok) << listed.json;
    // The three are the default, the first account and the new one, whose folder is made before
    // its sign-in ends.
    EXPECT_EQ(rows(listed).size(), 3u) << "the new folder lists while its sign-in runs";

    // This call answers null at once on its own; the outcome of the sign-in arrives through the
    // pending call.
    auto code = ask("claude_sign_in_code", {{"code", "abc#def"}});
    ASSERT_TRUE(code.ok) << code.json;
    EXPECT_EQ(code.json, "null");
    auto added = answer_of(adding);
    ASSERT_TRUE(added.ok) << added.json;

    const auto names = folders();
    ASSERT_EQ(names.size(), 2u);
    // The new id is not known in advance and the names are sorted, so it may stand on either side
    // of the first one.
    const std::string added_id = names[0] == kFirst ? names[1] : names[0];
    EXPECT_EQ(rows(added), (std::vector<std::string>{"default signed-in", std::string(kFirst) + " signed-in",
                                                     added_id + " active signed-in"}));
    EXPECT_EQ(stored(accounts::kActiveAccountSettingKey), added_id);
    // The login ran once and in the new folder. The refused second sign-in did not get as far as
    // starting the tool.
    EXPECT_EQ(homes_of("login"), (std::vector<std::string>{(accounts_root() / added_id).string()}));
    EXPECT_TRUE(runs_of("logout").empty());
    EXPECT_EQ(catalog_reads(), 2);
}

TEST_F(ClaudeAccountCommandsTest, ANewAccountOfAUserAlreadyHereIsSignedOutAndRemoved) {
    // A duplicate needs an account that is signed in with the same readable e-mail, in the same
    // case, and the same organisation. Two missing organisations count as equal; one missing
    // against one given does not.
    struct Case {
        std::string name;
        std::string added;  // the new account's status
        std::string known;  // the default account's status
        bool duplicate;
    } cases[] = {
        {"same user and organisation", status_text(true, "me@example.com", "org-1"),
         status_text(true, "me@example.com", "org-1"), true},
        {"same user, neither with an organisation", status_text(true, "me@example.com"), status_text(true, "me@example.com"),
         true},
        {"another organisation", status_text(true, "me@example.com", "org-2"), status_text(true, "me@example.com", "org-1"),
         false},
        {"an organisation on one side only", status_text(true, "me@example.com"), status_text(true, "me@example.com", "org-1"),
         false},
        {"the e-mail in another case", status_text(true, "Me@example.com", "org-1"),
         status_text(true, "me@example.com", "org-1"), false},
        {"the known account signed out", status_text(true, "me@example.com", "org-1"),
         status_text(false, "me@example.com", "org-1"), false},
        {"no readable e-mail", status_text(true, std::nullopt, "org-1"), status_text(true, std::nullopt, "org-1"), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case starts from nothing: no added folders, no active account, no cached readings
        // and no recorded runs. With old runs left in the record, the count of one logout would
        // not hold.
        fs::remove_all(accounts_root());
        ASSERT_TRUE(settings->delete_setting(accounts::kActiveAccountSettingKey));
        accounts::snapshot::reset_readings_for_tests();
        fs::remove(fake->folder() / "tool-record.jsonl");
        // The general status is the one the new account gets, since its folder name is unknown
        // here. The default account is told apart by its known folder.
        fake->tool_scenario({{"status", {{"stdout", c.added}}},
                             {"login", {{"chunks", json::array({{{"text", std::string(kLink) + "\n"}}})}, {"code", "a#b"}}},
                             {"homes", {{main.string(), {{"status", {{"stdout", c.known}}}}}}}});
        auto adding = ask_later("claude_add_account");
        ASSERT_TRUE(published_link());
        ASSERT_TRUE(ask("claude_sign_in_code", {{"code", "a#b"}}).ok);
        auto added = answer_of(adding);
        if (c.duplicate) {
            ASSERT_FALSE(added.ok);
            EXPECT_EQ(json::parse(added.json)["code"], "VALIDATION_ERROR");
            EXPECT_EQ(message(added), "That Claude account is already on this computer.");
            EXPECT_TRUE(folders().empty());
            EXPECT_EQ(stored(accounts::kActiveAccountSettingKey), std::nullopt);
            // The new account had already signed in when the match was found, so it is signed out
            // before its folder is deleted.
            const auto logouts = homes_of("logout");
            ASSERT_EQ(logouts.size(), 1u);
            EXPECT_NE(logouts[0], main.string()) << "only the new account is signed out";
        } else {
            ASSERT_TRUE(added.ok) << added.json;
            EXPECT_EQ(folders().size(), 1u);
            EXPECT_TRUE(runs_of("logout").empty());
        }
    }
}

TEST_F(ClaudeAccountCommandsTest, ACanceledSignInLeavesTheListAsItWas) {
    // The login prints its link and then hangs, so it can end only by being canceled.
    fake->tool_scenario({{"status", {{"stdout", status_text(false)}}},
                         {"login", {{"chunks", json::array({{{"text", std::string(kLink) + "\n"}}})}, {"hang", true}}}});
    auto before = ask("claude_accounts");
    ASSERT_TRUE(before.ok) << before.json;
    auto adding = ask_later("claude_add_account");
    ASSERT_TRUE(published_link());

    // Answers with the status of the active account, here the signed-out default. The canceled
    // call gets its own error separately.
    auto canceled = ask("claude_auth", {{"action", "cancel"}});
    ASSERT_TRUE(canceled.ok) << canceled.json;
    EXPECT_EQ(canceled.json, R"({"loggedIn":false,"authMethod":null,"subscriptionType":null,"email":null})");
    auto added = answer_of(adding);
    ASSERT_FALSE(added.ok);
    EXPECT_EQ(json::parse(added.json)["code"], "EXTERNAL_SERVICE_ERROR");
    EXPECT_EQ(message(added), "Claude sign-in was canceled.");
    EXPECT_TRUE(folders().empty());
    auto after = ask("claude_accounts");
    // The whole text is compared, so neither a leftover folder nor a changed field of the default
    // account would pass.
    EXPECT_EQ(after.json, before.json);
}

TEST_F(ClaudeAccountCommandsTest, ANewFolderWhosePreparationFailedIsRemovedAgain) {
    // A regular file stands where a folder is needed, so the configuration folder below it cannot
    // be created and the preparation fails with an I/O error.
    std::ofstream(dir_.path() / "a-file") << "x";
    // Covers the fixture's own value of the variable until the end of this test.
    tovalo::testing::ScopedEnv unusable("CLAUDE_CONFIG_DIR", (dir_.path() / "a-file" / "claude").c_str());
    auto added = ask("claude_add_account");
    ASSERT_FALSE(added.ok);
    EXPECT_EQ(json::parse(added.json)["code"], "IO_ERROR") << added.json;
    EXPECT_TRUE(folders().empty()) << "no signed-out account is left to list";
    // The failure comes before the tool is started, so no link is published and there is no
    // sign-in to cancel.
    EXPECT_TRUE(runs_of("login").empty());
}

TEST_F(ClaudeAccountCommandsTest, ASecondSignInIsRefusedAndTheNewFolderRemoved) {
    fake->tool_scenario({{"status", {{"stdout", status_text(false)}}},
                         {"login", {{"chunks", json::array({{{"text", std::string(kLink) + "\n"}}})}, {"hang", true}}}});
    // The default account takes the only sign-in there can be at a time. It hangs, so it is still
    // running when the new account asks for one.
    auto signing_in = ask_later("claude_auth", {{"action", "login"}});
    ASSERT_TRUE(published_link());
    auto added = ask("claude_add_account");
    ASSERT_FALSE(added.ok);
    EXPECT_EQ(message(added), "Claude sign-in is already running.");
    // The new account's folder is created before its sign-in is refused, so it has to be taken
    // away again.
    EXPECT_TRUE(folders().empty());

    // Ends the first sign-in, whose pending call then returns; this also shows that the refused
    // one did not disturb it.
    ASSERT_TRUE(ask("claude_auth", {{"action", "cancel"}}).ok);
    auto canceled = answer_of(signing_in);
    ASSERT_FALSE(canceled.ok);
    EXPECT_EQ(message(canceled), "Claude sign-in was canceled.");
}

TEST_F(ClaudeAccountCommandsTest, TheLinkAppearsOnceTheToolPrintsItAndTheCodeReachesTheToolTrimmed) {
    // Without a running sign-in the link is null and not an error, so a page can ask for it at
    // will.
    EXPECT_EQ(ask("claude_sign_in_link").json, "null");
    // The output comes in two pieces. After the first, the tool touches "started" and stops until
    // "go-on" exists, which holds the login at a point where it runs but has printed no link.
    fake->tool_scenario(
        {{"status", {{"stdout", status_text(false)}}},
         {"login",
          {{"chunks", json::array({{{"text", "Opening the browser...\n"}, {"touch", "started"}, {"wait_for", "go-on"}},
                                   {{"text", "Open " + std::string(kLink) + "\nPaste code here: "}}})},
           {"code", "a#b"}}}});
    // Reads the account as signed out and fills the model list, so that both are cached and
    // dropping them can be seen at the end.
    auto listed = ask("claude_accounts");
    ASSERT_EQ(rows(listed), (std::vector<std::string>{"default active"}));
    ASSERT_EQ(catalog_reads(), 1);

    auto signing_in = ask_later("claude_auth", {{"action", "login"}, {"accountId", nullptr}});
    ASSERT_TRUE(reached("started"));
    // Output without a link does not count as one; the answer stays null although the tool has
    // already printed a line.
    EXPECT_EQ(ask("claude_sign_in_link").json, "null") << "no link printed yet";
    release("go-on");
    ASSERT_EQ(published_link(), std::string(kLink));
    EXPECT_EQ(ask("claude_sign_in_link").json, json(kLink).dump()) << "the same link on every call";

    // From now on the account reads as signed in.
    fake->tool_scenario({{"status", {{"stdout", status_text(true, "me@example.com")}}}});
    // The blank and the line end around the code must not reach the tool, whose one recorded input
    // is compared below with the bare code.
    auto code = ask("claude_sign_in_code", {{"code", " a#b \n"}});
    ASSERT_TRUE(code.ok) << code.json;
    auto signed_in = answer_of(signing_in);
    ASSERT_TRUE(signed_in.ok) << signed_in.json;
    EXPECT_EQ(signed_in.json, R"({"loggedIn":true,"authMethod":null,"subscriptionType":null,"email":"me@example.com"})");
    EXPECT_EQ(fake->tool_inputs(), (std::vector<json>{"a#b"}));
    // A null account id means the active account, here the default with its main folder.
    EXPECT_EQ(homes_of("login"), (std::vector<std::string>{main.string()}));
    EXPECT_EQ(ask("claude_sign_in_link").json, "null") << "the sign-in has ended";

    // The sign-in dropped the cached reading and the model lists.
    EXPECT_EQ(rows(ask("claude_accounts")), (std::vector<std::string>{"default active signed-in"}));
    // A reading of 2 means that the finished sign-in dropped the model list that was cached before
    // it.
    EXPECT_EQ(catalog_reads(), 2);
}

TEST_F(ClaudeAccountCommandsTest, CodesAreCheckedBeforeAnySignInIsLookedFor) {
    // No sign-in is running, so a code that passes the check ends at "No Claude sign-in is
    // waiting". The check splits at the first "#" and wants text on both sides: "a#b#" gives "a"
    // and "b#" and passes, "#a#b" has nothing in front and does not.
    struct Case {
        std::string code;
        std::string_view code_name;
        std::string_view message;
    } cases[] = {
        {"abc", "VALIDATION_ERROR", "This code is not complete. Copy the full code from the Claude page."},
        {"#abc", "VALIDATION_ERROR", "This code is not complete. Copy the full code from the Claude page."},
        {"abc#", "VALIDATION_ERROR", "This code is not complete. Copy the full code from the Claude page."},
        {" \n\t", "VALIDATION_ERROR", "Paste the code from the Claude page."},
        {"a#b", "EXTERNAL_SERVICE_ERROR", "No Claude sign-in is waiting for a code."},
        {"#a#b", "VALIDATION_ERROR", "This code is not complete. Copy the full code from the Claude page."},
        {"a#b#", "EXTERNAL_SERVICE_ERROR", "No Claude sign-in is waiting for a code."},
    };
    for (const auto& c : cases) {
        auto answer = ask("claude_sign_in_code", {{"code", c.code}});
        ASSERT_FALSE(answer.ok) << c.code;
        EXPECT_EQ(json::parse(answer.json)["code"], c.code_name) << c.code;
        EXPECT_EQ(message(answer), c.message) << c.code;
    }
}

TEST_F(ClaudeAccountCommandsTest, StatusAndCancelReadTheActiveAccountWithoutAnId) {
    const fs::path folder = add_folder(kFirst);
    // Written straight to the settings, so no activation takes part and the commands must find the
    // active account by themselves.
    store(accounts::kActiveAccountSettingKey, kFirst);
    fake->tool_scenario({{"status", {{"stdout", status_text(false)}}},
                         {"homes", {{folder.string(), {{"status", {{"stdout", status_text(true, "added@example.com")}}}}}}}});
    const std::string added_status =
        R"({"loggedIn":true,"authMethod":null,"subscriptionType":null,"email":"added@example.com"})";
    // Three forms with one result: a cancel with nothing to cancel, a status with a null account
    // id, and the action given as an object with a null value. Each answers with the status of the
    // active account.
    for (const json& args : {json{{"action", "cancel"}}, json{{"action", "status"}, {"accountId", nullptr}},
                             json{{"action", {{"status", nullptr}}}}}) {
        auto answer = ask("claude_auth", args);
        ASSERT_TRUE(answer.ok) << args << answer.json;
        EXPECT_EQ(answer.json, added_status) << args;
    }
    // An account id that is given wins over the active account: the default is signed out while
    // the active one is signed in.
    auto named = ask("claude_auth", {{"action", "status"}, {"accountId", "default"}});
    EXPECT_EQ(named.json, R"({"loggedIn":false,"authMethod":null,"subscriptionType":null,"email":null})");
    EXPECT_TRUE(runs_of("login").empty());
}

TEST_F(ClaudeAccountCommandsTest, SigningOutReadsTheAccountAfresh) {
    fake->tool_scenario({{"status", {{"stdout", status_text(true, "me@example.com")}}}});
    // Caches a signed-in reading. If the sign-out did not drop it, the list further down would
    // still show the account as signed in.
    EXPECT_EQ(rows(ask("claude_accounts")), (std::vector<std::string>{"default active signed-in"}));
    ASSERT_EQ(catalog_reads(), 1);
    // The script is changed before the sign-out, so the status read after it already says signed
    // out.
    fake->tool_scenario({{"status", {{"stdout", status_text(false)}}}});
    auto signed_out = ask("claude_auth", {{"action", "logout"}, {"accountId", "default"}});
    ASSERT_TRUE(signed_out.ok) << signed_out.json;
    EXPECT_EQ(signed_out.json, R"({"loggedIn":false,"authMethod":null,"subscriptionType":null,"email":null})");
    EXPECT_EQ(homes_of("logout"), (std::vector<std::string>{main.string()}));
    EXPECT_EQ(rows(ask("claude_accounts")), (std::vector<std::string>{"default active"}));
    // One more reading of the model list than before, caused by the sign-out that worked.
    EXPECT_EQ(catalog_reads(), 2);

    // A failed sign-out leaves the caches as they were.
    fake->tool_scenario({{"status", {{"stdout", status_text(true)}}}, {"logout", {{"exit", 1}}}});
    auto failed = ask("claude_auth", {{"action", "logout"}});
    ASSERT_FALSE(failed.ok);
    EXPECT_EQ(message(failed), "Claude could not sign out. Try again.");
    // The tool would now report signed in, so a list that still says signed out must come from the
    // cache. That is the proof that the failed sign-out did not drop it.
    EXPECT_EQ(rows(ask("claude_accounts")), (std::vector<std::string>{"default active"}));
    EXPECT_EQ(catalog_reads(), 2);
}

TEST_F(ClaudeAccountCommandsTest, AnActionIsOneOfTheFourNamesAsTextOrAsAKeyOfNull) {
    // Names must match in case, and the object form must have exactly one key with null as its
    // value. Two keys, a value of true and a bare array are refused.
    const json refused[] = {"Login", "LOGIN", "", "sign-in", 3, nullptr, json::object(), json::array({"login"}),
                            json{{"login", nullptr}, {"logout", nullptr}}, json{{"login", true}}, json{{"Status", nullptr}}};
    for (const auto& action : refused) {
        auto answer = ask("claude_auth", {{"action", action}});
        ASSERT_FALSE(answer.ok) << action;
        EXPECT_TRUE(message(answer).starts_with("invalid args `action` for command `claude_auth`")) << answer.json;
    }
    // A missing action is refused as well; only the name of the argument is looked for in the
    // message.
    auto missing = ask("claude_auth", json::object());
    ASSERT_FALSE(missing.ok);
    EXPECT_NE(message(missing).find("action"), std::string::npos) << missing.json;
    auto unknown = ask("claude_auth", {{"action", "Login"}});
    EXPECT_NE(message(unknown).find("expected one of `status`, `login`, `cancel`, `logout`"), std::string::npos)
        << unknown.json;
    EXPECT_TRUE(fake->tool_records().empty()) << "nothing ran";

    // These forms go to the reader directly, because sending "login" or "logout" as a command
    // would really start the tool.
    for (const auto& [value, action] : std::vector<std::pair<json, agent_settings::ClaudeAuthAction>>{
             {"status", agent_settings::ClaudeAuthAction::Status},
             {"login", agent_settings::ClaudeAuthAction::Login},
             {json{{"login", nullptr}}, agent_settings::ClaudeAuthAction::Login},
             {"cancel", agent_settings::ClaudeAuthAction::Cancel},
             {json{{"logout", nullptr}}, agent_settings::ClaudeAuthAction::Logout}}) {
        auto read = agent_settings::read_claude_auth_action(value);
        ASSERT_TRUE(read) << value;
        EXPECT_EQ(*read, action) << value;
        // wire_name is checked as the way back: it must give the text itself, or for the object
        // form the name of its single key.
        EXPECT_EQ(agent_settings::wire_name(action), value.is_string() ? value.get<std::string>() : value.begin().key());
    }
}

TEST_F(ClaudeAccountCommandsTest, TheListIsAlsoAJsonValueWithTheSameFields) {
    agents::claude::runtime::accounts::snapshot::ClaudeAccount account;
    account.account_id = "default";
    account.is_default = true;
    account.is_active = true;
    const agent_settings::ClaudeAccounts list{{account}};
    // The text is parsed for the comparison, so the order of the fields plays no part here, only
    // their names and values.
    EXPECT_EQ(agent_settings::to_json_value(list), json::parse(agent_settings::to_json_text(list)));
    // An empty list must stay an array; null in its place would be a different type for the
    // reader.
    EXPECT_EQ(agent_settings::to_json_value(list)["accounts"][0]["usageWindows"], json::array());
}

TEST_F(ClaudeAccountCommandsTest, TheCommandsAnswerOnlyTheMainWindow) {
    shell->add_window("session-1");
    for (const char* command : {"claude_accounts", "claude_add_account", "claude_activate_account", "claude_remove_account",
                                "claude_auth", "claude_sign_in_link", "claude_sign_in_code"}) {
        auto answer = shell->call("session-1", command, platform::shell::IpcJsonBody{"{}"}, {});
        // Two layers again: the call itself was delivered and answered, and the answer is a
        // refusal.
        ASSERT_TRUE(answer) << command;
        EXPECT_FALSE(answer->ok) << command;
    }
    // Nothing ran and no folder was made, although claude_add_account and claude_accounts need no
    // arguments and would have worked from the main window.
    EXPECT_TRUE(fake->tool_records().empty());
    EXPECT_TRUE(folders().empty());
}

} // namespace
} // namespace tovalo::commands::settings
