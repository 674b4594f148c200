// A chat turn played end to end by the scripted app-server and read through
// the chat turn's reader: the reply text, the pending assistant text flushed
// on every outcome, the command output store that cannot be opened, the
// ledger, outbox and context usage in a real database, approvals accepted on
// the turn's behalf, and two interrupts queued together.
#include "agents/codex/turns/lifecycle/live_event_handler/reader.hpp"

#include "agents/codex/app_server/client/conversation/turns.hpp"
#include "agents/codex/app_server/client/fake_client_fixture.hpp"
#include "agents/codex/app_server/turn_events/reader/turn_testing.hpp"
#include "agents/codex/turns/timeline/live_timeline/live_timeline_fixture.hpp"
#include "chat/context_usage/store.hpp"
#include "chat/operation_ledger/memory.hpp"
#include "chat/operation_ledger/repository.hpp"
#include "chat/outbox/entry_fixtures.hpp"
#include "chat/outbox/storage/persistence.hpp"
#include "db_utils/error_log_repository.hpp"
#include "db_utils/migration_system/schema.hpp"
#include "db_utils/migration_utils/transaction.hpp"
#include "db_utils/session_repository.hpp"
#include "db_utils/settings_repository.hpp"
#include "support/recording_app_handle.hpp"
#include "utils/ids/uuid.hpp"

namespace tovalo::agents::codex::turns::lifecycle::live_event_handler::reader {
namespace {

using namespace app_server::testing_support;
using app_server::turn_events::reader::TurnReadResult;
using app_server::types::notifications::CodexAppServerNotification;
using app_server::types::turn_requests::CodexAppServerTurnControl;
using app_server::types::turn_requests::CodexAppServerTurnRequest;
using app_server::types::terminal_failures::CodexAppServerTurnFailureKind;
namespace control = app_server::types::turn_requests::turn_control;
using Timeline = timeline::live_timeline::LiveAppServerTurnTimeline;
using Context = timeline::live_timeline::LiveEmissionContext;

// One scripted step: the fake server sends `method` with `params` to the client as a notification.
json notify(std::string method, json params) { return {{"notify", std::move(method)}, {"params", std::move(params)}}; }
// Stamps the ids "t" and "u" on the parameters. They have to agree with the reply in
// turn_start_rule() and with the ids read_turn() passes to the reader.
json on_turn(json params) {
    params["threadId"] = "t";
    params["turnId"] = "u";
    return params;
}
// The item id is the same "m" each time, so successive deltas extend one message: "Hel" and then
// "lo" give "Hello".
json delta(std::string text) {
    return notify("item/agentMessage/delta", on_turn({{"itemId", "m"}, {"delta", std::move(text)}}));
}
json item_notice(std::string method, json item) { return notify(std::move(method), on_turn({{"item", std::move(item)}})); }
// Does not go through on_turn(), because here the turn's id sits inside the "turn" object beside
// its status.
json turn_end(std::string status) {
    return notify("turn/completed", {{"threadId", "t"}, {"turn", {{"id", "u"}, {"status", std::move(status)}}}});
}
// The reply that opens turn "u" is put ahead of the given actions, so the client has its answer to
// turn/start before the first event. With no turn_end() among the actions, the turn stays open.
json turn_start_rule(json actions) {
    json all = json::array({{{"reply", {{"turn", {{"id", "u"}, {"status", "inProgress"}}}}}}});
    for (auto& a : actions) all.push_back(a);
    return {{"method", "turn/start"}, {"params", {{"threadId", "t"}}}, {"actions", all}};
}
// Folds a result into one string that an EXPECT_EQ can compare and print. A reply of "Hello" gives
// "text:Hello" and an empty reply "text:". Any failure kind other than the two named ones is shown
// as "terminal:", so a new kind would land there too.
std::string outcome(const TurnReadResult& r) {
    if (r) return "text:" + *r;
    const auto kind = r.error().kind;
    return std::string(kind == CodexAppServerTurnFailureKind::Transport                  ? "transport:"
                       : kind == CodexAppServerTurnFailureKind::NotificationStreamClosed ? "closed:"
                                                                                        : "terminal:") +
           r.error().message;
}

// The tests' application handle. With `forget_local_data` set its data folder
// is unknown, so that the command output store cannot be opened.
class ReaderAppHandle final : public tovalo::testing::RecordingAppHandle {
public:
    // Prepares a second set of folders under the same root and clears only its local data entry;
    // the other folders stay usable when the flag is set.
    explicit ReaderAppHandle(const std::filesystem::path& root)
        : RecordingAppHandle(root), without_local_data_(tovalo::testing::directories_under(root)) {
        without_local_data_.local_data.clear();
    }
    // Returns a reference, so both sets are kept as members and not built per call. The flag is
    // read on each call: a change affects the next caller, not a reference already handed out.
    const platform::shell::AppDirectories& directories() const override {
        return forget_local_data ? without_local_data_ : RecordingAppHandle::directories();
    }
    // Atomic because a test sets it from its own thread while code on a runtime thread may be
    // asking for the folders.
    std::atomic<bool> forget_local_data{false};

private:
    platform::shell::AppDirectories without_local_data_;
};

// Each test scripts the fake server with scenario(), plays one turn through read_turn(), and then
// checks the outcome string, the last emitted segment, the database or the server's records. The
// client, the reader and the database are real; item projection and segment emission are scripted.
class ChatTurnReader : public FakeClientTest {
protected:
    void SetUp() override {
        FakeClientTest::SetUp();
        const auto path = dir_.path() / "appdata.db";
        ASSERT_TRUE(platform::sql::create_database_file(path));
        auto pool = platform::sql::Pool::connect(path, platform::sql::app_pool_options());
        ASSERT_TRUE(pool) << pool.error().to_string();
        pool_ = *pool;
        // Creates the tables, so it has to precede the session's INSERT.
        ASSERT_TRUE(db_utils::migration_utils::execute_script_in_transaction(*pool_,
                                                                             db_utils::migration_system::kConsolidatedSchema));
        settings_ = std::make_shared<db_utils::SettingsRepository>(pool_);
        app_->manage<platform::sql::Pool>(pool_);
        app_->manage<db_utils::SettingsRepository>(settings_);
        app_->manage<db_utils::SessionRepository>(std::make_shared<db_utils::SessionRepository>(pool_));
        app_->manage<db_utils::ErrorLogRepository>(std::make_shared<db_utils::ErrorLogRepository>(pool_));
        // The ledger, outbox and usage checks all use this session. Its project directory '/p' is
        // the one context() reports.
        ASSERT_TRUE(pool_->execute("INSERT INTO sessions (id, name, project_directory, project_root_directory, project_hash, "
                                   "created_at, updated_at, chat_model) VALUES ($1, 'n', '/p', '/p', 'h', 1, 1, 'gpt-5')",
                                   {session_}));
        chat::operation_ledger::memory::clear_operation_ledger_memory_fallback_for_tests();
        // Failures of command output storage are written to `error_logs` through the global handle.
        platform::shell::reset_global_app_handle_for_tests();
        // The same handle the reader gets through context(), so an error logged globally ends up
        // in the database that the test queries.
        ASSERT_TRUE(platform::shell::set_global_app_handle(app_));
        history::timeline::items::live::install_live_item_projection(projection_);
        chat::send::live::live_events::assistant::install_assistant_segment_emission(segments_);
        platform::log::capture_start();
    }
    // Ends with the base, after the global slots are emptied. The captured log lines are dropped,
    // as no test here looks at them.
    void TearDown() override {
        platform::log::capture_take();
        chat::send::live::live_events::assistant::install_assistant_segment_emission(nullptr);
        history::timeline::items::live::install_live_item_projection(nullptr);
        chat::operation_ledger::memory::clear_operation_ledger_memory_fallback_for_tests();
        platform::shell::reset_global_app_handle_for_tests();
        FakeClientTest::TearDown();
    }

    Context context() const {
        return Context{.app = app_, .app_session_id = session_, .run_id = "run-1",
                       .target = {.thread_id = std::nullopt, .project_directory = std::string("/p")}};
    }

    // Starts the scripted turn and reads it to its end on the caller's runtime.
    TurnReadResult read_turn(bool auto_accepts,
                             std::optional<platform::async::Receiver<CodexAppServerTurnControl>> controls = std::nullopt) {
        // A function that returns a value cannot use ASSERT, so a client that does not start is
        // reported as a closed stream, which shows in the outcome string. A turn that does not
        // start throws instead, and GoogleTest reports the exception as a failure.
        auto client = start_client();
        if (!client) return std::unexpected(app_server::turn_events::reader::notification_stream_closed_failure());
        CodexAppServerTurnRequest request;
        request.text = "hello";
        // The thread "t" is what the turn/start rule matches on. The notification stream comes
        // with the started turn and is moved into the reader below, which becomes its one
        // consumer.
        auto started = on_caller(client->start_turn_for_thread("t", std::move(request)));
        if (!started) throw std::runtime_error("the turn did not start: " + started.error().error.to_string());
        auto reading = tovalo::testing::start(
            *caller_, read_codex_app_server_turn_with_live_timeline(client, context(), "t", "u",
                                                                    std::move(started->notifications),
                                                                    std::move(controls), timeline_, auto_accepts));
        // Each look that finds the reading unfinished moves the caller's clock on by 5 ms, so
        // waits timed by that clock can run out. Doneness is checked first, so a finished turn
        // does not advance it further.
        EXPECT_TRUE(tovalo::testing::eventually(
            [&] {
                if (reading.done()) return true;
                caller_clock_->advance(5ms);
                return false;
            },
            15000ms));
        return reading.take();
    }

    // `operation_id` has to equal the "clientId" of the scripted user message; that is how the
    // server's echo is tied to this entry.
    void queue_operation(const std::string& operation_id) {
        auto entry = chat::outbox::testing::queued_entry("q-" + operation_id, operation_id);
        entry.session_id = session_;
        entry.selection_snapshot = runtime::SessionChatSettingsPair{"gpt-5", "high"};
        auto written = on_caller(chat::outbox::storage::persistence::mutate_session_entries_by(
            app_, session_, true, [entry](auto entries) {
                entries.push_back(entry);
                return entries;
            }));
        ASSERT_TRUE(written) << written.error().to_string();
    }
    // The "(none)" marker keeps a turn that emitted no segment apart from one that emitted an
    // empty text.
    std::string last_segment() {
        auto texts = segments_->texts();
        return texts.empty() ? std::string("(none)") : texts.back();
    }

    std::shared_ptr<platform::sql::Pool> pool_;
    std::shared_ptr<db_utils::SettingsRepository> settings_;
    std::shared_ptr<ReaderAppHandle> app_ = std::make_shared<ReaderAppHandle>(dir_.path());
    // A fresh id for each test keeps process-wide state that is keyed by session from carrying
    // over.
    const std::string session_ = "s-" + utils::ids::new_v4_uuid();
    // Holds the state of one turn. A test that reads a second turn has to replace it first, as the
    // loop over failed and lost turns does.
    Timeline timeline_ = Timeline::with_canonical_thread("t");
    std::shared_ptr<tovalo::testing::live_timeline_test_support::ScriptedLiveItemProjection> projection_ =
        std::make_shared<tovalo::testing::live_timeline_test_support::ScriptedLiveItemProjection>();
    std::shared_ptr<tovalo::testing::live_timeline_test_support::ScriptedSegmentEmission> segments_ =
        std::make_shared<tovalo::testing::live_timeline_test_support::ScriptedSegmentEmission>();
};

// One turn covers five effects: the user message settles the ledger and leaves the outbox, the
// deltas become the reply, the token usage is stored, and command output without a store is
// reported and marked unavailable.
TEST_F(ChatTurnReader, AWholeTurnCommitsItsMessageKeepsItsUsageAndReturnsItsText) {
    queue_operation("op-1");
    // "clientId" carries the queued operation and "id" the server's own item id, which is expected
    // below as the durable id of that message.
    const json user = {{"id", "item-1"}, {"type", "userMessage"}, {"clientId", "op-1"}, {"content", json::array()}};
    scenario(json::array({turn_start_rule(json::array({
        item_notice("item/started", user),
        item_notice("item/completed", user),
        delta("Hel"),
        delta("lo"),
        notify("thread/tokenUsage/updated",
               on_turn({{"tokenUsage",
                         {{"last",
                           {{"totalTokens", 1200}, {"inputTokens", 1000}, {"cachedInputTokens", 200},
                            {"outputTokens", 200}, {"reasoningOutputTokens", 50}}},
                          {"modelContextWindow", 200000}}}})),
        notify("item/commandExecution/outputDelta", on_turn({{"itemId", "c"}, {"delta", "ls\n"}})),
        turn_end("completed"),
    }))}));
    // Set before the turn is read, because the store is opened while the reader initializes.
    app_->forget_local_data = true;
    EXPECT_EQ(outcome(read_turn(false)), "text:Hello");
    EXPECT_EQ(last_segment(), "Hello") << "the pending text is flushed at the end";

    auto entry = chat::operation_ledger::repository::load_operation_ledger_entry(*settings_, session_, "op-1");
    // Two checks in one: the load succeeded, and a row was found. The dereferences below need
    // both.
    ASSERT_TRUE(entry && *entry);
    // This test writes no ledger row itself, so the status and the turn id come from playing the
    // turn.
    EXPECT_EQ((*entry)->status, "sent");
    EXPECT_EQ((*entry)->result->turn_id, "u");
    EXPECT_EQ(chat::operation_ledger::repository::durable_user_message_item_id(*settings_, session_, "op-1").value(),
              "item-1");
    auto queued = on_caller(chat::outbox::storage::persistence::session_outbox_contains_operation(app_, session_, "op-1"));
    ASSERT_TRUE(queued);
    // The entry queued at the start is gone once the server has echoed its operation, so the
    // message would not be sent a second time.
    EXPECT_FALSE(*queued);

    auto usage = chat::context_usage::store::load(*pool_, session_);
    ASSERT_TRUE(usage && *usage);
    // The total of the last request as reported: 1000 input and 200 output make 1200. The 200
    // cached and 50 reasoning tokens are parts of those and are not added again, which would give
    // 1450.
    EXPECT_EQ((*usage)->used_tokens, 1200u);
    EXPECT_EQ((*usage)->window_tokens, 200000u);

    // Without a store the output is reported once at the start and once for the command.
    auto rows = pool_->query("SELECT context, metadata FROM error_logs ORDER BY rowid");
    ASSERT_TRUE(rows);
    // Guards the access to the first row. Only that row is examined, so further reports do not
    // break the test.
    ASSERT_GE(rows->size(), 1u);
    EXPECT_EQ((*rows)[0].text("context").value_or(""), "live_command_output_cache");
    // Names the stage that failed. As the rows are in insertion order, this shows that the report
    // at initialization came before any for the command.
    EXPECT_NE((*rows)[0].text("metadata").value_or("").find("live_reader_initialization"), std::string::npos);
    // "c" is the item id of the scripted output delta, so the mark belongs to that command.
    EXPECT_TRUE(timeline::live_timeline::command_output_is_unavailable(timeline_, "c"));
}

// A completed turn without text is a success with an empty reply, not an error, and the final
// flush emits no segment at all.
TEST_F(ChatTurnReader, ATurnWithoutDeltasReturnsAnEmptyText) {
    scenario(json::array({turn_start_rule(json::array({turn_end("completed")}))}));
    EXPECT_EQ(outcome(read_turn(false)), "text:");
    EXPECT_EQ(last_segment(), "(none)");
}

TEST_F(ChatTurnReader, ThePendingTextIsFlushedWhenTheTurnFailsOrItsStreamIsLost) {
    struct Case {
        std::string name;
        json ending;
        std::string expected;
    };
    // The first case ends with a status from the server, the second with the fake server exiting
    // in mid-turn, without any turn/completed. The same two deltas precede both.
    const std::vector<Case> cases = {
        {"failed", turn_end("failed"), "terminal:Codex app-server turn failed"},
        {"stream lost", json{{"exit", 3}}, "closed:Codex app-server notification stream closed"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        scenario(json::array({turn_start_rule(json::array({delta("par"), delta("tial"), c.ending}))}));
        // Without this, the "partial" left by the first case would satisfy the second case's check
        // even if nothing were flushed.
        segments_->segments.clear();
        // A new timeline, so that the first case's text cannot run into the second's.
        timeline_ = Timeline::with_canonical_thread("t");
        EXPECT_EQ(outcome(read_turn(false)), c.expected);
        EXPECT_EQ(last_segment(), "partial");
    }
}

TEST_F(ChatTurnReader, AnAutoAcceptingTurnAnswersForTheUserOrEndsOnWhatItCannotAccept) {
    // Builds one approval request. The number serves as request id and in the item id, 51 giving
    // "c51"; the list of decisions on offer is what the two requests differ in.
    auto approval = [](int id, json decisions) {
        return json{{"request", "item/commandExecution/requestApproval"},
                    {"id", id},
                    {"params", on_turn({{"itemId", "c" + std::to_string(id)}, {"command", "make"},
                                        {"availableDecisions", std::move(decisions)}})}};
    };
    // The second request comes once the first is answered: the turn stays
    // open, so nothing but the handler settles the first.
    scenario(json::array({turn_start_rule(json::array({
                              delta("before"),
                              approval(51, json::array({"accept", "acceptForSession", "decline"})),
                          })),
                          {{"response_id", 51}, {"actions", json::array({approval(52, json::array({"decline", "cancel"}))})}}}));
    // Request 52 offers just "decline" and "cancel", so there is nothing to accept with. No turn
    // end is scripted, so it is this error that ends the reading, under the transport kind.
    EXPECT_EQ(outcome(read_turn(true)),
              "transport:Validation error: Codex approval request '52' cannot be accepted automatically");
    auto answered = fake_read_reply_to(51);
    ASSERT_TRUE(answered);
    // Both "accept" and "acceptForSession" were on offer; the one for the whole session is chosen.
    EXPECT_EQ((*answered)["result"]["decision"], "acceptForSession");
    EXPECT_EQ(last_segment(), "before") << "flushed after the handler error too";
}

TEST_F(ChatTurnReader, TwoInterruptsQueuedTogetherAreBothAnswered) {
    // The interrupt rule answers first and then ends the turn, so the end may already be on its
    // way when the second interrupt is handled.
    scenario(json::array({turn_start_rule(json::array({delta("working")})),
                          rule("turn/interrupt", {{{"reply", json::object()}}, turn_end("interrupted")})}));
    auto [controls, receiver] = platform::async::channel<CodexAppServerTurnControl>(16);
    auto [first_reply, first] = platform::async::oneshot<std::expected<void, std::string>>();
    auto [second_reply, second] = platform::async::oneshot<std::expected<void, std::string>>();
    // Both interrupts are in the channel before the reader starts, so neither depends on timing.
    // Each carries its own reply sender.
    ASSERT_TRUE(controls.try_send(CodexAppServerTurnControl{control::Interrupt{std::move(first_reply)}}));
    ASSERT_TRUE(controls.try_send(CodexAppServerTurnControl{control::Interrupt{std::move(second_reply)}}));
    EXPECT_EQ(outcome(read_turn(false, std::move(receiver))), "terminal:Codex app-server turn was interrupted");
    // The outer check shows that the reply sender was used and not dropped, the inner one that the
    // interrupt itself succeeded.
    for (auto* answer : {&first, &second}) {
        auto answered = on_caller(answer->receive());
        ASSERT_TRUE(answered);
        EXPECT_TRUE(answered->has_value());
    }
    std::size_t interrupts = 0;
    for (const json& r : records()) {
        // Counts what the server received, not what the client meant to send. value() with a
        // default is needed because a message without "method", such as a response, would
        // otherwise fail the lookup.
        if (r["kind"] == "received" && r["message"].value("method", "") == "turn/interrupt") {
            ++interrupts;
            EXPECT_EQ(r["message"]["params"], (json{{"threadId", "t"}, {"turnId", "u"}}));
        }
    }
    // Two queued interrupts make two requests: they are not merged into one, and the second is not
    // skipped because the first ended the turn.
    EXPECT_EQ(interrupts, 2u);
    EXPECT_EQ(last_segment(), "working");
}

} // namespace
} // namespace tovalo::agents::codex::turns::lifecycle::live_event_handler::reader
