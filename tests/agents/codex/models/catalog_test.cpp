// The Codex model catalog: id normalisation, the read through a leased
// app-server and the session's cache key.
#include "agents/codex/models/catalog.hpp"

#include "agents/codex/auth/service.hpp"
#include "db_utils/settings_repository.hpp"
#include "support/async_runtime.hpp"
#include "support/db_test.hpp"
#include "support/recording_app_handle.hpp"
#include "support/scripted_agents.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace tovalo::agents::codex::models::catalog {
namespace {

using runtime::ChatModelOption;
using tovalo::testing::ScriptedAppServerState;

// Gives every option the same effort list, so that a test can tell whether a kept option still has
// its other fields.
ChatModelOption option(std::string model) {
    ChatModelOption o;
    o.model = std::move(model);
    o.supported_reasoning_efforts = {"low"};
    o.default_reasoning_effort = "low";
    return o;
}

std::vector<std::string> ids(const std::vector<ChatModelOption>& options) {
    std::vector<std::string> out;
    for (const auto& o : options) out.push_back(o.model);
    return out;
}

TEST(CodexModelIds, TrimmedNonEmptyAndFirstCaseInsensitiveWins) {
    struct Case {
        std::vector<std::string> in;
        std::vector<std::string> out;
    };
    // The first spelling wins after trimming: " GPT-5 " comes before "gpt-5" and is kept as
    // "GPT-5". Blank ids disappear, and the rest stay in the order of first appearance, so b stays
    // ahead of a.
    for (const auto& c : std::vector<Case>{
             {{"gpt-5", "  GPT-5 ", ""}, {"gpt-5"}},
             {{" GPT-5 ", "gpt-5", "o3", "   "}, {"GPT-5", "o3"}},
             {{"b", "a", "B"}, {"b", "a"}},
             {{}, {}},
         }) {
        std::vector<ChatModelOption> in;
        for (const auto& id : c.in) in.push_back(option(id));
        EXPECT_EQ(ids(normalize_codex_model_ids(in)), c.out);
    }
    // Only the id is rewritten; the option around it keeps its efforts.
    auto kept = normalize_codex_model_ids({option(" x "), option("X")});
    ASSERT_EQ(kept.size(), 1u);
    EXPECT_EQ(kept[0].supported_reasoning_efforts, std::vector<std::string>{"low"});
}

// Leases a scripted client for any runtime, recording the runtimes asked for.
class RuntimeLeasingRegistry final : public app_server::registry::CodexAppServerRegistry {
public:
    explicit RuntimeLeasingRegistry(std::shared_ptr<ScriptedAppServerState> state) : state_(std::move(state)) {}
    // The catalog has to lease for a given runtime. A read that took the global app-server would
    // get this error and fail its test.
    platform::async::Task<Result<app_server::registry::LeasedCodexAppServer>> lease_global_codex_app_server()
        override {
        co_return Err(AppError::internal_error("not used"));
    }
    platform::async::Task<Result<app_server::registry::LeasedCodexAppServer>> lease_codex_app_server_for_runtime(
        auth::owned_runtime::AppOwnedCodexRuntime runtime) override {
        {
            // The pair is recorded before the scripted error is looked at, so a refused lease also
            // appears in leased_pairs. The lock ends with this block, before the client and the
            // lease are built.
            std::lock_guard lock(state_->mutex);
            leased_pairs.push_back(runtime.pair());
            if (state_->lease_error) co_return Err(*state_->lease_error);
        }
        // Client and lease share the scripted state of the test, which is how the requests made
        // and the leases still held can be checked after the read.
        app_server::registry::LeasedCodexAppServer leased;
        leased.client = std::make_shared<tovalo::testing::ScriptedAppServerClient>(state_);
        leased.lease = std::make_unique<tovalo::testing::ScriptedLease>(state_);
        co_return leased;
    }
    // In call order, one entry per lease asked for. A lookup answered by the cache adds nothing,
    // so the length shows how many reads took place.
    std::vector<auth::owned_runtime::CodexRuntimePair> leased_pairs;

private:
    std::shared_ptr<ScriptedAppServerState> state_;
};

class ScriptedActiveProfile final : public auth::CodexAuthService {
public:
    platform::async::Task<Result<auth::owned_runtime::AppOwnedCodexRuntime>> resolve_agent_chat_codex_runtime_for_session(
        std::shared_ptr<platform::shell::AppHandle>, std::optional<std::string> session_id) override {
        sessions.push_back(session_id.value_or("<none>"));
        if (!active) co_return Err(auth::no_active_profile_error());
        auth::owned_runtime::AppOwnedCodexRuntime runtime;
        runtime.storage_profile_id = *active;
        runtime.execution_profile_id = *active;
        co_return runtime;
    }
    std::optional<std::string> active;
    std::vector<std::string> sessions;
};

class CodexModelCatalogTest : public tovalo::testing::DbTest {
protected:
    // The settings repository is created but not registered with the app. One test relies on that
    // to see a lookup without it, and registers it later. The fixture's own cache is installed
    // process-wide, so that no test sees entries of another.
    void SetUp() override {
        DbTest::SetUp();
        settings = std::make_shared<db_utils::SettingsRepository>(pool_);
        app->manage<app_server::registry::CodexAppServerRegistry>(registry);
        app->manage<auth::CodexAuthService>(auth);
        install_codex_model_list_cache(cache);
    }
    void TearDown() override {
        // The installed cache outlives the fixture unless it is taken out here, and the next user
        // of the process-wide cache would then get this test's entries.
        install_codex_model_list_cache(nullptr);
        rt->shutdown();
    }
    template <class T>
    T run(platform::async::Task<T> task) {
        return tovalo::testing::run(*rt, std::move(task));
    }
    // Uses one id for both halves of the runtime, so the pair expected in leased_pairs is the id
    // twice.
    auth::owned_runtime::AppOwnedCodexRuntime runtime_of(std::string id) {
        auth::owned_runtime::AppOwnedCodexRuntime r;
        r.storage_profile_id = id;
        r.execution_profile_id = id;
        return r;
    }

    std::unique_ptr<platform::async::Runtime> rt = tovalo::testing::make_runtime();
    std::shared_ptr<tovalo::testing::RecordingAppHandle> app =
        std::make_shared<tovalo::testing::RecordingAppHandle>(dir_.path());
    std::shared_ptr<ScriptedAppServerState> server = std::make_shared<ScriptedAppServerState>();
    // Built from server, so server must stay declared above it: members are initialised in the
    // order of their declaration.
    std::shared_ptr<RuntimeLeasingRegistry> registry = std::make_shared<RuntimeLeasingRegistry>(server);
    // Uses the real settings key and freshness, so the saved document can be found under the key
    // that the tests read.
    std::shared_ptr<model_catalog::ModelCatalogCache> cache =
        std::make_shared<model_catalog::ModelCatalogCache>(kCodexModelCatalogsSettingKey, kCodexModelCatalogFreshFor);
    std::shared_ptr<db_utils::SettingsRepository> settings;
    std::shared_ptr<ScriptedActiveProfile> auth = std::make_shared<ScriptedActiveProfile>();
};

TEST_F(CodexModelCatalogTest, TheReadListsNormalisesAndReleasesItsLease) {
    // The list mixes good and odd entries: a second gpt-5 that differs in case and blanks, a
    // number in place of the model name, an entry that has only an id, and a bare string. None of
    // them fails the read, and o3 comes out once.
    server->answer = nlohmann::json::parse(R"({"data":[
        {"model":"gpt-5","supportedReasoningEfforts":[{"reasoningEffort":"low"}],"defaultReasoningEffort":"low"},
        {"model":" GPT-5 ","supportedReasoningEfforts":[],"defaultReasoningEffort":"low"},
        {"model":7,"id":"o3","supportedReasoningEfforts":[],"defaultReasoningEffort":"low"},
        {"id":"o3","supportedReasoningEfforts":[{"reasoningEffort":"high"}],"defaultReasoningEffort":"high"},
        "not a model"]})");
    auto listed = run(load_chat_model_catalog(app, runtime_of("s")));
    ASSERT_TRUE(listed) << listed.error().to_string();
    EXPECT_EQ(ids(*listed), (std::vector<std::string>{"gpt-5", "o3"}));
    // The lease must be gone by the time the result is in hand, or each catalog read would keep an
    // app-server leased.
    EXPECT_EQ(server->leases_held.load(), 0);
    {
        // The request list belongs to the shared scripted state and is read under its mutex.
        std::lock_guard lock(server->mutex);
        ASSERT_EQ(server->requests.size(), 1u);
        EXPECT_EQ(server->requests[0].first, "model/list");
        EXPECT_EQ(server->requests[0].second, nlohmann::json::parse(R"({"includeHidden":false})"));
    }
    EXPECT_EQ(registry->leased_pairs, (std::vector<auth::owned_runtime::CodexRuntimePair>{{"s", "s"}}));
}

TEST_F(CodexModelCatalogTest, EmptyAndMalformedListsAreSuccessfulEmptyReads) {
    // The replies cover an empty list, a data field of the wrong type, a missing one, a reply that
    // is no object, and a model whose blank id is dropped. All count as successful reads with no
    // models.
    for (const char* reply : {R"({"data":[]})", R"({"data":{}})", R"({})", R"([])", R"({"data":[{"model":""}]})"}) {
        server->answer = nlohmann::json::parse(reply);
        auto listed = run(load_chat_model_catalog(app, runtime_of("s")));
        ASSERT_TRUE(listed) << reply;
        EXPECT_TRUE(listed->empty()) << reply;
    }
    // An error from the server is different from an odd reply: it reaches the caller unchanged and
    // does not turn into an empty list.
    server->answer = Err(AppError::external_service_error("Codex app-server timed out"));
    auto failed = run(load_chat_model_catalog(app, runtime_of("s")));
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().to_string(), "External service error: Codex app-server timed out");
    // The failing answer is still in place, so getting this text shows that the lease error ends
    // the read before the request is made.
    server->lease_error = AppError::validation_error("no lease");
    EXPECT_EQ(run(load_chat_model_catalog(app, runtime_of("s"))).error().to_string(), "Validation error: no lease");
    // Holds after the successful reads, the failed request and the refused lease alike.
    EXPECT_EQ(server->leases_held.load(), 0);
}

// Goes through the lookup in the order of its needs: an active profile, then the settings
// repository, then a lease. Each step adds one of them, and the lists kept by the fakes show how
// far each call came.
TEST_F(CodexModelCatalogTest, TheSessionsCatalogIsKeyedByItsStorageProfile) {
    runtime::Session session;
    session.id = "s-1";
    auto refused = run(list_models_for_session(app, session));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().to_string(), "Validation error: Select a Codex profile before using Codex.");
    // Without a profile there is no key to save under, so the setting must still be absent.
    EXPECT_EQ(MUST(settings->get_setting(kCodexModelCatalogsSettingKey)), std::nullopt);

    // Without the settings repository nothing is read either.
    auth->active = "p-1";
    server->answer = nlohmann::json::parse(R"({"data":[{"model":"gpt-5","supportedReasoningEfforts":[],"defaultReasoningEffort":"low"}]})");
    // The missing repository is noticed before anything is leased, as the empty list of pairs on
    // the next line shows.
    EXPECT_EQ(run(list_models_for_session(app, session)).error().code(), "DATABASE_ERROR");
    EXPECT_TRUE(registry->leased_pairs.empty());

    app->manage<db_utils::SettingsRepository>(settings);
    auto first = run(list_models_for_session(app, session));
    ASSERT_TRUE(first) << first.error().to_string();
    EXPECT_EQ(ids(*first), (std::vector<std::string>{"gpt-5"}));
    // The second lookup of the same profile, with or without a session, is
    // answered by the cache: one read in all.
    ASSERT_TRUE(run(list_models_for_session(app, std::nullopt)));
    EXPECT_EQ(registry->leased_pairs, (std::vector<auth::owned_runtime::CodexRuntimePair>{{"p-1", "p-1"}}));
    // Four entries for four lookups: the refused one, the one without a repository, the first read
    // and the cached one. The profile is resolved each time, even on a cache hit, because it
    // supplies the cache key.
    EXPECT_EQ(auth->sessions, (std::vector<std::string>{"s-1", "s-1", "s-1", "<none>"}));
    auto saved = MUST(settings->get_setting(kCodexModelCatalogsSettingKey));
    ASSERT_TRUE(saved);
    // The saved text is read back with the parser of the runtime module. Its single entry is named
    // by the storage profile, not by the session, which is why sessions of one profile share a
    // catalog.
    auto document = runtime::read_model_catalog_document(*saved);
    ASSERT_TRUE(document);
    EXPECT_EQ(document->size(), 1u);
    EXPECT_TRUE(document->contains("p-1"));
}

TEST_F(CodexModelCatalogTest, TheProcessWideCacheIsTheCodexOne) {
    // Takes out the cache installed by SetUp, so the calls below reach the default process-wide
    // one and not the fixture's.
    install_codex_model_list_cache(nullptr);
    auto process_wide = codex_model_list_cache();
    EXPECT_EQ(process_wide->settings_key(), "codex_model_catalogs");
    EXPECT_EQ(process_wide->freshness(), std::chrono::seconds(300));
    // Repeated calls must give the same object; a new one each time would never hold an entry from
    // an earlier lookup.
    EXPECT_EQ(codex_model_list_cache(), process_wide);
}

} // namespace
} // namespace tovalo::agents::codex::models::catalog
