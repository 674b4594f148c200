// Routing an approval answer: pending Claude permissions through the fake
// Claude host of their run, everything else through scripted app-servers of
// the registry interface.
#include "agents/dispatch/approvals.hpp"

#include "agents/claude/permissions/pending.hpp"
#include "agents/claude/run/runs.hpp"
#include "agents/claude/runtime/paths.hpp"
#include "agents/claude/runtime/process.hpp"
#include "agents/codex/app_server/registry/leases.hpp"
#include "platform/async/runtime.hpp"
#include "support/async_runtime.hpp"
#include "support/fake_claude_runtime.hpp"
#include "support/recording_app_handle.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <set>

namespace tovalo::agents::dispatch::approvals {
namespace {

using namespace std::chrono_literals;
using chat::approvals::models::ChatApprovalDecision;
using chat::approvals::models::ChatApprovalRequest;
using chat::approvals::models::ChatApprovalRequestId;
using codex::app_server::CodexAppServerApprovalResolution;
using codex::app_server::CodexAppServerClient;
using namespace codex::app_server::registry;
using json = nlohmann::json;

// Number of leases alive right now: CountingLease adds one when built and takes one off when
// destroyed. It is process-wide, so a test that reads 0 after a resolve knows that no lease was
// kept.
std::atomic<int> g_live_leases{0};

// Does nothing as a lease except be counted. Its lifetime is what the tests observe.
class CountingLease final : public CodexAppServerLease {
public:
    CountingLease() { ++g_live_leases; }
    ~CountingLease() override { --g_live_leases; }
};

// Declared ahead because clients and registry refer to each other: a client asks the registry
// about its locks, and the registry creates the clients.
class ResolutionRegistry;

// What one client saw at the moment it was asked to resolve an approval. Tests read the list
// afterwards to check who was asked, in what order, and what was held meanwhile.
struct Contact {
    std::string server;
    // Includes the lease on the asked server itself and those on servers not tried yet, so it
    // falls by one with each failed server.
    int live_leases;
    // True if neither the runtime's start lock nor the servers lock was held during the call.
    bool locks_free;
    CodexAppServerApprovalResolution resolution;
};

// Records every answer it is given, then succeeds or fails as the test has set it up.
class ScriptedClient final : public CodexAppServerClient {
public:
    ScriptedClient(std::string name, ResolutionRegistry& registry, std::vector<Contact>& contacts)
        : name_(std::move(name)), registry_(registry), contacts_(contacts) {}
    // Resolving an approval is expected to go through resolve_approval alone; a stray request gets
    // an error instead of hanging.
    platform::async::Task<Result<json>> request(std::string, json) override {
        co_return Err(AppError::not_implemented("unused"));
    }
    platform::async::Task<Result<void>> resolve_approval(CodexAppServerApprovalResolution resolution) override;

    // Set by a test after add(). While empty, resolving succeeds; once set, each call fails with
    // it, but is still recorded.
    std::optional<AppError> failure;

private:
    std::string name_;
    // A plain reference, since the registry owns its clients through shared pointers and an owning
    // pointer back would form a cycle.
    ResolutionRegistry& registry_;
    std::vector<Contact>& contacts_;
};

// Uses the base's real servers table and start locks, but answers the virtual questions from
// public fields that the tests edit. A server from add() passes every check until a test changes
// one of them.
class ResolutionRegistry final : public CodexAppServerRegistry {
public:
    platform::async::Task<Result<LeasedCodexAppServer>> lease_global_codex_app_server() override {
        co_return Err(AppError::not_implemented("unused"));
    }
    // The order of `live` is handed out unchanged. The resolver asks from the front, so the front
    // stands for the most recent server.
    platform::async::Task<std::vector<LiveCodexAppServer>> live_clients_by_recency() override { co_return live; }
    // Looks at the storage profile id, which is the bare name given to add(), for example "stale".
    platform::async::Task<bool> client_is_current(const LiveCodexAppServer& server) override {
        co_return !not_current.contains(server.runtime.storage_profile_id);
    }
    // Looks at the other half of the runtime pair, "profile-" plus the name, so a test must insert
    // "profile-signing" and not "signing".
    bool has_active_login_for_profile(std::string_view profile) override { return signing_in.contains(std::string(profile)); }
    // Doubles as a probe of the locking. The caller should hold the start lock and the servers
    // lock here, so a try_lock that succeeds proves one was missing.
    std::uint64_t auth_generation(const CodexRuntimePair& runtime) override {
        // Asked under both locks.
        if (start_lock_for_runtime(runtime)->try_lock() || servers().lock.try_lock()) lock_order_broken = true;
        // An unlisted profile has generation 0, the same value add() registers, so it counts as
        // unchanged. A test that sets 3 makes the registered 0 out of date.
        return generations.contains(runtime.storage_profile_id) ? generations.at(runtime.storage_profile_id) : 0;
    }
    // The opposite probe to auth_generation: here both locks must be obtainable, because a client
    // is being awaited and no lock may be held across that.
    bool locks_free(const CodexRuntimePair& runtime) {
        return start_lock_for_runtime(runtime)->try_lock().has_value() && servers().lock.try_lock().has_value();
    }

    // Registers and lists a current app-server, most recent last added.
    std::shared_ptr<ScriptedClient> add(const std::string& name, std::vector<Contact>& contacts) {
        auto client = std::make_shared<ScriptedClient>(name, *this, contacts);
        // The two halves differ on purpose, so a check that used the wrong one would miss the
        // names the tests insert.
        CodexRuntimePair runtime{name, "profile-" + name};
        // Registered with generation 0 and not retiring. The table and the `live` list hold the
        // same client pointer, which is what makes the listed server count as the registered one.
        servers().entries[runtime] = RegisteredCodexAppServer{client, 0, false};
        live.push_back(LiveCodexAppServer{client, runtime});
        // Lets a client find its own runtime from `this` when it probes the locks. The key is only
        // an address and owns nothing.
        runtimes[client.get()] = runtime;
        return client;
    }

    // add() appends, so a test that cares about recency has to reorder this itself.
    std::vector<LiveCodexAppServer> live;
    std::set<std::string> not_current;
    std::set<std::string> signing_in;
    std::map<std::string, std::uint64_t> generations;
    std::map<const CodexAppServerClient*, CodexRuntimePair> runtimes;
    // Sticky: once set by auth_generation it is not cleared, so one check at the end of a test
    // covers every call before it.
    bool lock_order_broken = false;

protected:
    // Never refuses, so a server that is skipped was ruled out by one of the other checks and not
    // by a failed lease.
    Result<std::unique_ptr<CodexAppServerLease>> acquire_lease(const CodexRuntimePair&) override {
        return std::make_unique<CountingLease>();
    }
};

// Defined down here because it needs the complete registry type. The contact is recorded before
// `failure` is looked at, so failed attempts show up in the list too. A client that did not come
// from add() is not in `runtimes`, and at() would throw for it.
platform::async::Task<Result<void>> ScriptedClient::resolve_approval(CodexAppServerApprovalResolution resolution) {
    contacts_.push_back(Contact{name_, g_live_leases.load(), registry_.locks_free(registry_.runtimes.at(this)), resolution});
    if (failure) co_return Err(*failure);
    co_return Result<void>{};
}

// Runs the resolver against a recording app handle that manages the scripted registry, with an
// optional real host process of the fake Claude runtime.
class ResolveApprovalTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The shutdown mark is global to the process. One left set by an earlier test would make
        // every Codex resolve here fail.
        reset_codex_shutdown_mark_for_tests();
        app->manage<CodexAppServerRegistry>(registry);
    }
    void TearDown() override {
        // Pending permissions and runs are process-wide tables as well; entries such as "perm-1"
        // would otherwise leak into the next test.
        claude::permissions::PENDING().clear();
        claude::run::RUNS().clear();
        // Has to happen here, while `rt` still exists to run the shutdown.
        for (auto& host : hosts) (void)await(host->shutdown());
        reset_codex_shutdown_mark_for_tests();
    }

    template <class T>
    T await(platform::async::Task<T> task) {
        // Bounded by the hang guard: a task that never finishes throws and fails the test instead
        // of blocking the whole suite.
        auto r = platform::async::block_on(*rt, std::move(task), tovalo::testing::kHangGuard);
        if (!r) throw std::runtime_error("the task did not finish");
        return std::move(*r);
    }
    Result<void> resolve(ChatApprovalRequestId id, std::string thread, std::string turn, std::string item,
                         ChatApprovalDecision decision) {
        return await(resolve_approval(app, std::move(id), std::move(thread), std::move(turn), std::move(item), decision));
    }

    // A pending Claude permission "perm-1" of thread t, turn u, tool use i,
    // and (unless told otherwise) its live run on the fake host.
    void pend_claude_permission(bool live_run = true) {
        ChatApprovalRequest request;
        request.request_id = ChatApprovalRequestId::text("perm-1");
        request.thread_id = "t";
        request.turn_id = "u";
        request.item_id = "i";
        // ClaudeRefusals tries two decisions that are not in this list, Cancel and
        // AcceptForSession.
        request.available_decisions = {ChatApprovalDecision::Accept, ChatApprovalDecision::Decline};
        claude::permissions::PENDING().insert("perm-1", request);
        // Without a run the permission is merely pending, which is enough for tests that must not
        // reach a host.
        if (!live_run) return;
        // The host answers any "permission" request with an empty result, so an answer passed on
        // to it counts as accepted. Set before the spawn so that the host has the rule from its
        // start.
        fake.host_scenario({{"rules", json::array({json{{"match", {{"method", "permission"}}},
                                                        {"actions", json::array({json{{"answer", {{"result", json::object()}}}}})}}})}});
        auto paths = claude::runtime::paths::ClaudePaths::resolve(*app);
        // A failed ASSERT leaves only this helper. The test body still continues, with the failure
        // recorded.
        ASSERT_TRUE(paths);
        claude::runtime::process::ClaudeHostOptions options;
        options.runtime = rt.get();
        auto spawned = await(claude::runtime::process::ClaudeHost::spawn(
            *paths, claude::runtime::accounts::ClaudeHome::default_home(), options));
        ASSERT_TRUE(spawned) << spawned.error().to_string();
        hosts.push_back(spawned->host);
        // Another run of the same Claude session whose Claude message id is
        // "u": the approval's turn id is a run id, so it must not be taken.
        auto other = claude::run::make_active_run({"other-run", "t", "default", "m", "default", nullptr});
        other.run->message_id.set("u");
        claude::run::RUNS().insert("other", other.run);
        // The run id "u" equals the approval's turn id, while the message id is something else.
        // Neither run is stored under the thread "t", so the table key cannot lead to the right
        // one either.
        auto live = claude::run::make_active_run({"u", "t", "default", "m", "default", spawned->host});
        live.run->message_id.set("message-1");
        claude::run::RUNS().insert("session", live.run);
    }
    // The permission requests the fake host has received, in order. Each record keeps the raw line
    // as text, so it is parsed a second time here.
    std::vector<json> permission_lines() {
        std::vector<json> out;
        for (const auto& r : fake.host_records_of("request", 0)) out.push_back(json::parse(r["line"].get<std::string>()));
        return out;
    }

    // The order of these members matters: the app handle is built from `dir`, and the fake runtime
    // from the directories of both.
    tovalo::testing::TempDir dir;
    std::shared_ptr<tovalo::testing::RecordingAppHandle> app =
        std::make_shared<tovalo::testing::RecordingAppHandle>(dir.path());
    tovalo::testing::FakeClaudeRuntime fake{app->directories().resources, dir.path() / "fake"};
    // Declared before `hosts`, hence destroyed after them; a host is given a raw pointer to this
    // runtime.
    std::unique_ptr<platform::async::Runtime> rt = tovalo::testing::make_runtime();
    std::vector<std::shared_ptr<claude::runtime::process::ClaudeHost>> hosts;
    std::shared_ptr<ResolutionRegistry> registry = std::make_shared<ResolutionRegistry>();
    std::vector<Contact> contacts;
};

TEST_F(ResolveApprovalTest, AClaudePermissionIsAnsweredThroughItsRunsHost) {
    pend_claude_permission();
    // A Codex server that would accept the answer. That `contacts` stays empty below shows the
    // Claude table was consulted first and settled the matter.
    auto first = registry->add("a", contacts);
    ASSERT_TRUE(resolve(ChatApprovalRequestId::text("perm-1"), "t", "u", "i", ChatApprovalDecision::Decline));
    auto lines = permission_lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].at("method"), "permission");
    EXPECT_EQ(lines[0].at("requestId"), "perm-1");
    // Decline becomes allow = false; the Accept further down becomes allow = true.
    EXPECT_EQ(lines[0].at("allow"), false);
    EXPECT_TRUE(lines[0].contains("id"));
    EXPECT_TRUE(contacts.empty());
    // The entry stays until the host reports the permission resolved.
    EXPECT_TRUE(claude::permissions::PENDING().copy("perm-1").has_value());

    // Shutdown refuses Codex work, not a Claude answer.
    mark_codex_app_servers_shutting_down();
    // The same id can be answered again because its entry is still pending, so a second line goes
    // to the host.
    ASSERT_TRUE(resolve(ChatApprovalRequestId::text("perm-1"), "t", "u", "i", ChatApprovalDecision::Accept));
    ASSERT_EQ(permission_lines().size(), 2u);
    EXPECT_EQ(permission_lines()[1].at("allow"), true);
}

TEST_F(ResolveApprovalTest, ClaudeRefusals) {
    pend_claude_permission();
    struct Case {
        std::string thread, turn, item;
        ChatApprovalDecision decision;
        const char* code;
        const char* message;
    };
    // Each case has a single fault: the first two name the right target with an unsupported
    // decision, the last two use a supported decision with a changed target. Ids are compared
    // exactly, so "i " is not "i" and "T" is not "t".
    const Case cases[] = {
        {"t", "u", "i", ChatApprovalDecision::Cancel, "VALIDATION_ERROR", "This Claude permission decision is not supported."},
        {"t", "u", "i", ChatApprovalDecision::AcceptForSession, "VALIDATION_ERROR",
         "This Claude permission decision is not supported."},
        {"t", "u", "i ", ChatApprovalDecision::Accept, "VALIDATION_ERROR", "The Claude permission target changed."},
        {"T", "u", "i", ChatApprovalDecision::Accept, "VALIDATION_ERROR", "The Claude permission target changed."},
    };
    for (const auto& c : cases) {
        auto result = resolve(ChatApprovalRequestId::text("perm-1"), c.thread, c.turn, c.item, c.decision);
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error().code(), c.code);
        EXPECT_EQ(result.error().detail(), c.message);
    }
    // All four were refused before anything was sent to the host.
    EXPECT_TRUE(permission_lines().empty());

    // The run stored as "other" remains, and its message id is "u". Getting CONFLICT shows that a
    // matching message id does not make it the approval's run.
    claude::run::RUNS().erase("session");
    auto ended = resolve(ChatApprovalRequestId::text("perm-1"), "t", "u", "i", ChatApprovalDecision::Accept);
    ASSERT_FALSE(ended);
    EXPECT_EQ(ended.error().code(), "CONFLICT");
    EXPECT_EQ(ended.error().detail(), "The Claude run has ended.");
}

TEST_F(ResolveApprovalTest, IdsThatAreNotClaudePermissionsGoToCodex) {
    pend_claude_permission(false);
    // Collides with the integer id 7 on purpose, in text form.
    claude::permissions::PENDING().insert("7", ChatApprovalRequest{});
    registry->add("a", contacts);
    // An integer id skips the Claude table, even with a text entry "7" there.
    ASSERT_TRUE(resolve(ChatApprovalRequestId::integer(7), " t ", "u", "i", ChatApprovalDecision::Cancel));
    ASSERT_EQ(contacts.size(), 1u);
    EXPECT_EQ(contacts[0].resolution.request_id, ChatApprovalRequestId::integer(7));
    EXPECT_EQ(contacts[0].resolution.thread_id, " t "); // untrimmed
    // Cancel, which a Claude permission refuses, is passed on to Codex as it is.
    EXPECT_EQ(contacts[0].resolution.decision, ChatApprovalDecision::Cancel);

    // A field of only spaces or tabs counts as missing, although " t " above went through with its
    // spaces kept: trimming serves the check, not the value sent.
    for (auto [thread, turn, item] : {std::tuple{"t", "  ", "i"}, std::tuple{"", "u", "i"}, std::tuple{"t", "u", "\t"}}) {
        auto incomplete = resolve(ChatApprovalRequestId::text("x"), thread, turn, item, ChatApprovalDecision::Accept);
        ASSERT_FALSE(incomplete);
        EXPECT_EQ(incomplete.error().code(), "VALIDATION_ERROR");
        EXPECT_EQ(incomplete.error().detail(), "Permission request correlation is incomplete.");
    }
    // Still the one contact from before: incomplete requests are turned away before any server is
    // asked.
    EXPECT_EQ(contacts.size(), 1u);
}

TEST_F(ResolveApprovalTest, TheMoreRecentAppServerIsAskedFirst) {
    auto older = registry->add("older", contacts);
    auto recent = registry->add("recent", contacts);
    // add() appended "older" then "recent"; the resolver starts at the front, so the list is
    // turned round.
    std::reverse(registry->live.begin(), registry->live.end());

    ASSERT_TRUE(resolve(ChatApprovalRequestId::integer(1), "t", "u", "i", ChatApprovalDecision::Accept));
    ASSERT_EQ(contacts.size(), 1u);
    EXPECT_EQ(contacts[0].server, "recent");
    // Two, because both servers are leased before the first is asked: the one for "recent" and the
    // one for "older" still waiting its turn.
    EXPECT_EQ(contacts[0].live_leases, 2);
    EXPECT_TRUE(contacts[0].locks_free);
    EXPECT_EQ(g_live_leases.load(), 0); // the untried lease was released

    contacts.clear();
    // A failure, even a validation error, does not end the search; the next server is asked.
    recent->failure = AppError::validation_error("approval request '1' is no longer pending");
    ASSERT_TRUE(resolve(ChatApprovalRequestId::integer(1), "t", "u", "i", ChatApprovalDecision::Accept));
    ASSERT_EQ(contacts.size(), 2u);
    EXPECT_EQ(contacts[1].server, "older");
    EXPECT_EQ(contacts[1].live_leases, 1); // the first pair's lease is gone

    contacts.clear();
    // Now both fail: "recent" with its validation error, then "older" with this one.
    older->failure = AppError::external_service_error("Codex app-server actor is closed");
    auto all_failed = resolve(ChatApprovalRequestId::integer(1), "t", "u", "i", ChatApprovalDecision::Accept);
    ASSERT_FALSE(all_failed);
    EXPECT_EQ(all_failed.error(), *older->failure); // the last failure
    EXPECT_EQ(contacts.size(), 2u);
    // Covers all three resolves above, since the flag is never reset.
    EXPECT_FALSE(registry->lock_order_broken);
    EXPECT_EQ(g_live_leases.load(), 0);
}

TEST_F(ResolveApprovalTest, ServersThatCannotBeLeasedAreSkipped) {
    // Five servers, each ruled out by a different check, so a check that was dropped would show up
    // as a contact with that name.
    for (const char* name : {"signing", "stale", "retiring", "replaced", "old-auth"}) registry->add(name, contacts);
    registry->signing_in.insert("profile-signing");
    registry->not_current.insert("stale");
    // The entry is still in the table with the right client, but marked as on its way out.
    registry->servers().entries[{"retiring", "profile-retiring"}].retiring = true;
    // The table now holds another client than the one listed as live, so the listed one is no
    // longer the registered server.
    registry->servers().entries[{"replaced", "profile-replaced"}].client = std::make_shared<ScriptedClient>("x", *registry, contacts);
    // The server was registered with generation 0, and 3 means the sign-in has changed since.
    registry->generations["old-auth"] = 3;

    auto none = resolve(ChatApprovalRequestId::text("r"), "t", "u", "i", ChatApprovalDecision::Accept);
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error().code(), "VALIDATION_ERROR");
    // With no server left to ask there is no failure to pass on, so the answer is that the request
    // is gone.
    EXPECT_EQ(none.error().detail(), "The permission request is no longer active.");
    EXPECT_TRUE(contacts.empty());

    // Comes last in the list, behind the five unusable ones, which shows they are skipped and do
    // not end the search.
    registry->add("good", contacts);
    ASSERT_TRUE(resolve(ChatApprovalRequestId::text("r"), "t", "u", "i", ChatApprovalDecision::Accept));
    ASSERT_EQ(contacts.size(), 1u);
    EXPECT_EQ(contacts[0].server, "good");
}

TEST_F(ResolveApprovalTest, ShutdownRefusesCodexWork) {
    // A perfectly usable server, so the refusal below can only come from the shutdown mark.
    registry->add("a", contacts);
    mark_codex_app_servers_shutting_down();
    auto refused = resolve(ChatApprovalRequestId::integer(1), "t", "u", "i", ChatApprovalDecision::Accept);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().code(), "VALIDATION_ERROR");
    EXPECT_EQ(refused.error().detail(), "Codex is unavailable while Tovalo is shutting down.");
    EXPECT_TRUE(contacts.empty());
}

} // namespace
} // namespace tovalo::agents::dispatch::approvals
