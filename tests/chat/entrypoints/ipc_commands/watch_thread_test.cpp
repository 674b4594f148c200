// "chat_watch_thread_command" through the program's dispatcher: one claim per
// (window, watch id), with scripted child-thread answers, claims and window
// claim map; windows end through the shell's destroyed event.
#include "chat/entrypoints/ipc_commands/watch_thread.hpp"

#include "agents/codex/turns/watched_threads/claims.hpp"
#include "agents/codex/turns/watched_threads/window_claims.hpp"
#include "agents/dispatch/runs.hpp"
#include "app/program.hpp"
#include "ipc/dispatcher.hpp"
#include "platform/async/runtime.hpp"
#include "support/fake_shell.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

namespace tovalo::chat::entrypoints::ipc_commands {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::json;
using agents::codex::turns::watched_threads::WatchedThreadClaim;
using agents::codex::turns::watched_threads::WatchedThreadKey;
using agents::codex::turns::watched_threads::window_claims::WindowWatchedThreadClaim;
using agents::codex::turns::watched_threads::window_claims::WindowWatchKey;
using platform::async::Task;
using platform::shell::IpcJsonBody;

// Claims alive per "session/thread".
struct LiveClaims {
    std::mutex mutex;
    std::map<std::string, int> live;

    // Looking up a thread that was never claimed inserts a zero entry and returns 0, so tests can
    // check any "session/thread" name without preparing it first.
    int of(const std::string& thread) {
        std::lock_guard lock(mutex);
        return live[thread];
    }
};

// Counts itself in the shared LiveClaims for exactly as long as it exists: the constructor adds
// one and the destructor takes it away. A count of 1 for "s1/t1" therefore means one claim object
// is still owned somewhere. Two claims on the same thread count as 2, because nothing is merged
// here.
class CountedClaim final : public WatchedThreadClaim {
public:
    CountedClaim(std::shared_ptr<LiveClaims> claims, std::string thread)
        : claims_(std::move(claims)), thread_(std::move(thread)) {
        // The parameter has already been moved from at this point, so the lock and the count must
        // go through the member claims_.
        std::lock_guard lock(claims_->mutex);
        ++claims_->live[thread_];
    }
    // Can run while ScriptedWindowClaims holds its own mutex, since remove and drop_window erase
    // entries under that lock. The order is window map first, then LiveClaims, so nothing here may
    // call back into the window map.
    ~CountedClaim() override {
        std::lock_guard lock(claims_->mutex);
        --claims_->live[thread_];
    }

private:
    std::shared_ptr<LiveClaims> claims_;
    std::string thread_;
};

class ScriptedWatchedThreads final : public agents::codex::turns::watched_threads::WatchedThreads {
public:
    // Copies its script under the lock and acts on it afterwards. A failure wins over an empty
    // claim, and an empty claim wins over a counted one. The attempt is recorded before the
    // outcome is decided, so failed acquisitions appear in acquired too.
    Task<Result<std::unique_ptr<WatchedThreadClaim>>> acquire(std::string session, std::string thread) override {
        std::function<void()> during;
        std::optional<AppError> failure;
        bool none = false;
        {
            std::lock_guard lock(mutex);
            acquired.push_back(session + "/" + thread);
            // One-shot: the exchange clears the callback, so only the next acquisition runs it.
            // fail_next and no_claim_next are merely copied and stay in force until a test changes
            // them.
            during = std::exchange(during_next, {});
            failure = fail_next;
            none = no_claim_next;
        }
        // Runs with the mutex released and before any claim exists, which puts the callback's
        // effect in the middle of a command that has started but holds nothing yet.
        if (during) during();
        if (failure) co_return Err(*failure);
        // A null pointer inside a successful result means there is nothing to follow, which is
        // different from the error above.
        if (none) co_return std::unique_ptr<WatchedThreadClaim>{};
        co_return std::unique_ptr<WatchedThreadClaim>(std::make_unique<CountedClaim>(live, session + "/" + thread));
    }
    // This and the three overrides after it give fixed answers whatever the arguments; the tests
    // here steer acquire alone.
    bool timeline_is_registered(std::string_view, std::string_view, std::string_view, std::string_view) override {
        return false;
    }
    bool timeline_is_authorized(std::string_view, std::string_view, std::string_view, std::string_view) override {
        return false;
    }
    std::optional<std::int64_t> active_started_at(std::string_view, std::string_view, std::string_view) override {
        return std::nullopt;
    }
    Result<bool> child_timeline_write_is_authorized(std::string_view, std::string_view, std::string_view,
                                                    std::string_view) override {
        return false;
    }

    std::mutex mutex;
    std::vector<std::string> acquired;
    std::function<void()> during_next;
    std::optional<AppError> fail_next;
    bool no_claim_next = false;
    std::shared_ptr<LiveClaims> live = std::make_shared<LiveClaims>();
};

class ScriptedChildThreads final : public agents::dispatch::runs::SessionChildThreads {
public:
    // Two session names are special: "s-missing" gives an error and "s-claude" answers false. Any
    // other name answers true. The question is recorded first, so a refused session still shows up
    // in asked.
    Task<Result<bool>> session_has_child_threads(std::string session) override {
        std::lock_guard lock(mutex);
        asked.push_back(session);
        if (session == "s-missing") co_return Err(AppError::validation_error("The chat session does not exist."));
        co_return session != "s-claude";
    }
    std::mutex mutex;
    std::vector<std::string> asked;
};

// The window claim map as the follower keeps it, ended by the window's destruction.
class ScriptedWindowClaims final : public agents::codex::turns::watched_threads::window_claims::WindowWatchClaims {
public:
    void register_window_watch_cleanup(std::shared_ptr<platform::shell::Shell> shell, std::string label) override {
        std::lock_guard lock(mutex);
        // A label gets one listener for as long as it stays registered; a repeated call for it
        // returns here.
        if (!registered.insert(label).second) return;
        // Called with the mutex held, while drop_window takes the same non-recursive mutex, so the
        // listener must not fire from inside this registration.
        shell->listen_window_destroyed([this](std::string_view gone) { drop_window(gone); });
    }
    // Turns false again once the window is destroyed, because drop_window erases the label. That
    // makes it a test of whether a claim stored now would still be cleaned up later.
    bool window_watch_cleanup_registered(std::string_view label) override {
        std::lock_guard lock(mutex);
        return registered.contains(std::string(label));
    }
    void insert(WindowWatchKey key, WindowWatchedThreadClaim claim) override {
        // Declared before the lock so that it is destroyed after the unlock: a replaced claim is
        // released outside the mutex. With a new key the slot starts out default-constructed and
        // there is nothing to release.
        WindowWatchedThreadClaim replaced;
        std::lock_guard lock(mutex);
        auto& slot = claims[{key.window_label, key.watch_id}];
        replaced = std::exchange(slot, std::move(claim));
    }
    void remove(const WindowWatchKey& key) override {
        std::lock_guard lock(mutex);
        // Erasing a key that is not in the map does nothing, so releasing an unused watch id is
        // harmless.
        claims.erase({key.window_label, key.watch_id});
    }
    // The thread held under (window, watch id), if any.
    std::optional<WatchedThreadKey> held(const std::string& label, const std::string& watch) {
        std::lock_guard lock(mutex);
        auto found = claims.find({label, watch});
        if (found == claims.end()) return std::nullopt;
        return found->second.thread;
    }

private:
    // Forgets the label and its claims under one lock, so no caller sees one without the other. A
    // second call for the same label finds nothing to erase.
    void drop_window(std::string_view label) {
        std::lock_guard lock(mutex);
        registered.erase(std::string(label));
        // The key is (window label, watch id). Dropping "session-1" removes ("session-1", "w") and
        // leaves ("main", "w").
        std::erase_if(claims, [&](const auto& entry) { return entry.first.first == label; });
    }

    std::mutex mutex;
    std::set<std::string> registered;
    std::map<std::pair<std::string, std::string>, WindowWatchedThreadClaim> claims;
};

class WatchThreadTest : public ::testing::Test {
protected:
    void SetUp() override {
        shell = tovalo::testing::FakeShell::create(dir.path());
        shell->add_window("main");
        shell->add_window("session-1");
        platform::shell::ShellHandlers handlers;
        handlers.on_ipc_call = ipc::Dispatcher::handler(app::build_dispatcher());
        shell->install_handlers(std::move(handlers));
        // The doubles are managed under their interface types while the fixture keeps the concrete
        // pointers, so a test scripts and inspects the same objects the command uses.
        shell->manage<agents::codex::turns::watched_threads::WatchedThreads>(threads);
        shell->manage<agents::dispatch::runs::SessionChildThreads>(children);
        shell->manage<agents::codex::turns::watched_threads::window_claims::WindowWatchClaims>(claims);
    }

    std::pair<bool, Json> watch(const Json& watch_id, const Json& session, const Json& thread,
                                const std::string& window = "main") {
        Json args{{"watchId", watch_id}};
        // A discarded value leaves the key out of the arguments, whereas a JSON null is sent as an
        // explicit null. Both forms are exercised below.
        if (!session.is_discarded()) args["appSessionId"] = session;
        if (!thread.is_discarded()) args["threadId"] = thread;
        auto answer = shell->call(window, "chat_watch_thread_command", IpcJsonBody{args.dump()}, {});
        EXPECT_TRUE(answer) << "no answer";
        // EXPECT_TRUE does not stop the function, so the empty answer must not be dereferenced.
        // The pair returned equals neither done nor a refusal.
        if (!answer) return {false, Json()};
        return {answer->ok, Json::parse(answer->json)};
    }
    static std::pair<bool, Json> refused(const std::string& message) {
        return {false, Json{{"code", "VALIDATION_ERROR"}, {"message", "Validation error: " + message}, {"details", nullptr}}};
    }
    // Empties the list as it reads it, so each check sees only the sessions asked about since the
    // previous call.
    std::vector<std::string> asked() {
        std::lock_guard lock(children->mutex);
        return std::exchange(children->asked, {});
    }

    const Json absent = Json(Json::value_t::discarded);
    const std::pair<bool, Json> done{true, nullptr};
    tovalo::testing::TempDir dir;
    std::shared_ptr<tovalo::testing::FakeShell> shell;
    std::shared_ptr<ScriptedWatchedThreads> threads = std::make_shared<ScriptedWatchedThreads>();
    std::shared_ptr<ScriptedChildThreads> children = std::make_shared<ScriptedChildThreads>();
    std::shared_ptr<ScriptedWindowClaims> claims = std::make_shared<ScriptedWindowClaims>();
};

TEST_F(WatchThreadTest, ClaimsAreKeptPerWindowAndWatchIdAndReplaced) {
    // The padded ids come back trimmed: the session is asked for as "s1" and the claim is stored
    // under "w1".
    EXPECT_EQ(watch(" w1 ", " s1 ", " t1 "), done);
    EXPECT_EQ(asked(), std::vector<std::string>{"s1"});
    EXPECT_EQ(claims->held("main", "w1"), (WatchedThreadKey{"s1", "t1"}));
    EXPECT_EQ(threads->live->of("s1/t1"), 1);

    // The same watch id again replaces the claim.
    EXPECT_EQ(watch("w1", "s1", "t2"), done);
    EXPECT_EQ(claims->held("main", "w1"), (WatchedThreadKey{"s1", "t2"}));
    EXPECT_EQ(threads->live->of("s1/t1"), 0);
    EXPECT_EQ(threads->live->of("s1/t2"), 1);

    // Another watch id or another window holds its own.
    EXPECT_EQ(watch("w2", "s1", "t1"), done);
    EXPECT_EQ(watch("w1", "s1", "t1", "session-1"), done);
    // One claim belongs to ("main", "w2") and the other to ("session-1", "w1").
    EXPECT_EQ(threads->live->of("s1/t1"), 2);

    // Both ids null: only that window's claim under that id goes.
    EXPECT_EQ(watch("w1", nullptr, absent), done);
    EXPECT_EQ(claims->held("main", "w1"), std::nullopt);
    EXPECT_EQ(threads->live->of("s1/t2"), 0);
    EXPECT_EQ(claims->held("main", "w2"), (WatchedThreadKey{"s1", "t1"}));
    EXPECT_EQ(claims->held("session-1", "w1"), (WatchedThreadKey{"s1", "t1"}));
    EXPECT_EQ(watch("never-used", absent, absent), done);
}

TEST_F(WatchThreadTest, RefusalsKeepTheClaim) {
    ASSERT_EQ(watch("w", "s1", "t1"), done);
    // Discards the "s1" recorded by the setup call; otherwise the first case, which expects no
    // question, would fail.
    asked();
    // The asked column shows how far a command got. Id pairing and blank ids are refused before
    // the session is looked up, while a bad watch id is refused only after it.
    struct Case {
        const char* name;
        Json watch_id;
        Json session;
        Json thread;
        std::pair<bool, Json> expected;
        std::vector<std::string> asked;
    };
    const std::vector<Case> cases = {
        {"only the session", "w", "s1", nullptr,
         refused("appSessionId and threadId must both be set or both be null"), {}},
        {"only the thread", "w", absent, "t9", refused("appSessionId and threadId must both be set or both be null"),
         {}},
        {"a blank thread", "w", "s1", "  \t", refused("A watched Codex thread needs a session and thread ID"), {}},
        {"a blank session", "w", "", "t9", refused("A watched Codex thread needs a session and thread ID"), {}},
        {"a blank watch id", " ", "s1", "t9", refused("watchId is required"), {"s1"}},
        {"a watch id over 256 bytes", std::string(257, 'w'), "s1", "t9",
         refused("watchId exceeds the 256-byte limit"), {"s1"}},
        {"a session that cannot be read", "w", "s-missing", "t9", refused("The chat session does not exist."),
         {"s-missing"}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(watch(c.watch_id, c.session, c.thread), c.expected) << c.name;
        EXPECT_EQ(asked(), c.asked) << c.name;
        EXPECT_EQ(claims->held("main", "w"), (WatchedThreadKey{"s1", "t1"})) << c.name;
    }
    // A watch id of exactly 256 bytes is taken.
    EXPECT_EQ(watch(std::string(256, 'w'), "s1", "t3"), done);
    // Finding the claim under the full 256-byte id shows that the id was not shortened.
    EXPECT_EQ(claims->held("main", std::string(256, 'w')), (WatchedThreadKey{"s1", "t3"}));

    // A failed acquisition keeps the previous claim.
    threads->fail_next = AppError::external_service_error("Codex app-server is gone");
    EXPECT_EQ(watch("w", "s1", "t2"),
              std::pair(false, Json{{"code", "EXTERNAL_SERVICE_ERROR"},
                                    {"message", "External service error: Codex app-server is gone"},
                                    {"details", nullptr}}));
    EXPECT_EQ(claims->held("main", "w"), (WatchedThreadKey{"s1", "t1"}));
    EXPECT_EQ(threads->live->of("s1/t1"), 1);
}

TEST_F(WatchThreadTest, NoClaimWhereNoThreadCanBeFollowed) {
    ASSERT_EQ(watch("w", "s1", "t1"), done);
    // A Claude session has no child threads: the claim goes and none is asked for.
    EXPECT_EQ(watch("w", "s-claude", "t1"), done);
    EXPECT_EQ(claims->held("main", "w"), std::nullopt);
    EXPECT_EQ(threads->live->of("s1/t1"), 0);
    // The list is never cleared, so a single entry proves the Claude request did not reach
    // acquire.
    EXPECT_EQ(threads->acquired, std::vector<std::string>{"s1/t1"});

    // Nothing to follow: the claim goes too.
    ASSERT_EQ(watch("w", "s1", "t1"), done);
    // Unlike a failed acquisition, an empty one succeeds and gives up the claim already held on
    // t1.
    threads->no_claim_next = true;
    EXPECT_EQ(watch("w", "s1", "t2"), done);
    EXPECT_EQ(claims->held("main", "w"), std::nullopt);
    EXPECT_EQ(threads->live->of("s1/t1"), 0);
}

TEST_F(WatchThreadTest, AWindowDestroyedDuringTheCommandKeepsNoClaim) {
    ASSERT_EQ(watch("w", "s1", "t1", "session-1"), done);
    ASSERT_EQ(watch("w", "s1", "t1"), done);
    // Armed after both setup calls because the next acquisition uses it up. The window goes while
    // s1/t2 is being acquired, which drops its older claim "w" at once.
    threads->during_next = [this] { shell->fire_window_destroyed("session-1"); };
    EXPECT_EQ(watch("other", "s1", "t2", "session-1"), done);
    EXPECT_EQ(claims->held("session-1", "other"), std::nullopt);
    EXPECT_EQ(claims->held("session-1", "w"), std::nullopt);
    // The acquisition still produced a claim after the window was gone; zero shows it was released
    // rather than left alive.
    EXPECT_EQ(threads->live->of("s1/t2"), 0);
    // The other window keeps its own.
    EXPECT_EQ(claims->held("main", "w"), (WatchedThreadKey{"s1", "t1"}));
    EXPECT_EQ(threads->live->of("s1/t1"), 1);
}

} // namespace
} // namespace tovalo::chat::entrypoints::ipc_commands
