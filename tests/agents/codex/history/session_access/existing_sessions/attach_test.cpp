// Attaching an existing Codex thread to a session: the thread read from the
// active profile's fake app-server through the program's registry, checked,
// and bound in the real database with the session's profile route; the
// session's naming scripted, its chat settings reconciled with the fake's
// model list, and the locks the attach takes held by the test.
#include "agents/codex/history/session_access/existing_sessions/attach.hpp"

#include "agents/codex/auth/history_source_registry_lock.hpp"
#include "agents/codex/history/restart_source_locks.hpp"
#include "agents/codex/history/session_access/session_access_fixture.hpp"
#include "chat/chat_settings/chat_settings_authority.hpp"
#include "chat/sessions/conversation_naming.hpp"

#include "utils/dates/formatting.hpp"

#include <fmt/format.h>

#include <mutex>

namespace tovalo::agents::codex::history::session_access::existing_sessions {
namespace {

using namespace testing_support;
using platform::async::Task;
namespace lifecycle = commands::project::sessions::lifecycle;

// Stands in for the session commands' naming and keeps the arguments of each call, so the tests
// can tell which session was named, with what title, and that a refused attach names nothing. The
// mutex guards the list because the attach need not run on the test's own thread.
class ScriptedNaming final : public lifecycle::ConversationSessionNamer {
public:
    Task<Result<void>> name_session_from_conversation(std::shared_ptr<platform::shell::AppHandle>,
                                                      std::string app_session_id,
                                                      std::optional<std::string> title) override {
        std::lock_guard lock(mutex);
        named.emplace_back(std::move(app_session_id), std::move(title));
        if (failure) co_return Err(*failure);
        co_return Result<void>{};
    }
    std::mutex mutex;
    std::vector<std::pair<std::string, std::optional<std::string>>> named;
    std::optional<AppError> failure;
};

// The catalog offers one model, gpt-5 with effort "low". That is the pair session() stores, so
// reconciling the chat settings finds it valid.
json model_list() {
    return rule("model/list", {{{"reply",
                                 {{"data", json::array({{{"model", "gpt-5"},
                                                         {"supportedReasoningEfforts", {{{"reasoningEffort", "low"}}}},
                                                         {"defaultReasoningEffort", "low"}}})}}}}});
}

// Sets up two sessions and a server full of threads, one for each way an attach can go. The attach
// reads the thread, checks it, reconciles the chat settings, stores link and route, and names the
// session last. The helpers look at the traces of these steps one by one.
class CodexAttachExistingSession : public CodexSessionAccessTest {
protected:
    void SetUp() override {
        CodexSessionAccessTest::SetUp();
        rollout_ = CodexLinkWorld::file(home(kProfileA) / "sessions/2026/r.jsonl");
        other_rollout_ = CodexLinkWorld::file(home(kProfileA) / "sessions/2026/o.jsonl");
        // The link lies outside the profile's home but leads to a file inside it, so the stored
        // path shows whether it was resolved.
        std::filesystem::create_symlink(rollout_, dir_.path() / "link.jsonl");
        const auto canonical = std::filesystem::canonical(rollout_).string();
        // t-attach has padding around its path, a blank name and a preview, to test the trimming
        // and the fallback for the title. The threads from t-child on each fail a different check
        // and have nothing else to offer.
        json threads = {
            {"t-attach", {{"cwd", "/p"}, {"name", "  "}, {"preview", " First line\nmore "}, {"path", " " + rollout_ + " "}}},
            {"t-named", {{"cwd", "/p"}, {"name", " Named "}, {"preview", "p"}, {"path", other_rollout_}}},
            {"t-link", {{"cwd", "/p"}, {"path", (dir_.path() / "link.jsonl").string()}}},
            {"t-child", {{"cwd", "/p"}, {"parentThreadId", "root"}, {"path", rollout_}}},
            {"t-elsewhere", {{"cwd", "/q"}, {"path", rollout_}}},
            {"t-relative", {{"cwd", "/p"}, {"path", "sessions/r.jsonl"}}},
            {"t-nopath", {{"cwd", "/p"}}},
            {"t-missing-file", {{"cwd", "/p"}, {"path", (home(kProfileA) / "sessions/gone.jsonl").string()}}},
        };
        // For t-other the server answers with another thread's id. The rule matches that one
        // request, and the other reads are served from the threads table.
        serve(kProfileA,
              json::array({model_list(),
                           {{"method", "thread/read"},
                            {"params", {{"threadId", "t-other"}}},
                            {"actions", {{{"reply", {{"thread", {{"id", "t-someone"}, {"cwd", "/p"}}}}}}}}}}),
              {{"threads", threads}});
        canonical_ = canonical;
        for (const char* s : {"s1", "s2"}) session(s);
        // SetUp runs after the object is fully built, so this virtual call reaches the override of
        // a derived fixture. In a constructor it would not.
        if (names_sessions()) app_->manage<lifecycle::ConversationSessionNamer>(naming_);
    }
    // Whether the session commands' naming is registered (scripted).
    virtual bool names_sessions() const { return true; }

    // A session whose stored pair the fake's catalog offers, not yet reconciled.
    void session(std::string_view id) {
        world_.add_session(id);
        // Clearing the flag makes a later 1 the proof that the attach itself reconciled the
        // settings.
        world_.exec("UPDATE sessions SET chat_model = 'gpt-5', chat_reasoning_effort = 'low', "
                    "chat_settings_reconciled = 0 WHERE id = $1",
                    {id});
    }
    // A failed query or a missing row counts as not reconciled, which lets a test poll this.
    bool reconciled(std::string_view id) {
        auto row = world_.pool()->query_one("SELECT chat_settings_reconciled AS r FROM sessions WHERE id = $1", {id});
        return row && *row->i64("r") == 1;
    }

    // Hands back the task itself, so the lock test can start it and act while it waits. attach()
    // below runs the same task to its end.
    Task<Result<CodexAttachExistingSessionResult>> attach_task(std::string session, std::string thread,
                                                               std::optional<std::string> project = std::string("/p")) {
        return attach_existing_codex_app_server_session_to_app_session(app_, std::move(session), std::move(thread),
                                                                        std::move(project));
    }
    // Also checks that the lease taken for reading the thread is returned, whichever way the
    // attach ends.
    Result<CodexAttachExistingSessionResult> attach(std::string session, std::string thread,
                                                    std::optional<std::string> project = std::string("/p")) {
        auto answer = on_caller(attach_task(std::move(session), std::move(thread), std::move(project)));
        EXPECT_FALSE(leases_held()) << "a lease outlived the attach";
        return answer;
    }
    // Reads the profile stored for a session. The key is built from the id as given, so a test can
    // show that the alias has no route of its own.
    std::optional<std::string> route(std::string_view base) {
        return world_.setting(fmt::format("agent.chat.session.{}.codex_profile_id", base));
    }

    std::string rollout_, other_rollout_, canonical_;
    std::shared_ptr<ScriptedNaming> naming_ = std::make_shared<ScriptedNaming>();
};

// Attaches through an alias to show which parts belong to whom: the link row and the name go to
// the alias, while the chat settings and the profile route go to its base session s1.
TEST_F(CodexAttachExistingSession, TheTrimmedThreadIsBoundWithItsCanonicalFileAndTheBaseSessionsRoute) {
    const std::string alias = "s1::skills-agent";
    // Taken before the attach as a lower bound for the link's creation time.
    const auto before = utils::dates::get_timestamp();
    auto attached = attach(alias, "  t-attach \n");
    ASSERT_TRUE(attached) << error_text(attached);
    EXPECT_EQ(to_json_text(*attached), fmt::format(R"({{"profileId":"{}","nativeSessionId":"t-attach"}})", kProfileA));

    // The padded id reaches the server trimmed, and one read without turns is enough.
    EXPECT_EQ(requests(kProfileA, "thread/read"), (std::vector<json>{{{"threadId", "t-attach"}, {"includeTurns", false}}}));
    EXPECT_EQ(requests(kProfileA, "model/list").size(), 1u);
    EXPECT_TRUE(reconciled("s1"));
    EXPECT_EQ(world_.row(alias), (db_utils::CodexSessionLink{std::string(kProfileA), "t-attach", canonical_, "available"}));
    auto row = world_.pool()->query_one(
        "SELECT base_session_id, created_at, updated_at FROM codex_session_links WHERE app_session_id = $1", {alias});
    ASSERT_TRUE(row);
    EXPECT_EQ(*row->text("base_session_id"), "s1");
    EXPECT_GE(*row->i64("created_at"), before);
    // A new link has equal times.
    EXPECT_EQ(*row->i64("created_at"), *row->i64("updated_at"));
    // The route belongs to the base session, never to the alias.
    EXPECT_EQ(route("s1"), std::string(kProfileA));
    EXPECT_EQ(world_.setting("agent.chat.session.s1::skills-agent.codex_profile_id"), std::nullopt);
    // A blank name gives way to the preview, trimmed.
    ASSERT_EQ(naming_->named.size(), 1u);
    EXPECT_EQ(naming_->named[0], (std::pair<std::string, std::optional<std::string>>{alias, "First line\nmore"}));

    // With both a name and a preview present, the name wins and is trimmed too.
    ASSERT_TRUE(attach("s2", "t-named"));
    EXPECT_EQ(naming_->named.back().second, "Named");
}

// The path stored is the file behind the link, so one file has one spelling in the database
// however the server names it. The thread has neither name nor preview, so the naming is called
// without a title.
TEST_F(CodexAttachExistingSession, ALinkedFileIsStoredAsItsCanonicalTarget) {
    auto attached = attach("s1", "t-link");
    ASSERT_TRUE(attached) << error_text(attached);
    EXPECT_EQ(world_.row("s1")->rollout_path, canonical_);
    EXPECT_EQ(naming_->named[0].second, std::nullopt);
}

// The checks come before any write, so a refused thread leaves no link, no route and no name
// behind. All cases use s1, which also shows that one refusal does not affect the next.
TEST_F(CodexAttachExistingSession, AThreadThatCannotStandAsTheSessionIsRefusedAndNothingIsWritten) {
    struct Case {
        const char* thread;
        std::string expected;
    };
    const std::vector<Case> cases{
        {"  ", "Validation error: Codex session id is required"},
        {"t-other", "External service error: Codex returned thread 't-someone' for requested thread 't-other'"},
        {"t-child",
         "Validation error: Codex session 't-child' is a child agent thread and cannot be attached as a standalone session"},
        {"t-elsewhere", "Validation error: Codex session 't-elsewhere' belongs to a different project"},
        {"t-relative", "External service error: thread/read returned no absolute JSONL path for the selected conversation"},
        {"t-nopath", "External service error: thread/read returned no absolute JSONL path for the selected conversation"},
    };
    for (const auto& c : cases) EXPECT_EQ(error_text(attach("s1", c.thread)), c.expected) << c.thread;
    // A blank id is refused before anything is read; the others before the model list.
    EXPECT_EQ(requests(kProfileA, "thread/read").size(), cases.size() - 1);
    EXPECT_TRUE(requests(kProfileA, "model/list").empty());

    // Kept out of the table because the end of this message comes from the file system. Finding
    // the prefix at position 0 shows that the text starts with it.
    auto missing = attach("s1", "t-missing-file");
    EXPECT_EQ(error_text(missing).rfind("External service error: Could not verify the selected Codex JSONL path: ", 0), 0u)
        << error_text(missing);
    EXPECT_EQ(world_.row("s1"), std::nullopt);
    EXPECT_EQ(route("s1"), std::nullopt);
    EXPECT_TRUE(naming_->named.empty());
}

// The binding holds in both directions: a thread belongs to one session, and a session with an
// available link does not change its thread. Repeating the same pair is allowed.
TEST_F(CodexAttachExistingSession, AThreadBindsOneSessionAndABoundSessionKeepsItsThread) {
    ASSERT_TRUE(attach("s1", "t-attach"));
    // The same thread again refreshes the link.
    auto again = attach("s1", "t-attach");
    ASSERT_TRUE(again) << error_text(again);

    EXPECT_EQ(error_text(attach("s2", "t-attach")),
              "Validation error: Codex session 't-attach' is already attached to another session");
    EXPECT_EQ(world_.row("s2"), std::nullopt);
    EXPECT_EQ(route("s2"), std::nullopt);

    // t-named is still free, so the refusal comes from s1's own link and not from the thread being
    // taken.
    EXPECT_EQ(error_text(attach("s1", "t-named")),
              "Validation error: Refusing to remap app session 's1' from Codex session 't-attach' to 't-named'");
    EXPECT_EQ(world_.row("s1")->codex_thread_id, "t-attach");
    // Two names for two successful attaches, the first and its repeat. The two refusals never
    // reached the naming.
    EXPECT_EQ(naming_->named.size(), 2u);
}

// A link in the state "profile_required" does not bind the session the way an available one does.
// The attach may replace its thread, file and profile instead of refusing to remap.
TEST_F(CodexAttachExistingSession, ALinkWaitingForItsProfileTakesAnotherThread) {
    world_.link("s1", "s1", kNilProfile, "t-old", rollout_, "profile_required");
    auto attached = attach("s1", "t-named");
    ASSERT_TRUE(attached) << error_text(attached);
    EXPECT_EQ(world_.row("s1"),
              (db_utils::CodexSessionLink{std::string(kProfileA), "t-named",
                                          std::filesystem::canonical(other_rollout_).string(), "available"}));
}

// The same world without the naming service, so that an attach gets through its database work and
// then fails at the last step.
class CodexAttachWithoutSessionNaming : public CodexAttachExistingSession {
protected:
    bool names_sessions() const override { return false; }
};

// The naming comes after the write, and its failure does not roll the write back. The caller gets
// an error although the link and the route are in place; attaching the same thread again is
// accepted as a refresh.
TEST_F(CodexAttachWithoutSessionNaming, TheAttachFailsAtTheNamingAfterStoringItsLink) {
    auto attached = attach("s1", "t-attach");
    EXPECT_EQ(error_text(attached), "Internal error: The session naming is not initialized.");
    EXPECT_EQ(world_.row("s1")->codex_thread_id, "t-attach");
    EXPECT_EQ(route("s1"), std::string(kProfileA));
}

// Pins the order of the locks: the chat-settings lock is taken and released first, then the
// registry lock is taken, and the session's boundary while the registry lock is still held. The
// test holds one lock after another and looks at how far the attach has come.
TEST_F(CodexAttachExistingSession, TheLinkWaitsForTheSourceLocksWhichComeAfterTheChatSettingsLockIsReleased) {
    // The history source registry lock held by someone else.
    auto registry = on_caller(auth::lock_codex_history_source_registry());
    // Other waiters may already be parked, so the count is taken before the attach starts and the
    // later check looks for two more.
    const auto parked_before = tovalo::testing::parked_now();
    auto waiting = tovalo::testing::start(*caller_, attach_task("s1", "t-attach"));
    // The chat settings were reconciled under their lock ...
    ASSERT_TRUE(tovalo::testing::eventually([&] { return reconciled("s1"); }));
    // ... which is free while the attach waits for the registry lock.
    auto authority = tovalo::testing::start(*caller_, commands::project::sessions::chat_settings_authority_lock().lock());
    // Getting this lock while the attach is still pending shows that the attach does not keep it
    // while waiting for the registry.
    ASSERT_TRUE(authority.wait()) << "the chat-settings lock is still held";
    authority.take().reset();
    EXPECT_FALSE(waiting.done());
    // The settings are reconciled but no link exists yet, so the link is written under the source
    // locks and not before them.
    EXPECT_EQ(world_.row("s1"), std::nullopt);

    // The session's boundary held too: the registry lock alone lets nothing through.
    auto boundary = on_caller(history::lock_restart_history_source_mutation_for_session("s1"));
    registry.reset();
    // The probe queues for the registry lock behind the attach. If the attach gave that lock up
    // before waiting for the boundary, the probe would get it and there would be one parked
    // waiter, not two.
    auto probe = tovalo::testing::start(*caller_, auth::lock_codex_history_source_registry());
    // Two parked: the attach on the boundary, the probe on the registry lock the attach holds.
    ASSERT_TRUE(tovalo::testing::parked_on_locks(parked_before, 2))
        << "the attach does not hold the registry lock while it waits for the boundary";
    EXPECT_FALSE(probe.done());
    EXPECT_EQ(world_.row("s1"), std::nullopt);
    // Assigning an empty value releases the boundary, which lets the attach write its link and
    // finish.
    boundary = {};
    ASSERT_TRUE(waiting.wait());
    auto attached = waiting.take();
    ASSERT_TRUE(attached) << error_text(attached);
    // The probe gets the registry lock in the end, so the attach has released it.
    ASSERT_TRUE(probe.wait());
    probe.take().reset();
    EXPECT_EQ(world_.row("s1")->codex_thread_id, "t-attach");
}

} // namespace
} // namespace tovalo::agents::codex::history::session_access::existing_sessions
