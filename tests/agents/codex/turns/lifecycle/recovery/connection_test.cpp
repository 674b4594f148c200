// Getting a Codex turn back after its stream was lost: which texts name a lost
// connection, how a resumed turn that ended is read, and the rejoin itself
// with the scripted app-server in two processes, the first closing its output
// mid-turn and the second answering "thread/resume".
#include "agents/codex/turns/lifecycle/recovery/connection.hpp"

#include "agents/codex/app_server/actor/actor.hpp"
#include "agents/codex/app_server/client/conversation/turns.hpp"
#include "agents/codex/app_server/client/shared.hpp"
#include "agents/codex/app_server/turn_events/reader/reader.hpp"
#include "agents/codex/turns/lifecycle/live_event_handler/reader.hpp"
#include "agents/codex/turns/observations/observed_approval_requests/observed_approval_requests.hpp"
#include "agents/codex/turns/lifecycle/recovery/rejoin_fixture.hpp"
#include "agents/codex/turns/lifecycle/recovery/cancellation.hpp"
#include "chat/outbox/service/commands/drains.hpp"

#include <atomic>
#include <functional>
#include <mutex>

namespace tovalo::agents::codex::turns::lifecycle::recovery::connection {
namespace {

using namespace testing_support;
using app_server::types::terminal_failures::CodexAppServerTurnFailureKind;
using app_server::types::terminal_failures::CodexAppServerTurnTerminalStatus;
using app_server::types::terminal_failures::TerminalStatusKind;
using app_server::types::turn_requests::CodexAppServerTurnRequest;
using observations::observed_approval_requests::ObservedApprovalRequests;

// Phrases are found anywhere in the text and without regard to case, so an error still counts
// after a prefix such as "External service error: " has been put before it.
TEST(RecoverableConnectionErrors, EveryPhraseInAnyCaseAndInsideLongerTextIsRecoverable) {
    for (std::string_view text : std::initializer_list<std::string_view>{
             "codex app-server Actor Is Closed",
             "the ACTOR STOPPED AFTER READ FAILURE: eof",
             "Actor stopped after tool response write failure (broken pipe)",
             "turn event Channel Closed",
             "fake app-server closed stdout early",
             "External service error: Connection closed by peer",
             "Codex app-server notification stream closed",
             "codex app-server thread/resume response channel closed",
             app_server::actor::kPartialLineError,
         }) {
        EXPECT_TRUE(is_recoverable_codex_app_server_connection_error(text)) << text;
    }
    // A failed turn and a timed-out request do not name a lost connection. The last text shows
    // that a phrase broken by a space does not match either.
    for (std::string_view text : std::initializer_list<std::string_view>{"Codex app-server turn failed", "codex app-server request timed out after 30 seconds",
                                  "", "connection clo sed"}) {
        EXPECT_FALSE(is_recoverable_codex_app_server_connection_error(text)) << text;
    }
}

// Flattens an outcome into one string so that a table can compare all its parts at once. A failure
// reads message, error info and terminal status, with "-" for no info and "none" for no status:
// "failure:plain words|-|failed".
std::string described(const std::expected<std::optional<std::string>, CodexAppServerTurnFailure>& outcome) {
    // Success has two forms: a text, or an empty optional for a turn that ended without one.
    if (outcome) return *outcome ? "text:" + **outcome : std::string("no text");
    const auto& f = outcome.error();
    std::string status = "none";
    if (f.terminal_status) {
        // A status outside the three known kinds keeps its own name, so "cancelled" becomes
        // "other:cancelled".
        status = f.terminal_status->kind == TerminalStatusKind::Failed        ? "failed"
                 : f.terminal_status->kind == TerminalStatusKind::Interrupted ? "interrupted"
                 : f.terminal_status->kind == TerminalStatusKind::Completed   ? "completed"
                                                                               : "other:" + f.terminal_status->other;
    }
    return "failure:" + f.message + "|" + f.codex_error_info.value_or("-") + "|" + status;
}

// The status is read first: missing or not a string, it fails the turn without a terminal status.
// An interrupt is a success without text unless it carries an error, and then its terminal status
// is failed, not interrupted. A null error counts as none.
TEST(RecoveredTurnOutcome, StatusAndErrorDecideHowASettledTurnEnds) {
    const json message = agent_message("a", "Done.");
    struct Case {
        json turn;
        std::string expected;
    } cases[] = {
        {{{"id", "u"}}, "failure:Codex app-server resumed turn without status|-|none"},
        {{{"id", "u"}, {"status", 3}}, "failure:Codex app-server resumed turn without status|-|none"},
        {{{"status", "completed"}, {"items", {message}}}, "text:Done."},
        {{{"status", "completed"}, {"items", json::array()}}, "no text"},
        {{{"status", "interrupted"}}, "no text"},
        {{{"status", "interrupted"}, {"error", {{"message", "stopped"}, {"codex_error_info", "usageLimitExceeded"}}}},
         "failure:stopped|usageLimitExceeded|failed"},
        // An interrupt's error without a text is still the turn's failure.
        {{{"status", "interrupted"}, {"error", {{"codex_error_info", "usageLimitExceeded"}}}},
         "failure:Codex app-server turn failed|usageLimitExceeded|failed"},
        {{{"status", "interrupted"}, {"error", {{"message", 7}}}}, "failure:Codex app-server turn failed|-|failed"},
        {{{"status", "interrupted"}, {"error", nullptr}}, "no text"},
        {{{"status", "failed"}, {"error", "plain words"}}, "failure:plain words|-|failed"},
        {{{"status", "failed"}, {"error", {{"code", 1}}}}, "failure:Codex app-server turn failed|-|failed"},
        {{{"status", "cancelled"}}, "failure:Codex app-server turn ended with status 'cancelled'|-|other:cancelled"},
    };
    for (const auto& c : cases) EXPECT_EQ(described(recovered_turn_outcome(c.turn)), c.expected) << c.turn.dump();
}

// Stricter than the outcome above. For {"message": 7} this function finds no error, yet an
// interrupted turn with that error still fails with the general text, so an empty result here does
// not prove that the turn carried no error.
TEST(RecoveredTurnOutcome, AnErrorWithoutATextMessageIsNoError) {
    EXPECT_FALSE(recovered_turn_error({{"error", {{"message", 7}}}}));
    EXPECT_FALSE(recovered_turn_error({{"error", nullptr}}));
    // Error info of the wrong type is dropped by itself; the message beside it is kept.
    auto error = recovered_turn_error({{"error", {{"message", "m"}, {"codex_error_info", 5}}}});
    ASSERT_TRUE(error);
    EXPECT_EQ(error->message, "m");
    EXPECT_FALSE(error->codex_error_info);
}

// Gives each result a prefix, so one string comparison checks both which way the rejoin ended and
// its text. Failures are told apart by kind: "terminal:" for a turn that ended badly, "transport:"
// for trouble on the way.
std::string kind_of(const RejoinOutcome& outcome) {
    if (!outcome) {
        const auto& f = outcome.error();
        return std::string(f.kind == CodexAppServerTurnFailureKind::Terminal   ? "terminal:"
                           : f.kind == CodexAppServerTurnFailureKind::Transport ? "transport:"
                                                                                 : "closed:") +
               f.message;
    }
    return std::visit(
        [](const auto& r) -> std::string {
            using R = std::decay_t<decltype(r)>;
            // The branches must be if constexpr: in a generic lambda the branches not taken are
            // not compiled for that type, so SettledWithoutText needs no text member.
            if constexpr (std::is_same_v<R, rejoin_result::SettledWithText>) return "settled:" + r.text;
            else if constexpr (std::is_same_v<R, rejoin_result::SettledWithoutText>) return "settled without text";
            else return "rejoined:" + r.text;
        },
        *outcome);
}

// Runs the recovery against two clients: first_ loses the turn, second_ is what the scripted lease
// hands out for the rejoin. Results are judged by the returned outcome, the active turn registry
// and the interrupts each spawn received.
class TurnRejoin : public RejoinTest {
protected:
    // The run's read of turn "u" on spawn 1 until its stream is lost.
    CodexAppServerTurnFailure lose_the_stream(const std::shared_ptr<CodexAppServerClient>& client) {
        CodexAppServerTurnRequest request;
        request.text = "hello";
        auto started = on_caller(client->start_turn_for_thread("t", request));
        // Throws instead of asserting, because ASSERT macros need a void function. The same holds
        // for the other helpers that return a value.
        if (!started) throw std::runtime_error("the turn did not start: " + started.error().error.to_string());
        auto read = pumped(live_event_handler::reader::read_codex_app_server_turn_with_live_timeline(
            client, live(), "t", "u", std::move(started->notifications), std::nullopt, timeline_, false));
        // A read that ends well means the scenario did not cut the stream, so the test would have
        // nothing to recover.
        if (read) throw std::runtime_error("the stream was not lost");
        return read.error();
    }
    // Describes the turn as the run knew it: the old client, the ids and the request. The working
    // directory stays unset unless a test fills cwd_ before the recovery.
    RecoveringTurn recovering(const std::shared_ptr<CodexAppServerClient>& client) {
        CodexAppServerTurnRequest request;
        request.thread_id = "t";
        request.text = "hello";
        request.options.cwd = cwd_;
        return RecoveringTurn{client, layout_.runtime, session_, run_id_, "t", "u", request, nullptr};
    }
    RejoinOutcome recover(CodexAppServerTurnFailure failure, const std::shared_ptr<CodexAppServerClient>& client,
                          CodexRunObservers observers = {}) {
        return pumped(recover_codex_app_server_turn_after_read_error(std::move(failure), recovering(client), timeline_,
                                                                     live(), observers));
    }
    // Spawn 1 loses the turn; spawn 2 answers the rejoin's resume with `resumed` and then `after`.
    RejoinOutcome rejoin_after_loss(json resumed, json after = json::array(), json more_rules = json::array()) {
        // The turn is started and lost on spawn 1, and the resume is answered by spawn 2 alone.
        // The sync/ping rule is there for settle_spawn.
        json rules = json::array({lost_turn_start_rule("u"), empty_saved_items_rule(),
                                  {{"method", "sync/ping"}, {"actions", {{{"reply", json::object()}}}}},
                                  resume_turns_rule(2, json::array({std::move(resumed)}), std::move(after))});
        for (auto& r : more_rules) rules.push_back(r);
        scenario(rules);
        // The order of the two starts gives the spawn numbers the rules refer to, so first_ must
        // come before second_.
        first_ = start_client();
        second_ = start_client();
        if (!first_ || !second_) throw std::runtime_error("the fakes did not start");
        // Scripted before the recovery starts, since that is when the lease is asked for.
        registry_->answer(second_);
        auto failure = lose_the_stream(first_);
        // Recovery treats this kind of failure as a lost stream. With the Transport kind of
        // "handler failed" no rejoin is tried, and the tests below would check something else.
        EXPECT_EQ(failure.kind, CodexAppServerTurnFailureKind::NotificationStreamClosed) << failure.message;
        if (before_recovery_) before_recovery_();
        return recover(std::move(failure), first_);
    }
    // Counts what the fake has recorded up to now. An interrupt still on its way is not in it, so
    // where that matters settle_spawn is called first.
    int interrupts_of(int spawn) {
        int n = 0;
        for (const json& r : records()) {
            if (r["kind"] == "received" && r["spawn"] == spawn && r["message"].value("method", "") == "turn/interrupt") ++n;
        }
        return n;
    }
    // Everything spawn `spawn` read before its answer to a later request: the
    // queued abandon, if any, was written before it.
    void settle_spawn(const std::shared_ptr<CodexAppServerClient>& client) {
        // The scenario needs a sync/ping rule that covers this client's spawn.
        ASSERT_TRUE(on_caller(client->request("sync/ping", json::object())));
    }

    std::shared_ptr<CodexAppServerClient> first_, second_;
    std::optional<std::string> cwd_;
    // Runs once the stream is lost, before the recovery.
    std::function<void()> before_recovery_;
};

// The resumed turn is "inProgress", which is what leads to a rejoin instead of a settled result.
// Its text "lo" comes from the one delta the second app-server sends after the resume.
TEST_F(TurnRejoin, ATurnStillRunningIsRejoinedOnTheNewLeaseRegisteredAgainAndReadToItsEnd) {
    auto result = rejoin_after_loss({{"id", "u"}, {"status", "inProgress"}, {"items", json::array()}},
                                    json::array({delta("u", "lo"), turn_completed("u", "completed")}));
    // Asserted, not just expected, because std::get below throws if the result holds another
    // alternative.
    ASSERT_EQ(kind_of(result), "rejoined:lo");
    auto& rejoined = std::get<rejoin_result::Rejoined>(*result);
    EXPECT_EQ(rejoined.turn_id, "u");
    EXPECT_EQ(rejoined.connection.client, second_);
    EXPECT_TRUE(rejoined.connection.lease);
    EXPECT_NE(log().find("Rejoined Codex app-server running turn 't:u' after stream loss"), std::string::npos) << log();
    // The registration outlives the recovery itself. It stays until the guard in the result is
    // cleared, so whoever takes the result also takes over ending the registration.
    auto active = active_turns::active_codex_app_server_turn(session_);
    ASSERT_TRUE(active);
    EXPECT_EQ(active->turn_id, "u");
    EXPECT_EQ(active->run_id, run_id_);
    rejoined.guard.clear();
    EXPECT_FALSE(active_turns::active_codex_app_server_turn(session_));
    // A turn read to its end has nothing left to interrupt, and one lease was enough for the whole
    // rejoin.
    EXPECT_EQ(interrupts_of(2), 0);
    EXPECT_EQ(registry_->lease_count(), 1);
}

// The steer lane spawns of the session, each with whether the rejoined turn
// was registered when its drain was asked for.
struct SteerWakes {
    // Guards the list, since the observer can be called from a thread other than the one that
    // reads it.
    std::mutex mutex;
    std::vector<bool> registered;
};

TEST_F(TurnRejoin, TheRejoinedTurnKeepsTheOldClientsSettingsAndWakesTheSteerDrainsOnceRegistered) {
    auto wakes = std::make_shared<SteerWakes>();
    chat::outbox::service::commands::ScopedDrainSpawnObserver observer(
        [wakes, session = session_](const chat::outbox::service::commands::DrainSpawn& spawn) {
            // Wakes for other sessions and other kinds of drain are let through uncounted.
            if (spawn.session_id != session || spawn.kind != chat::outbox::service::commands::DrainSpawnKind::Steer) return;
            std::lock_guard lock(wakes->mutex);
            // Asks the registry at the moment of the wake. A wake that came before the
            // registration would store false, so comparing with {true} checks both the order and
            // that there was just one.
            wakes->registered.push_back(active_turns::active_codex_app_server_turn(session).has_value());
        });
    cwd_ = "/p";
    before_recovery_ = [this] {
        // What the first app-server knew of the turn; the new one knows nothing of it.
        first_->shared().publishers.turn_settings->put(
            {"t", "u"}, {.model = "gpt-5-codex", .effort = "low", .auto_accept = false,
                         .access_mode = ::tovalo::runtime::ChatAccessMode::ReadOnly});
    };
    auto result = rejoin_after_loss({{"id", "u"}, {"status", "inProgress"}, {"items", json::array()}},
                                    json::array({delta("u", "lo"), turn_completed("u", "completed")}));
    ASSERT_EQ(kind_of(result), "rejoined:lo");
    // The run's access joins two sources: the directory "/p" from the request's cwd_, and the
    // access mode from the settings of the old client.
    const auto access = chat::runs::registry::active_chat_run_access(session_, run_id_);
    ASSERT_TRUE(access);
    EXPECT_EQ(access->project_directory, "/p");
    EXPECT_EQ(access->access_mode, "read-only") << "the run goes on under the access its turn had, not the request's";
    {
        std::lock_guard lock(wakes->mutex);
        EXPECT_EQ(wakes->registered, std::vector<bool>{true}) << "one wake, after the turn was registered again";
    }
    // Ends the registration explicitly, so that the session has no active turn left when the test
    // is over.
    std::get<rejoin_result::Rejoined>(*result).guard.clear();
}

// A turn found completed is settled straight from the items in the resume reply. No events follow,
// and neither a registration nor a steer wake may happen.
TEST_F(TurnRejoin, ATurnThatCompletedMeanwhileGivesItsTextWithoutANewRegistration) {
    // Atomic because the observer may run on another thread.
    std::atomic<int> steer_wakes = 0;
    chat::outbox::service::commands::ScopedDrainSpawnObserver observer(
        [&steer_wakes](const chat::outbox::service::commands::DrainSpawn& spawn) {
            if (spawn.kind == chat::outbox::service::commands::DrainSpawnKind::Steer) ++steer_wakes;
        });
    auto result = rejoin_after_loss({{"id", "u"}, {"status", "completed"}, {"items", {agent_message("a", "All done.")}}});
    EXPECT_EQ(kind_of(result), "settled:All done.");
    EXPECT_FALSE(active_turns::active_codex_app_server_turn(session_));
    EXPECT_EQ(steer_wakes.load(), 0) << "no turn to steer";
    // Without this round trip a count of 0 might only mean that the fake had not yet read an
    // interrupt.
    settle_spawn(second_);
    EXPECT_EQ(interrupts_of(2), 0);
}

TEST_F(TurnRejoin, AnInterruptedTurnWithoutErrorSettlesWithoutText) {
    EXPECT_EQ(kind_of(rejoin_after_loss({{"id", "u"}, {"status", "interrupted"}, {"items", json::array()}})),
              "settled without text");
    EXPECT_FALSE(active_turns::active_codex_app_server_turn(session_));
}

// The error turns the same "interrupted" status from a settled turn into a failure. The turn has
// ended all the same, so no interrupt is sent after it.
TEST_F(TurnRejoin, AnInterruptedTurnWithAnErrorFailsWithThatTerminalFailureAndIsNotAbandoned) {
    auto result = rejoin_after_loss(
        {{"id", "u"}, {"status", "interrupted"}, {"error", {{"message", "usage limit"}, {"codex_error_info", "limit"}}}});
    ASSERT_EQ(kind_of(result), "terminal:usage limit");
    EXPECT_EQ(result.error().codex_error_info, "limit");
    EXPECT_NE(log().find("Failed to rejoin Codex app-server turn 't:u' after stream loss: usage limit"), std::string::npos)
        << log();
    settle_spawn(second_);
    EXPECT_EQ(interrupts_of(2), 0);
}

TEST_F(TurnRejoin, AFailedTurnFailsWithItsErrorAndIsNotAbandoned) {
    auto result = rejoin_after_loss({{"id", "u"}, {"status", "failed"}, {"error", {{"message", "model overloaded"}}}});
    // The message in the reply replaces that of the lost stream, so the caller sees why the turn
    // failed and not merely that the connection went away.
    ASSERT_EQ(kind_of(result), "terminal:model overloaded");
    ASSERT_TRUE(result.error().terminal_status);
    EXPECT_EQ(result.error().terminal_status->kind, TerminalStatusKind::Failed);
    EXPECT_NE(log().find("Failed to rejoin Codex app-server turn 't:u' after stream loss: model overloaded"),
              std::string::npos);
    settle_spawn(second_);
    EXPECT_EQ(interrupts_of(2), 0);
}

// The new app-server lists the lost turn as running, but nothing of it ever
// comes: the rejoin waits only so long, then interrupts it and ends it as
// interrupted, and the run (and the outbox behind it) goes on.
TEST_F(TurnRejoin, ARejoinedTurnThatNeverSpeaksEndsInterruptedAfterTheQuietBound) {
    // The resume rule has no events after its reply, so the rejoined turn stays silent. The
    // interrupt needs a rule on spawn 2 because that is where the turn now lives.
    scenario(json::array({lost_turn_start_rule("u"), empty_saved_items_rule(),
                          resume_turns_rule(2, json::array({{{"id", "u"}, {"status", "inProgress"}, {"items", json::array()}}})),
                          spawn_rule(2, "turn/interrupt", nullptr, {{{"reply", json::object()}}}),
                          {{"method", "sync/ping"}, {"actions", {{{"reply", json::object()}}}}}}));
    first_ = start_client();
    second_ = start_client();
    ASSERT_TRUE(first_ && second_);
    registry_->answer(second_);
    auto failure = lose_the_stream(first_);
    // Started without waiting, since the test itself has to move the caller's clock for the bound
    // to run out.
    auto running = tovalo::testing::start(*caller_, recover_codex_app_server_turn_after_read_error(
                                                        std::move(failure), recovering(first_), timeline_, live(), {}));
    // Time moves in steps of 5 ms until the turn is registered, so that the quiet bound is not
    // used up before the rejoin is in place.
    ASSERT_TRUE(tovalo::testing::eventually([&] {
        auto active = active_turns::active_codex_app_server_turn(session_);
        if ((active && active->turn_id == "u") || running.done()) return true;
        caller_clock_->advance(std::chrono::milliseconds(5));
        return false;
    })) << log();
    // The loop above also stops when the recovery has ended. This check makes sure it stopped for
    // the registration instead.
    ASSERT_FALSE(running.done()) << log();
    // Time passes in large steps from here: the reader's bound, whenever it
    // started counting, runs out.
    int steps = 0;
    ASSERT_TRUE(tovalo::testing::eventually([&] {
        if (running.done()) return true;
        caller_clock_->advance(std::chrono::seconds(30));
        ++steps;
        return false;
    })) << log();
    // Each pass that moves the clock adds 30 s, so the product is the time given since the
    // registration was seen: four steps would be 120 s. Fewer than the bound needs would mean that
    // the turn was given up too early.
    EXPECT_GE(steps * std::chrono::seconds(30), kRejoinedTurnQuietBound) << "it ended before its bound";
    auto result = running.take();
    ASSERT_FALSE(result);
    ASSERT_TRUE(result.error().terminal_status);
    // Interrupted and not failed: the recovery itself stopped the turn, and the app-server
    // reported no error.
    EXPECT_EQ(result.error().terminal_status->kind, TerminalStatusKind::Interrupted);
    // The interrupt is queued before the run ends, but the fake may not have
    // read it yet.
    settle_spawn(second_);
    // One interrupt, sent to the new client, which holds the rejoined turn.
    EXPECT_EQ(interrupts_of(2), 1);
    EXPECT_FALSE(active_turns::active_codex_app_server_turn(session_));
}

// With no new client to turn to, the recovery makes its last attempt on the old one: it interrupts
// the turn there, where it may still be running.
TEST_F(TurnRejoin, WithoutALeaseTheTurnIsAbandonedOnTheOldClientAndTheLeaseErrorIsReturned) {
    scenario(json::array({spawn_rule(1, "turn/interrupt", nullptr, {{{"reply", json::object()}}})}));
    first_ = start_client();
    ASSERT_TRUE(first_);
    const auto lease_error = AppError::validation_error("Codex is unavailable while Tovalo is shutting down.");
    // The scripted answer is an error, so the request for a lease fails and no second client comes
    // into play.
    registry_->answer(lease_error);
    // Built by hand, as the recovery goes by the failure it is given; no turn has to be started
    // and lost for this test.
    auto failure = CodexAppServerTurnFailure::transport_with_status(CodexAppServerTurnFailureKind::NotificationStreamClosed,
                                                                    "Codex app-server notification stream closed");
    auto result = recover(failure, first_);
    // The lease error takes the place of the stream's text and comes back as a transport failure.
    // It has no terminal status, because nothing is known of how the turn ended.
    ASSERT_EQ(kind_of(result), "transport:" + lease_error.to_string());
    EXPECT_FALSE(result.error().terminal_status);
    EXPECT_FALSE(result.error().codex_error_info);
    EXPECT_TRUE(fake_read_method("turn/interrupt"));
    EXPECT_EQ(interrupts_of(1), 1);
}

TEST_F(TurnRejoin, AFailureOfAnotherKindIsReturnedUnchangedAndAbandonedOnlyWithoutTerminalStatus) {
    scenario(json::array({spawn_rule(1, "turn/interrupt", nullptr, {{{"reply", json::object()}}}),
                          spawn_rule(1, "sync/ping", nullptr, {{{"reply", json::object()}}})}));
    first_ = start_client();
    ASSERT_TRUE(first_);
    // A terminal status says that the app-server ended the turn itself, so there is nothing to
    // rejoin or to interrupt.
    auto terminal = CodexAppServerTurnFailure::terminal(CodexAppServerTurnTerminalStatus::from_status_name("failed"),
                                                        app_server::types::terminal_failures::CodexAppServerTurnError{
                                                            "boom", std::string("info")});
    auto result = recover(terminal, first_);
    ASSERT_FALSE(result);
    // Compares the whole failure, so the message, the error info and the status must all come back
    // as they went in.
    EXPECT_EQ(result.error(), terminal);
    settle_spawn(first_);
    EXPECT_EQ(interrupts_of(1), 0) << "the turn already ended";

    // Without a terminal status the turn may still be running, so it is interrupted although the
    // failure is handed back as it was.
    auto transport = CodexAppServerTurnFailure::transport_with_status(CodexAppServerTurnFailureKind::Transport,
                                                                      "handler failed");
    auto unchanged = recover(transport, first_);
    ASSERT_FALSE(unchanged);
    EXPECT_EQ(unchanged.error(), transport);
    settle_spawn(first_);
    // The count covers both halves of the test. It was 0 after the terminal failure, so this one
    // interrupt belongs to the transport failure.
    EXPECT_EQ(interrupts_of(1), 1);
    EXPECT_EQ(registry_->lease_count(), 0) << "no rejoin is tried";
}

TEST_F(TurnRejoin, AnAbortNoticedDuringTheRejoinAbandonsTheRejoinedTurnAndReturnsTheAbortText) {
    // A complete goal, so the pause that goes before the interrupt gets a reply that can be read.
    const json paused = {{"goal",
                          {{"threadId", "t"}, {"objective", "o"}, {"status", "paused"}, {"tokenBudget", nullptr},
                           {"tokensUsed", 0}, {"timeUsedSeconds", 0}, {"createdAt", 1}, {"updatedAt", 2}}}};
    // Recorded before the stream is lost. The read in lose_the_stream still ends with the lost
    // stream, and the abort takes effect in the recovery.
    chat::runs::registry::record_aborted_chat_run(run_id_);
    // No events are scripted after the resume, because the abort ends the rejoin before the turn
    // is read to its end. Both the pause and the interrupt are answered by spawn 2, the leased
    // client.
    auto result = rejoin_after_loss({{"id", "u"}, {"status", "inProgress"}, {"items", json::array()}}, json::array(),
                                    json::array({spawn_rule(2, "thread/goal/set", nullptr, {{{"reply", paused}}}),
                                                 spawn_rule(2, "turn/interrupt", nullptr, {{{"reply", json::object()}}})}));
    // The run is told of the abort by the text of a transport failure, the same text the
    // cancellation code exports.
    EXPECT_EQ(kind_of(result), "transport:" + std::string(cancellation::kCodexRunAbortedMessage));
    // The rejoined turn must not stay registered, or the session would seem to have a turn that
    // can still be steered.
    EXPECT_FALSE(active_turns::active_codex_app_server_turn(session_));
    EXPECT_TRUE(fake_read_method("turn/interrupt"));
    EXPECT_GE(interrupts_of(2), 1);
}

TEST_F(TurnRejoin, ObserversAreRestartedOnlyWhenTheLeasedClientChanges) {
    // A completed turn settles at once, which keeps both recoveries short and leaves just the
    // handling of the observers to compare.
    const json completed = {{"id", "u"}, {"status", "completed"}, {"items", {agent_message("a", "ok")}}};
    // Both spawns answer the resume, as the first recovery leases the old client again and the
    // second one the new client.
    scenario(json::array({empty_saved_items_rule(), resume_turns_rule(1, json::array({completed})),
                          resume_turns_rule(2, json::array({completed}))}));
    first_ = start_client();
    second_ = start_client();
    ASSERT_TRUE(first_ && second_);
    // Held in an optional whose address goes to the recovery, which can put a restarted observer
    // in its place.
    std::optional<ObservedApprovalRequests> approvals;
    approvals.emplace(ObservedApprovalRequests::start(first_, app_, session_, run_id_, "t", "t"));
    // Serves only as a mark of identity: a restart makes a new state, so an unchanged pointer
    // means that the observers were left alone. It is compared and never followed.
    const auto* first_state = approvals->cleanup().state.get();
    const auto stream_closed = CodexAppServerTurnFailure::transport_with_status(
        CodexAppServerTurnFailureKind::NotificationStreamClosed, "Codex app-server notification stream closed");

    registry_->answer(first_);
    EXPECT_EQ(kind_of(recover(stream_closed, first_, {&approvals, nullptr, std::nullopt})), "settled:ok");
    ASSERT_TRUE(approvals);
    EXPECT_EQ(approvals->cleanup().state.get(), first_state) << "the same client keeps its observers";

    {
        std::lock_guard lock(registry_->mutex);
        // Removes what was scripted for the first recovery, so that the next lease gives second_.
        // The inner scope releases the mutex before answer() is called.
        registry_->script.clear();
    }
    registry_->answer(second_);
    // The failed turn still names first_ as its client while the lease now gives second_. That
    // difference is what makes the recovery restart the observers.
    EXPECT_EQ(kind_of(recover(stream_closed, first_, {&approvals, nullptr, std::nullopt})), "settled:ok");
    ASSERT_TRUE(approvals);
    EXPECT_NE(approvals->cleanup().state.get(), first_state);
    // The restarted observers watch the leased client but keep the thread.
    EXPECT_EQ(approvals->cleanup().client, second_);
    EXPECT_EQ(approvals->cleanup().thread_id, "t");
    // The observers started here are stopped before the test ends, while the clients and the
    // caller's runtime still exist.
    pumped_void(approvals->stop());
}

} // namespace
} // namespace tovalo::agents::codex::turns::lifecycle::recovery::connection
