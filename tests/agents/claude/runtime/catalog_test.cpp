// The Claude model catalog: the host's native records turned into model
// options, and the read through a one-shot host of the active account, kept in
// CATALOGS under "claude_model_catalogs" by account and directory.
#include "agents/claude/runtime/catalog.hpp"

#include "db_utils/settings_repository.hpp"
#include "platform/shell/app_handle.hpp"
#include "support/async_runtime.hpp"
#include "support/db_test.hpp"
#include "support/fake_claude_runtime.hpp"
#include "support/recording_app_handle.hpp"
#include "support/scoped_env.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>

namespace tovalo::agents::claude::runtime::catalog {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using tovalo::runtime::ChatModelOption;
using namespace std::chrono_literals;

// Checks parse_models on hand-built native records, comparing whole option lists and exact error
// texts, and then drives the reads end to end. For the reads, a fixture joins a settings database,
// a recording app, a fake packaged runtime and a catalog cache. A test scripts the fake host with
// catalog_rule, runs a read to its end on the fixture's runtime, and counts the catalog requests
// the host recorded. That count tells a list fetched from a host from one served by the cache.
constexpr std::string_view kId = "0f4b5a8e-1c2d-4e3f-8a9b-0c1d2e3f4a5b";

// Builds an expected option. An absent name or description is nullopt rather than an empty string,
// and the comparison tells the two apart. A record without effort levels is expected with the one
// effort "default", which is then also its default effort.
ChatModelOption option(std::string model, std::vector<std::string> efforts, std::string default_effort,
                       bool is_default = false, std::optional<std::string> display_name = std::nullopt,
                       std::optional<std::string> description = std::nullopt) {
    ChatModelOption o;
    o.model = std::move(model);
    o.supported_reasoning_efforts = std::move(efforts);
    o.default_reasoning_effort = std::move(default_effort);
    o.is_default = is_default;
    o.display_name = std::move(display_name);
    o.description = std::move(description);
    return o;
}

// Each case compares the complete list, so the order of the options, their number and their absent
// members are checked too. The id of an option is resolvedModel where the record has one, and
// value otherwise.
TEST(ClaudeParseModels, NativeRecordsBecomeOptions) {
    // This record and the next both resolve to "M", so they must merge into one option. The
    // efforts come from whichever stands first: low and medium in this order, high and max in the
    // other. The name "N" and the description "E" come from the other record in both orders, and
    // the option is marked as the default in both.
    const json default_m = {{"value", "default"},   {"resolvedModel", "M"},
                            {"displayName", "Own"}, {"description", "Own description"},
                            {"supportedEffortLevels", {"low", "medium"}}};
    const json other_m = {{"value", "m-alias"},
                          {"resolvedModel", "M"},
                          {"displayName", "N"},
                          {"description", "E"},
                          {"supportedEffortLevels", {"high", "max"}}};
    // The case text names the rule that the case pins down. With two default entries resolving to
    // x and y, both options stay, but only y is marked as the default. With "a" repeated, a first
    // entry that has a name is kept whole, while one without a name loses even its description to
    // the later entry.
    struct Case {
        const char* what;
        json models;
        Options expected;
    } cases[] = {
        {"an empty catalog", json::array(), {}},
        {"no efforts: the single effort default",
         json::array({{{"value", "a"}}, {{"value", "b"}, {"supportedEffortLevels", json::array()}}}),
         {option("a", {"default"}, "default"), option("b", {"default"}, "default")}},
        {"low and medium: the first", json::array({{{"value", "a"}, {"supportedEffortLevels", {"low", "medium"}}}}),
         {option("a", {"low", "medium"}, "low")}},
        {"high among them: high", json::array({{{"value", "a"}, {"supportedEffortLevels", {"low", "high", "max"}}}}),
         {option("a", {"low", "high", "max"}, "high")}},
        {"HIGH is not high", json::array({{{"value", "a"}, {"supportedEffortLevels", {"low", "HIGH"}}}}),
         {option("a", {"low", "HIGH"}, "low")}},
        {"the default entry first: the other names it, the default's efforts stay",
         json::array({default_m, other_m}),
         {option("M", {"low", "medium"}, "low", true, "N", "E")}},
        {"the default entry second: it only marks the default", json::array({other_m, default_m}),
         {option("M", {"high", "max"}, "high", true, "N", "E")}},
        {"a default entry of its own: model default, no name, no description",
         json::array({{{"value", "default"}, {"displayName", "Default (recommended)"}, {"description", "d"}}}),
         {option("default", {"default"}, "default", true)}},
        {"Default with a capital D is not a default entry",
         json::array({{{"value", "Default"}, {"displayName", "D"}}}),
         {option("Default", {"default"}, "default", false, "D")}},
        {"of two default entries the later wins",
         json::array({{{"value", "default"}, {"resolvedModel", "x"}}, {{"value", "default"}, {"resolvedModel", "y"}}}),
         {option("x", {"default"}, "default"), option("y", {"default"}, "default", true)}},
        {"a repeated id without a name takes the later entry's name and description, absent ones too",
         json::array({{{"value", "a"}, {"description", "first"}}, {{"value", "a"}}}),
         {option("a", {"default"}, "default")}},
        {"a repeated id with a name keeps the first entry",
         json::array({{{"value", "a"}, {"displayName", "A"}, {"description", "first"}},
                      {{"value", "a"}, {"displayName", "B"}, {"description", "second"}}}),
         {option("a", {"default"}, "default", false, "A", "first")}},
        {"null members are absent and other keys are ignored",
         json::array({{{"value", "a"}, {"resolvedModel", nullptr}, {"displayName", nullptr}, {"extra", 1}}}),
         {option("a", {"default"}, "default")}},
    };
    for (const auto& c : cases) {
        auto parsed = parse_models(c.models);
        // Stops the test here on a failure, because the next line dereferences the result.
        ASSERT_TRUE(parsed) << c.what << ": " << parsed.error().to_string();
        EXPECT_EQ(*parsed, c.expected) << c.what;
    }
}

// One bad entry costs the whole list: in the first case the valid "a" before it is not returned
// either. Null is also judged member by member. It counts as absent for resolvedModel and
// displayName in the test above, but is an error for value, for supportedEffortLevels and for the
// catalog itself.
TEST(ClaudeParseModels, AnyInvalidEntryFailsTheWholeCatalog) {
    struct Case {
        json models;
        const char* message;
    } cases[] = {
        {json::array({{{"value", "a"}}, {{"displayName", "no value"}}}), "JSON error: missing field `value`"},
        {json::array({{{"value", nullptr}}}), "JSON error: invalid type: null, expected a string"},
        {json::array({{{"value", 3}}}), "JSON error: invalid type: integer `3`, expected a string"},
        {json::array({{{"value", "a"}, {"supportedEffortLevels", nullptr}}}),
         "JSON error: invalid type: null, expected a sequence"},
        {json::array({{{"value", "a"}, {"supportedEffortLevels", {"low", 1}}}}),
         "JSON error: invalid type: integer `1`, expected a string"},
        {json::array({{{"value", "a"}, {"description", 1}}}), "JSON error: invalid type: integer `1`, expected a string"},
        {json::array({"a"}), "JSON error: invalid type: string \"a\", expected struct NativeModel"},
        {nullptr, "JSON error: invalid type: null, expected a sequence"},
        {json::object(), "JSON error: invalid type: map, expected a sequence"},
    };
    for (const auto& c : cases) {
        auto parsed = parse_models(c.models);
        ASSERT_FALSE(parsed) << c.models.dump();
        EXPECT_EQ(parsed.error().code(), "JSON_ERROR") << c.models.dump();
        EXPECT_EQ(parsed.error().to_string(), c.message) << c.models.dump();
    }
}

// Gives the reads what they look up through the app: the settings repository, the packaged
// runtime's files and the local data folder that holds added accounts. Members are built in the
// order of their declaration, and several of them use earlier ones, so that order has to stay.
class ClaudeCatalogTest : public tovalo::testing::DbTest {
protected:
    // The base class goes first, since the repository is built on its pool_. The app gets the same
    // repository object that the tests write through, so an active account set by a test is the
    // one the next read finds.
    void SetUp() override {
        DbTest::SetUp();
        settings = std::make_shared<db_utils::SettingsRepository>(pool_);
        app->manage<db_utils::SettingsRepository>(settings);
        fs::create_directories(main);
        // Puts this fixture's own cache in the process-wide place, so a list kept by one test
        // cannot answer a read in another.
        install_catalogs(cache);
    }
    void TearDown() override {
        // The process-wide place outlives the fixture, so this cache is taken out before the
        // runtime shuts down.
        install_catalogs(nullptr);
        rt->shutdown();
    }
    template <class T>
    T run(platform::async::Task<T> task) {
        return tovalo::testing::run(*rt, std::move(task));
    }
    // The folder must exist before a host is started for the account, as preparing an added
    // account fails without it. The returned path is also the CLAUDE_CONFIG_DIR that the account's
    // host runs with, which is what a rule can be tied to.
    fs::path add_account() {
        const fs::path folder = app->directories().local_data / "claude" / "accounts" / std::string(kId);
        fs::create_directories(folder);
        return folder;
    }
    // Scripts one answer to the "catalog" method. With config_dir the rule holds only for a host
    // started with that CLAUDE_CONFIG_DIR; without it the rule fits the host of any account.
    static json catalog_rule(json result, std::optional<std::string> config_dir = std::nullopt) {
        json rule = {{"match", {{"method", "catalog"}}}, {"actions", {{{"answer", {{"result", std::move(result)}}}}}}};
        if (config_dir) rule["env"] = {{"CLAUDE_CONFIG_DIR", *config_dir}};
        return rule;
    }
    std::vector<json> catalog_requests() const {
        std::vector<json> found;
        for (const auto& record : fake.host_records()) {
            if (record.value("kind", "") != "request") continue;
            // Parsing is told not to throw: a line that is not JSON becomes a discarded value,
            // fails is_object and is skipped. Requests with another method, such as the "close" at
            // the end of a host's life, are left out of the count as well.
            auto line = json::parse(record.value("line", ""), nullptr, false);
            if (line.is_object() && line.value("method", "") == "catalog") found.push_back(std::move(line));
        }
        return found;
    }

    std::unique_ptr<platform::async::Runtime> rt = tovalo::testing::make_runtime();
    std::shared_ptr<tovalo::testing::RecordingAppHandle> app =
        std::make_shared<tovalo::testing::RecordingAppHandle>(dir_.path());
    // Works on the folder in which the app looks for its resources, so the reads find the fake
    // through the ordinary packaged paths.
    tovalo::testing::FakeClaudeRuntime fake{app->directories().resources, dir_.path() / "fake"};
    fs::path main = dir_.path() / "main-claude";
    // Points the default account at a folder of this test, so a run does not depend on the Claude
    // folder of whoever starts it. It reads main, which therefore has to be declared first.
    tovalo::testing::ScopedEnv config{"CLAUDE_CONFIG_DIR", main.c_str()};
    std::shared_ptr<db_utils::SettingsRepository> settings;
    // Built with the production key and freshness, so the settings row checked below is the one
    // the program itself uses.
    std::shared_ptr<model_catalog::ModelCatalogCache> cache =
        std::make_shared<model_catalog::ModelCatalogCache>(kClaudeModelCatalogsSettingKey, kClaudeModelCatalogFreshFor);
};

TEST_F(ClaudeCatalogTest, AReadAsksAOneShotHostForTheDirectorysCatalog) {
    fake.host_scenario({{"rules", json::array({catalog_rule(
                                      {{"models", json::array({{{"value", "opus"}, {"displayName", "Opus"}}})}})})}});
    auto listed = run(read(app, accounts::ClaudeHome::default_home(), "/work/project"));
    ASSERT_TRUE(listed) << listed.error().to_string();
    EXPECT_EQ(*listed, (Options{option("opus", {"default"}, "default", false, "Opus")}));
    auto requests = catalog_requests();
    ASSERT_EQ(requests.size(), 1u);
    // The id is new for each request, so it is removed before the comparison. What remains must be
    // exactly the method and the directory.
    requests[0].erase("id");
    EXPECT_EQ(requests[0], (json{{"method", "catalog"}, {"cwd", "/work/project"}}));
}

// Only an object with a "models" member reaches the parser, even when that member is null, and
// then the parser's own error comes back. An empty object, an array, the bare string "models" and
// null all end in the same refusal.
TEST_F(ClaudeCatalogTest, AnAnswerWithoutACatalogIsRefused) {
    struct Case {
        json result;
        const char* message;
    } cases[] = {
        {{{"models", nullptr}}, "JSON error: invalid type: null, expected a sequence"},
        {json::object(), "Invalid response: Claude returned no model catalog."},
        {json::array({{{"models", json::array()}}}), "Invalid response: Claude returned no model catalog."},
        {"models", "Invalid response: Claude returned no model catalog."},
        {nullptr, "Invalid response: Claude returned no model catalog."},
    };
    for (const auto& c : cases) {
        // Each read starts a host of its own, so the scenario written here is the one that the
        // next read meets.
        fake.host_scenario({{"rules", json::array({catalog_rule(c.result)})}});
        auto listed = run(read(app, accounts::ClaudeHome::default_home(), "/p"));
        ASSERT_FALSE(listed) << c.result.dump();
        EXPECT_EQ(listed.error().to_string(), c.message) << c.result.dump();
    }
}

// A cache key is the account, a line break and the directory. The same "/p" therefore gives
// "default\n/p" for the main account and the added account's id followed by "\n/p" for the other.
TEST_F(ClaudeCatalogTest, EachAccountKeepsItsOwnListOfADirectory) {
    const fs::path added = add_account();
    const json added_catalog = {{"models", json::array({json{{"value", "added-model"}}})}};
    const json main_catalog = {{"models", json::array({json{{"value", "main-model"}}})}};
    // The second rule would also fit the added account's host, so the rule tied to the added
    // folder stands before it.
    fake.host_scenario(
        {{"rules", json::array({catalog_rule(added_catalog, added.string()), catalog_rule(main_catalog)})}});

    // No active account is stored yet, which means the default one.
    auto main_read = run(catalog_read(app, "/p"));
    ASSERT_TRUE(main_read) << main_read.error().to_string();
    EXPECT_EQ(main_read->first, "default\n/p");
    EXPECT_EQ(run(models(app, "/p")), (Options{option("main-model", {"default"}, "default")}));

    // The account changes in the settings alone. The calls below use the same app, so they must
    // look the active account up again.
    ASSERT_TRUE(settings->set_setting(accounts::kActiveAccountSettingKey, kId));
    auto added_read = run(catalog_read(app, "/p"));
    ASSERT_TRUE(added_read) << added_read.error().to_string();
    EXPECT_EQ(added_read->first, std::string(kId) + "\n/p");
    EXPECT_EQ(run(fresh_models(app, "/p")), (Options{option("added-model", {"default"}, "default")}));
    // Four calls have been made, but only two requests reached a host, one for each account.
    EXPECT_EQ(catalog_requests().size(), 2u);

    // Both lists are saved under the Claude row, each under its own key.
    auto row = MUST(settings->get_setting("claude_model_catalogs"));
    ASSERT_TRUE(row);
    auto saved = MUST(tovalo::runtime::read_model_catalog_document(*row));
    EXPECT_EQ(saved.size(), 2u);
    EXPECT_TRUE(saved.contains("default\n/p"));
    EXPECT_TRUE(saved.contains(std::string(kId) + "\n/p"));
    // Answered from the cache: no further host.
    EXPECT_EQ(run(models(app, "/p")), (Options{option("added-model", {"default"}, "default")}));
    EXPECT_EQ(catalog_requests().size(), 2u);
}

// The second app has no settings repository, so looking up the active account fails. The code
// proves that the read stopped there: a runtime that is not packaged would give a configuration
// error instead.
TEST_F(ClaudeCatalogTest, TheActiveAccountsErrorStopsTheReadBeforeAnyHost) {
    auto bare = std::make_shared<tovalo::testing::RecordingAppHandle>(dir_.path() / "bare");
    auto listed = run(models(bare, "/p"));
    ASSERT_FALSE(listed);
    EXPECT_EQ(listed.error().code(), "DATABASE_ERROR");
    EXPECT_TRUE(catalog_requests().empty());
}

// Runs without the fixture, so no test cache is installed and catalogs() has to supply its own,
// with a freshness of ten minutes. The last check compares pointers: a second call must return the
// same object, or callers would not share their lists.
TEST(ClaudeCatalogs, TheProcessWideInstance) {
    auto catalogs_now = catalogs();
    EXPECT_EQ(catalogs_now->settings_key(), "claude_model_catalogs");
    EXPECT_EQ(catalogs_now->freshness(), std::chrono::seconds(600));
    EXPECT_EQ(catalogs(), catalogs_now);
}

} // namespace
} // namespace tovalo::agents::claude::runtime::catalog
