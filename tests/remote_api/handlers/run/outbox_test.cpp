// A session's outbox as a phone steers it, through the remote entry: the real
// outbox storage and submission on the test's database, the drains' lanes of
// the sessions held busy so that the drains a method starts are recorded and
// change nothing, and the drain's, the ledger's and the chat settings'
// neighbours scripted as the outbox's own tests script them. Stop and send
// now stops a run of the real run registry through the real cancellation,
// with the agent's side (its turn, the app-server's take-back, the stop)
// scripted as the outbox's stop-and-send-now tests script it.
#include "agents/dispatch/cancel/cancel_run.hpp"
#include "chat/operation_ledger/repository.hpp"
#include "chat/outbox/entry_fixtures.hpp"
#include "chat/outbox/service/commands/drains.hpp"
#include "chat/outbox/service/commands/submit/submit_fixture.hpp"
#include "chat/outbox/storage/drain_state.hpp"
#include "chat/outbox/storage/outbox_storage_fixture.hpp"
#include "chat/outbox/storage/persistence.hpp"
#include "chat/outbox/stop_and_send_now/scripted_handoff.hpp"
#include "chat/runs/registry/active_runs.hpp"
#include "commands/media/images/pasted_files.hpp"
#include "run_fixture.hpp"
#include "support/async_runtime.hpp"
#include "support/scoped_env.hpp"
#include "support/scripted_replay_peers.hpp"

#include <fstream>

namespace tovalo::remote_api::handlers::run::testing {
namespace {

namespace outbox = chat::outbox;
using outbox::model::records::WorkspaceChatOutboxEntry;
using outbox::service::commands::DrainSpawn;
using Kind = outbox::service::commands::DrainSpawnKind;
namespace fs = std::filesystem;

// Gives the tests an app with real outbox storage and records which drains a method asks for. What
// a test sees in spawns_ is the request for a drain; the drain itself finds its lane taken.
class OutboxMethodsTest : public RunNamespaceTest {
protected:
    void SetUp() override {
        RunNamespaceTest::SetUp();
        if (HasFatalFailure()) return;
        app_->manage<outbox::service::drain::OutboxDrainServices>(services_);
        app_->manage<chat::entrypoints::send::OutboxStartInterrupter>(interrupter_);
        app_->manage<chat::session_messages::stored::queue::SessionMessageQueueFollower>(follower_);
        app_->manage<outbox::testing::reconciliation::SessionChatSettingsReconciler>(reconciler_);
        // Two sessions with two lanes each: all four are taken before a test calls its first
        // method, so no drain of s1_ or s2_ can get in between a method's answer and the checks on
        // it.
        for (const auto& session : {s1_, s2_}) {
            for (auto lane : {outbox::storage::drain_state::kNormalLane, outbox::storage::drain_state::kSteerLane}) {
                // The guard is what keeps the lane taken. It lives in lanes_ until TearDown clears
                // the vector.
                lanes_.push_back(outbox::storage::drain_state::try_start_lane(session, lane));
            }
        }
        // Set up last, so the record starts with the test's own calls. A drain may be asked for on
        // another thread than the test's, hence the lock.
        observer_.emplace([this](const DrainSpawn& spawn) {
            std::lock_guard lock(spawns_mutex_);
            spawns_.push_back(spawn);
        });
    }
    void TearDown() override {
        // The observer holds a pointer to this fixture. It goes first, before freeing the lanes
        // lets further drains start.
        observer_.reset();
        lanes_.clear();
        // Drains woken meanwhile run once the lanes are free: they must end
        // before the database goes.
        int quiet = 0;
        // A drain that was woken but has not yet taken its lane looks like no drain at all, so one
        // quiet look is not enough. The poll must find both sessions idle 51 times in a row; if
        // one is draining at the 30th look, that look sets the count back and the row starts
        // again.
        EXPECT_TRUE(tovalo::testing::eventually(
            [&] {
                for (const auto& s : {s1_, s2_})
                    if (outbox::storage::drain_state::is_session_draining(s)) quiet = 0;
                return ++quiet > 50;
            },
            5s));
        // Last of all, because the database must outlive the drains waited for above.
        RunNamespaceTest::TearDown();
    }

    // The shared entry comes with a session of its own; it is replaced so that the entry agrees
    // with the row it is stored in.
    WorkspaceChatOutboxEntry queued(std::string queue_id, const std::string& session) {
        auto e = outbox::testing::queued_entry(std::move(queue_id));
        e.session_id = session;
        return e;
    }
    // An entry on its way out that run-1, thread-1 and turn-1 have accepted. The stop-and-send-now
    // tests send these three ids, or deliberately another, as the expected ones.
    WorkspaceChatOutboxEntry sending(std::string queue_id, const std::string& session) {
        auto e = outbox::testing::sending_entry(std::move(queue_id));
        e.session_id = session;
        e.accepted = outbox::model::records::WorkspaceChatOutboxAcceptance{"run-1", "thread-1", "turn-1", 1};
        return e;
    }
    // Writes the row directly, past the submission and past any load, so the entries keep the
    // states the test gave them. It inserts and never updates; the tests here call it once, for a
    // session with nothing stored.
    void store(const std::string& session, std::vector<WorkspaceChatOutboxEntry> entries) {
        auto text = outbox::storage::persistence::serialized_entries_for_persistence(entries, std::nullopt, session);
        ASSERT_TRUE(text) << text.error().to_string();
        exec("INSERT INTO workspace_chat_outbox (session_id, entries_json, updated_at) VALUES ($1, $2, 1)",
             {session, *text});
    }
    // at() throws when the answer has no entries, so a refusal fails the test right here and is
    // not mistaken for an empty outbox.
    static std::vector<std::string> queue_ids(const json& answer) {
        std::vector<std::string> ids;
        for (const auto& e : answer.at("entries")) ids.push_back(e.at("queueId"));
        return ids;
    }
    // Hands over the record and empties it in one step under the lock, so each check sees just the
    // drains asked for since the one before.
    std::vector<DrainSpawn> take_spawns() {
        std::lock_guard lock(spawns_mutex_);
        return std::exchange(spawns_, {});
    }
    // A complete request, so a refusal can only come from the session or the attachments passed
    // in. The operation id follows from the queue id: "q-1" is sent as "op-q-1".
    json submission(const std::string& queue_id, const std::string& session, json attachments = json::array()) {
        return {{"queueId", queue_id},         {"operationId", "op-" + queue_id},
                {"sessionId", session},        {"userText", "Hello"},
                {"promptText", "Hello"},       {"attachments", std::move(attachments)},
                {"createdAt", 1700000000000},  {"updatedAt", 1700000000000},
                {"intent", "automatic"},       {"sendMode", "queue"}};
    }
    // The path goes out exactly as built, with any ".." or link still in it; resolving it is left
    // to the method under test.
    static json attachment(const fs::path& path) {
        return {{"path", path.string()}, {"name", path.filename().string()}, {"kind", "file"}};
    }
    // Creates the missing folders as well, since the upload folders do not exist until something
    // is put there.
    static void touch(const fs::path& path) {
        fs::create_directories(path.parent_path());
        std::ofstream(path) << "x";
    }

    // Shared with the app, as are the three below, so a test can read afterwards what the drain's
    // side was asked to do.
    std::shared_ptr<outbox::testing::ScriptedDrainServices> services_ =
        std::make_shared<outbox::testing::ScriptedDrainServices>();
    std::shared_ptr<outbox::testing::ScriptedInterrupter> interrupter_ =
        std::make_shared<outbox::testing::ScriptedInterrupter>();
    std::shared_ptr<outbox::testing::RecordingFollower> follower_ = std::make_shared<outbox::testing::RecordingFollower>();
    std::shared_ptr<outbox::testing::ScriptedReconciler> reconciler_ =
        std::make_shared<outbox::testing::ScriptedReconciler>();
    std::vector<std::optional<outbox::storage::drain_state::WorkspaceChatOutboxDrainGuard>> lanes_;
    std::mutex spawns_mutex_;
    // Guarded by spawns_mutex_, for the observer may write while the test reads.
    std::vector<DrainSpawn> spawns_;
    // Declared after the record and its mutex and so destroyed before them: the observer never
    // writes to members that are already gone.
    std::optional<outbox::service::commands::ScopedDrainSpawnObserver> observer_;
};

// The steps build on one another: each method works on the order the one before it left in the
// database, and the final load reads back what was stored.
TEST_F(OutboxMethodsTest, LoadRemoveAndReorderWorkOnTheStoredOutbox) {
    // A session that has no row yet is answered with an empty list, not refused.
    EXPECT_EQ(ask("run.chatOutboxLoad", {{"appSessionId", " " + s2_ + " "}}),
              json({{"entries", json::array()}, {"outcome", "loaded"}}));
    // Stored as the desktop left it; no load ran yet, whose recovery would
    // take the message that is being sent back into the queue.
    store(s1_, {queued("q-1", s1_), sending("q-s", s1_), queued("q-2", s1_)});

    auto blocked = ask("run.chatOutboxRemove", {{"appSessionId", s1_}, {"queueId", " q-s "}});
    EXPECT_EQ(blocked["outcome"], "blocked") << "the entry being sent stays";
    EXPECT_EQ(queue_ids(blocked), (std::vector<std::string>{"q-1", "q-s", "q-2"}));
    // Both lanes are asked for even though the removal was blocked and changed nothing. The
    // comparison also fixes their order.
    EXPECT_EQ(take_spawns(), (std::vector<DrainSpawn>{{s1_, Kind::Normal}, {s1_, Kind::Steer}}));

    // Traced: " q-2 " is trimmed, "q-9" is not in the outbox and is passed over, and "q-1", which
    // is not named, keeps its place behind the named ones. With the entry being sent in front this
    // gives q-s, q-2, q-1.
    auto reordered = ask("run.chatOutboxReorder", {{"appSessionId", s1_}, {"orderedQueueIds", {" q-2 ", "q-s", "q-9"}}});
    EXPECT_EQ(reordered["outcome"], "updated");
    EXPECT_EQ(queue_ids(reordered), (std::vector<std::string>{"q-s", "q-2", "q-1"})) << "sending first, then as named";
    EXPECT_EQ(take_spawns(), (std::vector<DrainSpawn>{{s1_, Kind::Normal}, {s1_, Kind::Steer}}));

    auto removed = ask("run.chatOutboxRemove", {{"appSessionId", s1_}, {"queueId", "q-2"}});
    EXPECT_EQ(removed["outcome"], "updated");
    EXPECT_EQ(queue_ids(removed), (std::vector<std::string>{"q-s", "q-1"}));
    // Compared by id only, since this is the first load of s1_ and it may change the state of q-s.
    EXPECT_EQ(queue_ids(ask("run.chatOutboxLoad", {{"appSessionId", s1_}})), (std::vector<std::string>{"q-s", "q-1"}));
    // Drops what the removal and the load asked for, so the check at the end speaks of the refused
    // requests alone.
    take_spawns();

    struct Case {
        std::string method;
        json params;
        json expected;
    };
    // The second case has both fields blank and names the session: fields are checked in order.
    // One blank id among good ones refuses the whole reorder, with the same words as an empty
    // list.
    const std::vector<Case> refusals = {
        {"run.chatOutboxLoad", {{"appSessionId", " "}}, refusal(-32602, "Missing param: appSessionId")},
        {"run.chatOutboxRemove", {{"appSessionId", " "}, {"queueId", " "}}, refusal(-32602, "Missing param: appSessionId")},
        {"run.chatOutboxRemove", {{"appSessionId", s1_}, {"queueId", " "}}, refusal(-32602, "Missing param: queueId")},
        {"run.chatOutboxReorder", {{"appSessionId", s1_}, {"orderedQueueIds", json::array()}},
         refusal(-32602, "Missing param: orderedQueueIds")},
        {"run.chatOutboxReorder", {{"appSessionId", s1_}, {"orderedQueueIds", {"q-1", "  "}}},
         refusal(-32602, "Missing param: orderedQueueIds")},
    };
    for (const auto& c : refusals) EXPECT_EQ(ask(c.method, c.params), c.expected) << c.method << " " << c.params.dump();
    EXPECT_TRUE(take_spawns().empty()) << "a refused request starts no drain";
}

// Takes the request through its checks in turn: first the expected turn, then blank fields, then a
// session that does not exist.
TEST_F(OutboxMethodsTest, StopAndSendNowChecksItsFieldsAndStopsOnlyTheExpectedTurn) {
    store(s1_, {sending("q-s", s1_)});
    const json request = {{"sessionId", " " + s1_ + " "}, {"queueId", " q-s "},       {"operationId", "op-q-s"},
                          {"expectedRunId", "run-2"},      {"expectedThreadId", "thread-1"}, {"expectedTurnId", "turn-1"}};
    // Another run accepted the message: nothing is stopped, the outbox is answered.
    auto answered = ask("run.chatOutboxStopAndSendNow", request);
    // "loaded" says that the outbox was only read; a stop that went through answers "updated", as
    // the test of the running turn shows.
    EXPECT_EQ(answered["outcome"], "loaded") << answered.dump();
    EXPECT_EQ(queue_ids(answered), (std::vector<std::string>{"q-s"}));

    // With queueId as the field, sessionId stays good, queueId becomes a space and a tab, and the
    // four after it become empty. The refusal has to name queueId.
    for (const char* field : {"sessionId", "queueId", "operationId", "expectedRunId", "expectedThreadId", "expectedTurnId"}) {
        auto blank = request;
        blank[field] = " \t";
        // Every later field blank too: the first one in order is named.
        bool later = false;
        // The flag is set after it is read, so the field under test keeps its spaces and only
        // those behind it are emptied. Both kinds of blank are covered this way.
        for (const char* other : {"sessionId", "queueId", "operationId", "expectedRunId", "expectedThreadId", "expectedTurnId"}) {
            if (later) blank[other] = "";
            if (std::string_view(other) == field) later = true;
        }
        EXPECT_EQ(ask("run.chatOutboxStopAndSendNow", blank), refusal(-32602, std::string("Missing param: ") + field));
    }
    // All other fields are good here, so the refusal comes from looking up the session, and it
    // names the trimmed id.
    auto ghost = request;
    ghost["sessionId"] = " ghost ";
    EXPECT_EQ(ask("run.chatOutboxStopAndSendNow", ghost), refusal(-32602, "Unknown appSessionId: ghost"));
}

// The agent's side of stopping a run: the turn ends and the run leaves the
// registry, as they do once the agent has stopped.
class StoppingAgent final : public agents::dispatch::cancel::RunCanceller {
public:
    explicit StoppingAgent(std::shared_ptr<tovalo::testing::ScriptedCodexTurns> turns) : turns_(std::move(turns)) {}
    // Does its work before it returns, so the caller finds neither turn nor run when it goes on.
    // Nothing is awaited while the lock is held, which keeps locking and unlocking on the same
    // thread.
    Task<agents::dispatch::cancel::CancelRunOutcome> cancel_run(std::shared_ptr<platform::shell::AppHandle>,
                                                                std::string session, std::string run) override {
        // Clears the turn in the very object the fixture has installed as the turn registry, so
        // whoever asks for the session's active turn now gets none.
        turns_->set(session, std::nullopt);
        chat::runs::registry::finish_chat_run(session, run);
        std::lock_guard lock(mutex);
        asked.push_back(session + "/" + run);
        co_return true;
    }
    std::mutex mutex;
    // One "session/run" text for each stop, in order. Readers take the mutex above, as the stop
    // need not run on the test's thread.
    std::vector<std::string> asked;

private:
    std::shared_ptr<tovalo::testing::ScriptedCodexTurns> turns_;
};

// Adds the agent's side to the outbox fixture: the active turn, the server that gives a pending
// message back, and the canceller that ends the run. The run registry stays the real one.
class StopAndSendNowRemoteTest : public OutboxMethodsTest {
protected:
    void SetUp() override {
        OutboxMethodsTest::SetUp();
        if (HasFatalFailure()) return;
        // The turn registry is shared by the whole process. The one it replaces is kept here and
        // put back in TearDown.
        previous_turns_ = agents::codex::turns::lifecycle::active_turns::install_active_codex_turn_registry(turns_);
        app_->manage<agents::codex::app_server::registry::CodexAppServerRegistry>(
            std::make_shared<tovalo::testing::ReplayRegistry>(server_));
        app_->manage<agents::dispatch::cancel::RunCanceller>(agent_);
        // The server's answer for a message that it has given back. Tests that need another
        // outcome would set it before they send the request.
        server_->answer.result = {{"outcome", "detachedForReplay"}};
    }
    void TearDown() override {
        // A test that ends early may leave run-1 active in the shared registry. After a successful
        // stop it has already gone and this call finds nothing to end.
        chat::runs::registry::finish_chat_run(s1_, "run-1");
        // Put back before the base TearDown frees the lanes.
        agents::codex::turns::lifecycle::active_turns::install_active_codex_turn_registry(previous_turns_);
        OutboxMethodsTest::TearDown();
    }

    // The steering message that turn-1 of run-1 accepted and has not consumed yet.
    WorkspaceChatOutboxEntry accepted_steer() {
        auto e = sending("q-s", s1_);
        e.thread_id = "thread-1";
        e.send_mode = outbox::model::records::WorkspaceChatOutboxSendMode::SteerRunning;
        e.expected_active_run_id = "run-1";
        // The same pair as in queued_with_selection, so the two entries do not differ in their
        // chat settings.
        e.selection_snapshot = runtime::SessionChatSettingsPair{"gpt-5", "high"};
        return e;
    }
    WorkspaceChatOutboxEntry queued_with_selection(std::string queue_id) {
        auto e = queued(std::move(queue_id), s1_);
        e.selection_snapshot = runtime::SessionChatSettingsPair{"gpt-5", "high"};
        return e;
    }
    // Run-1 is the session's active run, on Codex turn-1 of thread-1.
    void run_turn() {
        // This ends only run_turn when it fails, which is why the test looks at HasFatalFailure
        // right after the call.
        ASSERT_TRUE(chat::runs::registry::restore_chat_run(s1_, "run-1"));
        // The ids are those of the acceptance in sending(). The stop depends on this agreement:
        // the request that expected run-2 stopped nothing.
        agents::codex::turns::lifecycle::active_turns::ActiveCodexAppServerTurn turn{"run-1", "thread-1", "turn-1", {}};
        turn.runtime.storage_profile_id = "profile-a";
        turns_->set(s1_, turn);
    }

    std::shared_ptr<tovalo::testing::ScriptedCodexTurns> turns_ = std::make_shared<tovalo::testing::ScriptedCodexTurns>();
    std::shared_ptr<agents::codex::turns::lifecycle::active_turns::ActiveCodexTurnRegistry> previous_turns_;
    std::shared_ptr<tovalo::testing::ReplayServerState> server_ = std::make_shared<tovalo::testing::ReplayServerState>();
    // Built from turns_ and therefore declared after it: members are initialised in the order of
    // their declaration.
    std::shared_ptr<StoppingAgent> agent_ = std::make_shared<StoppingAgent>(turns_);
};

// Checks the answer first, then the trace left at the server, in the ledger and with the agent,
// and at the end the send that goes on after the answer.
TEST_F(StopAndSendNowRemoteTest, TheRunningTurnIsStoppedAndTheMessageSentAtOnce) {
    store(s1_, {accepted_steer(), queued_with_selection("q-2")});
    // The ledger must know of the acceptance too, so that there is something to revoke; the check
    // on the ledger below reads the same operation.
    outbox::testing::record_acceptance(*settings_, s1_, "op-q-s", "turn-1");
    run_turn();
    if (HasFatalFailure()) return;

    auto answer = ask("run.chatOutboxStopAndSendNow", {{"sessionId", " " + s1_ + " "},
                                                       {"queueId", " q-s "},
                                                       {"operationId", "op-q-s"},
                                                       {"expectedRunId", "run-1"},
                                                       {"expectedThreadId", "thread-1"},
                                                       {"expectedTurnId", " turn-1 "}});
    // Fatal, like the check after it, because the entries are indexed next.
    ASSERT_EQ(answer["outcome"], "updated") << answer.dump();
    ASSERT_EQ(queue_ids(answer), (std::vector<std::string>{"q-s", "q-2"}));
    const auto& replay = answer["entries"][0];
    EXPECT_EQ(replay["status"], "queued") << replay.dump();
    // It was stored as a steering message. Once taken back from its turn it goes on as a message
    // of its own.
    EXPECT_EQ(replay["sendMode"], "queue");
    EXPECT_FALSE(replay.contains("accepted")) << replay.dump();
    EXPECT_EQ(replay["handoff"]["phase"], "dedicated");
    // The handoff keeps the turn the message came from, although the acceptance that named it is
    // gone.
    EXPECT_EQ(replay["handoff"]["sourceTurnId"], "turn-1");

    // Taken back from the turn, its acceptance revoked, the run stopped.
    {
        // Held for this block only, so that the server's state is free again before the test waits
        // for the send.
        std::lock_guard lock(server_->mutex);
        ASSERT_EQ(server_->requests.size(), 1u);
        EXPECT_EQ(server_->requests[0].first, "turn/detachPendingInputForReplay");
        EXPECT_EQ(server_->requests[0].second,
                  json({{"threadId", "thread-1"}, {"expectedTurnId", "turn-1"}, {"clientUserMessageId", "op-q-s"}}));
    }
    auto ledger = chat::operation_ledger::repository::load_operation_ledger_entry(*settings_, s1_, "op-q-s");
    // Two things are tested: that the ledger could be read, and that it has an entry for the
    // operation.
    ASSERT_TRUE(ledger && *ledger);
    // Back to an open state under the same operation id, with the result of the acceptance
    // removed.
    EXPECT_EQ((*ledger)->status, "sending");
    EXPECT_FALSE((*ledger)->result) << "the operation may be sent again";
    {
        std::lock_guard lock(agent_->mutex);
        EXPECT_EQ(agent_->asked, std::vector<std::string>{s1_ + "/run-1"});
    }
    EXPECT_FALSE(chat::runs::registry::active_chat_run_id(s1_));

    // The message goes out at once as a send of its own, ahead of the queue,
    // while the lanes of the drains are still busy.
    ASSERT_TRUE(tovalo::testing::eventually([&] { return services_->call_count() == 1; }, 5s));
    // Taken once the count has reached one, so the first call is there to be looked at.
    const auto calls = services_->calls();
    EXPECT_EQ(calls[0].queue_id, "q-s");
    // The send is marked as already checked, matching the Prevalidated drain looked for at the end
    // of this test.
    EXPECT_TRUE(calls[0].prevalidated);
    EXPECT_EQ(calls[0].guard_base, s1_);
    ASSERT_TRUE(tovalo::testing::eventually(
        [&] { return queue_ids(ask("run.chatOutboxLoad", {{"appSessionId", s1_}})) == std::vector<std::string>{"q-2"}; },
        5s))
        << "the sent message leaves the outbox, the queued one stays";
    const auto spawns = take_spawns();
    // Searched for and not compared as a whole: the repeated loads above may have asked for drains
    // of their own.
    EXPECT_NE(std::ranges::find(spawns, DrainSpawn{s1_, Kind::Prevalidated}), spawns.end());
}

// Three limits are tried: where a path leads once it is resolved, whose uploads it belongs to, and
// how wide the session's project is.
TEST_F(OutboxMethodsTest, SubmitQueuesTheRequestAndAdmitsOnlyAttachmentsOfTheProjectOrItsUploads) {
    const fs::path home = dir_.path() / "home";
    fs::create_directories(home);
    // Set before the session in that folder is added and kept to the end of the test, so the
    // folder is the home folder for each submission.
    tovalo::testing::ScopedEnv home_env("HOME", home.c_str());
    const std::string at_home = "home-" + utils::ids::new_v4_uuid();
    add_session(at_home, home);
    const std::string at_root = "root-" + utils::ids::new_v4_uuid();
    // Every absolute path lies under this project, so a check for "inside the project" alone would
    // admit them all.
    add_session(at_root, "/");
    // The upload folder is worked out from the app's data folder and the session's id. This
    // session can thus have uploads although its project admits nothing.
    const auto root_uploads = commands::media::images::session_pasted_files_dir(app_->directories().local_data, at_root);
    touch(root_uploads / "shot.png");

    const auto uploads = commands::media::images::session_pasted_files_dir(app_->directories().local_data, s1_);
    const auto foreign_uploads = commands::media::images::session_pasted_files_dir(app_->directories().local_data, s2_);
    // All these files exist, so their refusals come from the place they are in. The one path left
    // out on purpose is missing.txt in the project.
    for (const auto& p : {uploads / "shot.png", foreign_uploads / "other.png", project_ / "src" / "main.cpp",
                          other_project_ / "secret.txt", home / ".ssh" / "id_ed25519", home / "notes.txt"}) {
        touch(p);
    }
    // The refusal ends with the path as it was sent, with any ".." unresolved.
    const std::string kRefusal = "Attachment path is outside the session's project and its uploaded attachments: ";
    struct Case {
        std::string session;
        fs::path path;
        bool admitted;
    };
    // The third path begins with the project's own path and would pass a comparison of text;
    // resolved, it is secret.txt in the other project. The relative "src/main.cpp" names a file
    // the project has, and is refused all the same.
    const std::vector<Case> cases = {
        {s1_, uploads / "shot.png", true},
        {s1_, project_ / "src" / "main.cpp", true},
        {s1_, project_ / "src" / ".." / ".." / "other" / "secret.txt", false},
        {s1_, foreign_uploads / "other.png", false},
        {s1_, other_project_ / "secret.txt", false},
        {s1_, project_ / "missing.txt", false},
        {s1_, "src/main.cpp", false},
        // A session whose project is home, or the file system root, admits
        // nothing of its own: only its uploads.
        {at_home, home / "notes.txt", false},
        {at_home, home / ".ssh" / "id_ed25519", false},
        {at_root, home / "notes.txt", false},
        {at_root, root_uploads / "shot.png", true},
    };
    int n = 0;
    for (const auto& c : cases) {
        // Ids follow the table: the two admitted files of s1_ are q-1 and q-2, and the upload of
        // the root session, the last row, is q-11.
        const std::string queue_id = "q-" + std::to_string(++n);
        auto answer = ask("run.chatOutboxSubmit", submission(queue_id, c.session, json::array({attachment(c.path)})));
        if (c.admitted) {
            EXPECT_TRUE(answer.contains("receipt")) << c.path << ": " << answer.dump();
        } else {
            EXPECT_EQ(answer, refusal(-32602, kRefusal + c.path.string())) << c.path;
        }
    }
    // Nothing refused was stored.
    auto stored = queue_ids(ask("run.chatOutboxLoad", {{"appSessionId", s1_}}));
    // Sorted, since which entries are stored matters here and not their order.
    std::ranges::sort(stored);
    EXPECT_EQ(stored, (std::vector<std::string>{"q-1", "q-2"}));

    // What is stored is the canonical path that was checked, not the text sent.
    fs::create_directory_symlink("src", project_ / "alias");
    // The path passes through a link to src and a "." on its way to main.cpp, so the text sent and
    // the file meant are clearly different.
    ASSERT_TRUE(ask("run.chatOutboxSubmit",
                    submission("q-alias", s2_, json::array({attachment(project_ / "alias" / "." / "main.cpp")})))
                    .contains("receipt"));
    const json entries = ask("run.chatOutboxLoad", {{"appSessionId", s2_}})["entries"];
    ASSERT_EQ(entries.size(), 1u) << entries;
    // The project path is made canonical in the expected value too, as the temporary folder may
    // itself lie behind a link.
    EXPECT_EQ(entries[0]["attachments"][0]["path"], (fs::canonical(project_) / "src" / "main.cpp").string());

    // With no attachments there is nothing to admit or refuse. The answer has the whole outbox,
    // including the earlier q-alias, while the receipt is about the new message alone.
    auto queued_plain = ask("run.chatOutboxSubmit", submission("q-plain", s2_));
    auto queued_ids = queue_ids(queued_plain);
    std::ranges::sort(queued_ids);
    EXPECT_EQ(queued_ids, (std::vector<std::string>{"q-alias", "q-plain"}));
    EXPECT_EQ(queued_plain["receipt"]["queueId"], "q-plain") << queued_plain.dump();
    EXPECT_EQ(ask("run.chatOutboxSubmit", submission("q-x", "ghost")), refusal(-32602, "Unknown appSessionId: ghost"));
    auto undecodable = ask("run.chatOutboxSubmit", {{"queueId", "q"}});
    EXPECT_EQ(undecodable["code"], -32602);
    // Only the beginning is compared: which of the many absent fields the decoder names is left
    // open.
    EXPECT_TRUE(undecodable["message"].get<std::string>().starts_with("Invalid run.chatOutboxSubmit params: "));
}

} // namespace
} // namespace tovalo::remote_api::handlers::run::testing
