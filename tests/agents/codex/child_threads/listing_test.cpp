// The Codex agent listing of one session over a real settings database, with
// the session link, the runtimes, the app-server registry and the agent index
// scripted.
#include "agents/codex/child_threads/listing.hpp"

#include "agents/codex/app_server/registry/leases.hpp"
#include "agents/codex/auth/service.hpp"
#include "agents/codex/child_threads/descendants.hpp"
#include "agents/codex/session/mapping.hpp"
#include "db_utils/settings_repository.hpp"
#include "platform/async/runtime.hpp"
#include "support/async_runtime.hpp"
#include "support/db_test.hpp"
#include "support/recording_app_handle.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace tovalo::agents::codex::child_threads {
namespace {

using auth::owned_runtime::AppOwnedCodexRuntime;
using chat::contracts::models::AgentThread;
using platform::async::Task;
using session::mapping::CodexSessionMappingResolution;
using AppPtr = std::shared_ptr<platform::shell::AppHandle>;

// Runs list_agent_threads from start to finish against a real settings database, with scripted
// services for everything else it needs. The fixture registers those services on a recording app
// handle, tests set their answers through public fields, and list() waits for the result. Each
// scripted service records what it was asked, so a test can check which steps ran and in what
// order. A lease count shared by the registry and the agent index shows that the app-server lease
// is held during the index calls and released when the listing returns.
constexpr const char* kProfile = "0f8e5c3a-1b2c-4d5e-8f90-a1b2c3d4e5f6";

// Both ids get the same value, so the storage id recorded by the registry also tells which auth
// call produced the runtime.
AppOwnedCodexRuntime listing_runtime(std::string storage) {
    AppOwnedCodexRuntime runtime;
    // Copied first, because the next line moves the string away.
    runtime.storage_profile_id = storage;
    runtime.execution_profile_id = std::move(storage);
    return runtime;
}

AgentThread listing_thread(std::string id) {
    AgentThread thread;
    thread.thread_id = std::move(id);
    thread.parent_thread_id = "root";
    thread.title = "Worker";
    return thread;
}

// Answers every lookup with the stored result, which may be an error, and keeps the ids it was
// asked for.
class ScriptedMapping final : public session::mapping::CodexSessionMappingService {
public:
    Task<Result<CodexSessionMappingResolution>> resolve_codex_session_mapping(
        std::shared_ptr<db_utils::SettingsRepository>, std::string id) override {
        asked.push_back(id);
        co_return mapping;
    }
    // The listing reads the link as stored; it never validates it for a send.
    Task<Result<CodexSessionMappingResolution>> validate_codex_session_mapping(
        std::shared_ptr<db_utils::SettingsRepository>, CodexSessionMappingResolution) override {
        // Fails the running test directly, even if the caller were to swallow the error returned
        // below.
        ADD_FAILURE() << "the listing validated the link";
        co_return Err(AppError::internal_error("unexpected validation"));
    }
    std::vector<std::string> asked;
    Result<CodexSessionMappingResolution> mapping = CodexSessionMappingResolution{};
};

// Covers both ways to get a runtime, by profile and storage-neutral, and logs them in one list, so
// a test sees which was chosen.
class ScriptedAuth final : public auth::CodexAuthService {
public:
    Task<Result<std::optional<std::string>>> active_codex_auth_profile_id(AppPtr) override {
        co_return std::optional<std::string>{};
    }
    Task<Result<AppOwnedCodexRuntime>> for_profile(AppPtr, ProfileId profile_id) override {
        // Recorded before the failure check, so a resolution that fails is still seen.
        resolved.push_back(profile_id.as_str());
        if (profile_failure) co_return Err(*profile_failure);
        co_return listing_runtime(profile_id.as_str());
    }
    Task<Result<AppOwnedCodexRuntime>> resolve_storage_neutral_agent_chat_codex_runtime(AppPtr) override {
        resolved.push_back("storage-neutral");
        if (neutral_failure) co_return Err(*neutral_failure);
        co_return listing_runtime("neutral");
    }
    std::vector<std::string> resolved;
    // A failure stays in force until the test resets it.
    std::optional<AppError> profile_failure;
    std::optional<AppError> neutral_failure;
};

// The count is atomic so that a lease can be taken or dropped on another thread than the one that
// reads it.
struct LeaseCounts {
    std::atomic<int> held{0};
};

// Ties the count to the lifetime of the lease: it goes up on construction and down on destruction,
// so it drops exactly when the owner lets go.
class CountedListingLease final : public app_server::registry::CodexAppServerLease {
public:
    // The body goes through the member, because the parameter has already been moved from.
    explicit CountedListingLease(std::shared_ptr<LeaseCounts> counts) : counts_(std::move(counts)) { ++counts_->held; }
    ~CountedListingLease() override { --counts_->held; }

private:
    std::shared_ptr<LeaseCounts> counts_;
};

// Hands out servers in which only the lease is filled in. That is enough here, because the
// scripted agents ignore the client they are given.
class ScriptedRegistry final : public app_server::registry::CodexAppServerRegistry {
public:
    Task<Result<app_server::registry::LeasedCodexAppServer>> lease_global_codex_app_server() override {
        co_return Err(AppError::internal_error("not part of this script"));
    }
    Task<Result<app_server::registry::LeasedCodexAppServer>> lease_codex_app_server_for_runtime(
        AppOwnedCodexRuntime runtime) override {
        // A refused request is recorded too. No lease object is made on that path, so the held
        // count does not change.
        leased.push_back(runtime.storage_profile_id);
        if (failure) co_return Err(*failure);
        app_server::registry::LeasedCodexAppServer server;
        server.lease = std::make_unique<CountedListingLease>(counts);
        co_return server;
    }
    // The fixture passes this same object to the scripted agents, which lets them see whether a
    // lease is out while they run.
    std::shared_ptr<LeaseCounts> counts = std::make_shared<LeaseCounts>();
    std::vector<std::string> leased;
    std::optional<AppError> failure;
};

// Plays the three gathering steps in memory. The enumeration yields one child, the append adds one
// linked thread and the metadata step sets a reasoning on both, so the final list shows which
// steps contributed.
class ScriptedAgents final : public DescendantAgents {
public:
    explicit ScriptedAgents(std::shared_ptr<LeaseCounts> counts) : counts_(std::move(counts)) {}
    Task<Result<std::vector<AgentThread>>> enumerate_descendant_agents(Client, std::string root,
                                                                       std::vector<CodexHistorySource> sources) override {
        // The root id is part of the recorded step, so one comparison checks both the order and
        // the thread asked about.
        steps.push_back("enumerate " + root);
        enumerate_sources = sources;
        // Sticky: once a step runs with a count other than 1, the flag stays false for the rest of
        // the test.
        held_while_asked = held_while_asked && counts_->held == 1;
        if (enumerate_failure) co_return Err(*enumerate_failure);
        co_return std::vector<AgentThread>{listing_thread("child-1")};
    }
    Task<Result<std::vector<AgentThread>>> append_linked_agents_missing_from_index(
        Client, std::vector<CodexHistorySource> sources, std::vector<AgentThread> threads) override {
        steps.push_back("append");
        append_sources = sources;
        held_while_asked = held_while_asked && counts_->held == 1;
        if (append_failure) co_return Err(*append_failure);
        // Added to the threads passed in, so a result of child-1 followed by linked-1 proves that
        // the enumeration's output was handed on.
        threads.push_back(listing_thread("linked-1"));
        co_return threads;
    }
    // Returns plain threads and not a Result, so there is no failure to script for this step.
    Task<std::vector<AgentThread>> apply_execution_metadata(Client, std::vector<AgentThread> threads) override {
        steps.push_back("metadata");
        held_while_asked = held_while_asked && counts_->held == 1;
        for (auto& thread : threads) thread.reasoning = "high";
        co_return threads;
    }
    std::vector<std::string> steps;
    std::vector<CodexHistorySource> enumerate_sources;
    std::vector<CodexHistorySource> append_sources;
    bool held_while_asked = true;
    std::optional<AppError> enumerate_failure;
    std::optional<AppError> append_failure;

private:
    std::shared_ptr<LeaseCounts> counts_;
};

class CodexAgentListingTest : public tovalo::testing::DbTest {
protected:
    void SetUp() override {
        DbTest::SetUp();
        // Created after the base SetUp and not in a member initialiser, since it is built on the
        // base fixture's pool_.
        settings = std::make_shared<db_utils::SettingsRepository>(pool_);
        // The listing finds its services through the app handle, so each one is registered under
        // its interface type. One that is not registered is replaced by the real one, as the last
        // test shows.
        app->manage<db_utils::SettingsRepository>(settings);
        app->manage<session::mapping::CodexSessionMappingService>(mapping);
        app->manage<auth::CodexAuthService>(auth);
        app->manage<app_server::registry::CodexAppServerRegistry>(registry);
        app->manage<DescendantAgents>(agents);
        insert_session_row("s1");
        // One id that parses, one that does not and an empty one; the link rows of the tests refer
        // to these.
        for (const char* profile : {kProfile, "not-a-profile-id", ""}) {
            exec("INSERT INTO codex_profiles (profile_id, status) VALUES ($1, 'authenticated')", {profile});
        }
    }
    // Stops the runtime while the services and the app handle still exist, since members are
    // destroyed only after TearDown.
    void TearDown() override { rt->shutdown(); }

    // The base session is s1 in every row, whatever the app session id, so all rows count as links
    // of one session.
    void link(std::string app_session_id, std::string profile, std::string thread, std::optional<std::string> path) {
        exec("INSERT INTO codex_session_links (app_session_id, base_session_id, profile_id, codex_thread_id, "
             "rollout_path, status) VALUES ($1, 's1', $2, $3, $4, 'available')",
             {app_session_id, profile, thread, path});
    }
    // Replaces the whole answer, so it also clears an error that a test put there.
    void map_to(std::optional<std::string> thread, std::optional<std::string> path) {
        CodexSessionMappingResolution resolution;
        resolution.codex_thread_id = std::move(thread);
        resolution.rollout_path = std::move(path);
        mapping->mapping = resolution;
    }
    // Each listing made through here also checks that no lease outlives the call, whether it
    // succeeded or failed.
    Result<AgentThreads> list(std::string id = "s1") {
        auto listed = tovalo::testing::run(*rt, list_agent_threads(app, std::move(id)));
        // EXPECT and not ASSERT, because ASSERT returns without a value and would not compile in a
        // function that returns one.
        EXPECT_EQ(registry->counts->held.load(), 0) << "a lease is still held";
        return listed;
    }
    // A success yields a fixed text, so a comparison with an expected error fails readably and
    // never reads an error that is not there.
    static std::string error_text(const Result<AgentThreads>& r) { return r ? "(listed)" : r.error().to_string(); }

    std::unique_ptr<platform::async::Runtime> rt = tovalo::testing::make_runtime();
    std::shared_ptr<tovalo::testing::RecordingAppHandle> app =
        std::make_shared<tovalo::testing::RecordingAppHandle>(dir_.path());
    std::shared_ptr<db_utils::SettingsRepository> settings;
    std::shared_ptr<ScriptedMapping> mapping = std::make_shared<ScriptedMapping>();
    std::shared_ptr<ScriptedAuth> auth = std::make_shared<ScriptedAuth>();
    std::shared_ptr<ScriptedRegistry> registry = std::make_shared<ScriptedRegistry>();
    // Must be declared after registry: members are initialised in declaration order and this one
    // reads registry->counts.
    std::shared_ptr<ScriptedAgents> agents = std::make_shared<ScriptedAgents>(registry->counts);
};

// A linked thread and an absolute rollout path are both required. Without either, the listing is
// an empty success and not an error.
TEST_F(CodexAgentListingTest, WithoutALinkedThreadOrAnAbsoluteRolloutPathNothingIsListedOrLeased) {
    struct Case {
        const char* name;
        std::optional<std::string> thread;
        std::optional<std::string> path;
    };
    // Each row breaks one requirement and keeps the other. The empty path is present, but it is
    // not absolute.
    const Case cases[] = {
        {"no thread", std::nullopt, "/r/root.jsonl"},
        {"no path", "root", std::nullopt},
        {"relative path", "root", "r/root.jsonl"},
        {"empty path", "root", ""},
    };
    for (const auto& c : cases) {
        map_to(c.thread, c.path);
        auto listed = list();
        ASSERT_TRUE(listed) << c.name << ": " << error_text(listed);
        EXPECT_TRUE(listed->empty()) << c.name;
    }
    // Checked after the loop, so the empty lists cover all the cases: none got as far as resolving
    // a runtime.
    EXPECT_TRUE(auth->resolved.empty());
    EXPECT_TRUE(registry->leased.empty());
    EXPECT_TRUE(agents->steps.empty());
}

// The listing is asked for under s1::skills-agent, whose own link names "other", while the mapping
// answers "root". What follows goes by the mapped thread: it is the root of the enumeration and
// the one left out of the sources.
TEST_F(CodexAgentListingTest, TheThreadsBelowTheLinkedThreadAreGatheredThroughItsOwnersAppServer) {
    map_to("root", "/r/root.jsonl");
    link("s1", kProfile, "root", "/r/root.jsonl");
    link("s1::skills-agent", kProfile, "other", "/r/other.jsonl");
    // The relative path rules this row out, so its thread must be missing from the sources
    // although it is not the linked one.
    link("s1::skills-agent::x", kProfile, "relative", "r/relative.jsonl");

    auto listed = list("s1::skills-agent");
    ASSERT_TRUE(listed) << error_text(listed);
    EXPECT_EQ(mapping->asked, (std::vector<std::string>{"s1::skills-agent"}));
    EXPECT_EQ(auth->resolved, (std::vector<std::string>{kProfile}));
    EXPECT_EQ(registry->leased, (std::vector<std::string>{kProfile}));
    EXPECT_EQ(agents->steps, (std::vector<std::string>{"enumerate root", "append", "metadata"}));
    // The sources are the session's other threads: the linked one is left out.
    const std::vector<db_utils::CodexHistorySource> others{{"other", "/r/other.jsonl"}};
    EXPECT_EQ(agents->enumerate_sources, others);
    EXPECT_EQ(agents->append_sources, others);
    EXPECT_TRUE(agents->held_while_asked);
    ASSERT_EQ(listed->size(), 2u);
    EXPECT_EQ((*listed)[0].thread_id, "child-1");
    EXPECT_EQ((*listed)[1].thread_id, "linked-1");
    // The appended thread has a reasoning as well, so the metadata step covers linked threads and
    // not just enumerated ones.
    EXPECT_EQ((*listed)[1].reasoning, "high");
}

// The links of the mapped thread are gone through in app session id order, and the first with a
// non-empty profile decides. If that id does not parse, the storage-neutral runtime is used and no
// later link is tried.
TEST_F(CodexAgentListingTest, TheRuntimeIsTheFirstLinkedProfileThatParsesElseTheStorageNeutralOne) {
    struct Case {
        const char* name;
        std::vector<std::pair<std::string, std::string>> links;  // (profile, thread) in app session id order
        std::string runtime;
    };
    // In the second case s1-0 holds the malformed id and s1-1 a good one, yet the result is
    // storage-neutral. In the third s1-0 has an empty profile, so s1-1 decides and kProfile is
    // used.
    const std::vector<Case> cases = {
        {"no link of the thread", {{kProfile, "other"}}, "storage-neutral"},
        {"a profile id that does not parse", {{"not-a-profile-id", "root"}, {kProfile, "root"}}, "storage-neutral"},
        {"a link without a profile is passed over", {{"", "root"}, {kProfile, "root"}}, kProfile},
        {"the thread compared byte for byte", {{kProfile, "Root"}, {kProfile, "root "}}, "storage-neutral"},
        {"the owning profile", {{kProfile, "root"}}, kProfile},
    };
    map_to("root", "/r/root.jsonl");
    for (const auto& c : cases) {
        // Links left from the previous case would still take part in the choice.
        exec("DELETE FROM codex_session_links");
        int n = 0;
        // The counter gives the ids s1-0, s1-1 and so on, so the links are read in the order in
        // which the case lists them.
        for (const auto& [profile, thread] : c.links) link("s1-" + std::to_string(n++), profile, thread, "/r/" + thread);
        auth->resolved.clear();
        auto listed = list();
        ASSERT_TRUE(listed) << c.name << ": " << error_text(listed);
        // ASSERT, because the next line reads the first entry. A size of 1 also shows that no
        // second runtime was tried.
        ASSERT_EQ(auth->resolved.size(), 1u) << c.name;
        EXPECT_EQ(auth->resolved[0], c.runtime) << c.name;
    }
}

// Each block sets one failure, expects its text back unchanged and clears it, so that the next
// block gets one step further. The lease check is made inside list().
TEST_F(CodexAgentListingTest, EachStepsFailureFailsTheListingAndReleasesTheLease) {
    map_to("root", "/r/root.jsonl");
    link("s1", kProfile, "root", "/r/root.jsonl");
    const auto failure = AppError::external_service_error("scripted failure");
    const std::string expected = failure.to_string();

    mapping->mapping = Err(AppError::database_error("no link read"));
    EXPECT_EQ(error_text(list()), "Database error: no link read");
    map_to("root", "/r/root.jsonl");

    auth->profile_failure = failure;
    EXPECT_EQ(error_text(list()), expected);
    auth->profile_failure.reset();

    // Without links the listing turns to the storage-neutral runtime, and the remaining blocks use
    // that path too.
    exec("DELETE FROM codex_session_links");
    auth->neutral_failure = failure;
    EXPECT_EQ(error_text(list()), expected);
    auth->neutral_failure.reset();
    // The failures so far all came before the lease; the next block is the first to reach the
    // registry.
    EXPECT_TRUE(registry->leased.empty());

    registry->failure = failure;
    EXPECT_EQ(error_text(list()), expected);
    registry->failure.reset();

    // From here on a lease is really taken, so the zero count in list() shows that the error path
    // gives it back.
    agents->enumerate_failure = failure;
    EXPECT_EQ(error_text(list()), expected);
    agents->enumerate_failure.reset();

    agents->append_failure = failure;
    EXPECT_EQ(error_text(list()), expected);
    agents->append_failure.reset();
    // Steps add up over the last two calls: the first stopped in the enumeration, the second
    // passed it and stopped in the append. The metadata step never ran.
    EXPECT_EQ(agents->steps, (std::vector<std::string>{"enumerate root", "enumerate root", "append"}));

    // A link read that fails: the table is gone.
    exec("DROP TABLE codex_session_links");
    // The scripted mapping does not touch the table, so this error comes from reading the links
    // for the owner and the sources.
    auto unreadable = list();
    ASSERT_FALSE(unreadable);
    EXPECT_EQ(unreadable.error().code(), "DATABASE_ERROR");
}

// Uses a second app handle with fewer services registered, so that the real ones take over where a
// scripted one is absent.
TEST_F(CodexAgentListingTest, WithoutAScriptedMappingTheLinkIsReadAndAMalformedProfileFailsIt) {
    auto bare = std::make_shared<tovalo::testing::RecordingAppHandle>(dir_.path());
    bare->manage<db_utils::SettingsRepository>(settings);
    // The session's own link, read from the database: none, so nothing is listed.
    auto listed = tovalo::testing::run(*rt, list_agent_threads(bare, "s1"));
    ASSERT_TRUE(listed) << listed.error().to_string();
    EXPECT_TRUE(listed->empty());

    // With the mapping answering root again, the listing gets past its early exit and needs a
    // runtime.
    bare->manage<session::mapping::CodexSessionMappingService>(mapping);
    map_to("root", "/r/root.jsonl");
    // Gives all profile rows the same creation time, so the moment of insertion no longer decides
    // which counts as the oldest.
    exec("UPDATE codex_profiles SET created_at = 1");
    listed = tovalo::testing::run(*rt, list_agent_threads(bare, "s1"));
    ASSERT_FALSE(listed);
    // Without a registered profile service the real resolution runs: no active
    // profile, and the oldest usable row holds an id that is not a profile id.
    EXPECT_EQ(listed.error().to_string(), "Validation error: Codex profile id must be a canonical UUID.");
    EXPECT_EQ(registry->counts->held.load(), 0);
}

} // namespace
} // namespace tovalo::agents::codex::child_threads
