// Responses mapped to results or errors, the turn a resume rejoins, and the
// ways a pending request ends without its response.
#include "agents/codex/app_server/actor/pending.hpp"
#include "agents/codex/app_server/notification_routing/routing.hpp"
#include "support/hang_guard.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace tovalo::agents::codex::app_server::actor::pending {
namespace {

using json = nlohmann::json;
using namespace std::chrono_literals;
using types::notifications::CodexAppServerNotification;

// Flattens a success and a failure into one comparable shape, so that a single table can hold
// both: a success has the code "OK" and its value as dumped JSON in detail.
struct Mapped {
    std::string code;
    std::string detail;
    bool operator==(const Mapped&) const = default;
};

// The code and the detail are compared separately, which leaves out the prefix that to_string()
// puts before the detail.
Mapped mapped(std::string_view method, const json& response) {
    auto result = app_server_response_result(method, response);
    if (result) return {"OK", result->dump()};
    return {std::string(result.error().code()), result.error().detail()};
}

// The same error maps differently by method, and the kinds have an order. sourceUnavailable wins
// even for turn/steer; any other error of turn/steer is a rejection; threadNotFound has its own
// code for thread/resume, while thread/read reports it as a general failure.
TEST(PendingRequests, ResponsesMapInOrder) {
    // This error and the next share the number -32600, so the mapping has to look at data.code to
    // tell them apart.
    const json source = {{"code", -32600}, {"message", "m"}, {"data", {{"code", "sourceUnavailable"}}}};
    const json steer = {{"code", -32600}, {"message", "busy"}};
    const json missing = {{"code", 1}, {"data", {{"code", "threadNotFound"}}}};
    struct Case {
        const char* method;
        json response;
        Mapped expected;
    };
    // Two edges are easy to lose: a response with neither result nor error succeeds with null, and
    // an error that is a plain string, such as "boom", is still reported, quoted as JSON.
    const std::vector<Case> cases = {
        {"thread/read", {{"id", 1}, {"result", {{"a", 1}}}}, {"OK", R"({"a":1})"}},
        {"thread/read", {{"id", 1}}, {"OK", "null"}},
        {"thread/resume", {{"id", 1}, {"error", source}}, {"CODEX_SOURCE_ERROR", "codex app-server thread/resume failed: " + source.dump()}},
        {"turn/steer", {{"id", 1}, {"error", source}}, {"CODEX_SOURCE_ERROR", "codex app-server turn/steer failed: " + source.dump()}},
        {"turn/steer", {{"id", 1}, {"error", steer}}, {"CODEX_APP_SERVER_TURN_STEER_REJECTED", steer.dump()}},
        {"turn/start", {{"id", 1}, {"error", steer}}, {"EXTERNAL_SERVICE_ERROR", "codex app-server turn/start failed: " + steer.dump()}},
        {"thread/resume", {{"id", 1}, {"error", missing}}, {"CODEX_APP_SERVER_THREAD_NOT_FOUND", ""}},
        {"thread/read", {{"id", 1}, {"error", missing}}, {"EXTERNAL_SERVICE_ERROR", "codex app-server thread/read failed: " + missing.dump()}},
        {"thread/read", {{"id", 1}, {"error", "boom"}}, {"EXTERNAL_SERVICE_ERROR", R"(codex app-server thread/read failed: "boom")"}},
    };
    for (const auto& c : cases) EXPECT_EQ(mapped(c.method, c.response), c.expected) << c.method << " " << c.response;
}

// The id is trimmed, so " u1 " becomes "u1", and it must then be a string that is not empty.
TEST(PendingRequests, TurnStartNeedsATurnId) {
    EXPECT_EQ(*turn_start_from_response({{"turn", {{"id", " u1 "}}}}), "u1");
    // An id of blanks, a numeric id, a turn that is not an object and a null result must all give
    // the same error; none may throw from the JSON access.
    for (const json& result : {json{{"turn", {{"id", "   "}}}}, json{{"turn", {{"id", 3}}}}, json{{"turn", "u1"}}, json()}) {
        auto failed = turn_start_from_response(result);
        ASSERT_FALSE(failed) << result;
        EXPECT_EQ(failed.error().to_string(), "External service error: turn/start returned no turn id");
    }
}

// A JSON array of the turns: a braced list of one JSON value initialises a copy
// of that value, not an array holding it.
json resume_result(json turns, json id = "t") { return {{"thread", {{"id", std::move(id)}, {"turns", std::move(turns)}}}}; }
json turn(const char* id, const char* status) { return {{"id", id}, {"status", status}}; }

// Without an expected turn, a running one is preferred and otherwise the last finished one is
// taken. With an expected turn, that one is returned or the call fails.
TEST(PendingRequests, TheTurnAResumeRejoins) {
    // Flattens the three outcomes into one string: an error, success without a turn ("none"), or
    // the id of the chosen turn.
    auto chosen = [](json result, std::optional<std::string> expected = std::nullopt) -> std::string {
        auto turn = rejoin_turn_from_thread_resume_response(result, "t", expected);
        if (!turn) return "error: " + turn.error().detail();
        return *turn ? (**turn)["id"].get<std::string>() : "none";
    };
    // The running b is chosen although c stands after it, so the status counts for more than the
    // position.
    EXPECT_EQ(chosen(resume_result(json::array({turn("a", "completed"), turn("b", "inProgress"), turn("c", "failed")}))), "b");
    // Nothing is running, so the last turn with a recognized status is taken: d is skipped for its
    // "queued", which leaves c.
    EXPECT_EQ(chosen(resume_result(json::array({turn("a", "completed"), turn("c", "failed"), turn("d", "queued")}))), "c");
    EXPECT_EQ(chosen(resume_result(json::array())), "none");
    EXPECT_EQ(chosen(resume_result(json::array({turn("a", "queued")}))), "none");
    // The expected turn a wins over the running b.
    EXPECT_EQ(chosen(resume_result(json::array({turn("a", "completed"), turn("b", "inProgress")})), "a"), "a");
    EXPECT_EQ(chosen(resume_result(json::array({turn("a", "completed")})), "z"), "error: thread/resume returned no expected turn 'z'");
    // Without an expected turn the same list gives "none" above. Once the caller has named the
    // turn, an unrecognized status is an error.
    EXPECT_EQ(chosen(resume_result(json::array({turn("a", "queued")})), "a"),
              "error: thread/resume returned expected turn 'a' without a recognized status");
    EXPECT_EQ(chosen(json::object()), "error: thread/resume returned no thread");
    EXPECT_EQ(chosen(resume_result(json::array(), 5)), "error: thread/resume returned no thread id");
    EXPECT_EQ(chosen(resume_result(json::array(), "t2")), "error: thread/resume returned thread 't2' for expected thread 't'");
    // A missing list of turns is an error, while the empty list further up means a thread without
    // turns.
    EXPECT_EQ(chosen({{"thread", {{"id", "t"}}}}), "error: thread/resume returned no turns");
}

// Keeps both ends of a notification channel, so a test can hand the sender to a pending request
// and watch through the receiver whether it is still alive.
struct Probe {
    NotificationSender sender;
    platform::async::Receiver<CodexAppServerNotification> receiver;
};

Probe reader() {
    auto [sender, receiver] = platform::async::channel<CodexAppServerNotification>(4);
    return {std::move(sender), std::move(receiver)};
}

// Asking for the route must leave the request as it was, since the real answer still has to go
// through the same reply.
TEST(PendingRequests, RunningResumeRouteIsAQuery) {
    auto probe = reader();
    auto [reply, answer] = platform::async::oneshot<Result<std::optional<json>>>();
    PendingAppServerRequest request{"thread/resume", std::nullopt,
                                    ResumeReply{"t", std::nullopt, std::move(probe.sender), std::move(reply)}, MonoTime{}, 0};
    // The thread comes from the request's own ResumeReply and the turn from the response, which
    // together make {t, b}.
    EXPECT_EQ(request.running_resume_turn_route({{"result", resume_result(json::array({turn("b", "inProgress")}))}}),
              (TurnRouteKey{"t", "b"}));
    // A completed turn can be rejoined but needs no route, because nothing more is expected from
    // it.
    EXPECT_EQ(request.running_resume_turn_route({{"result", resume_result(json::array({turn("b", "completed")}))}}), std::nullopt);
    EXPECT_EQ(request.running_resume_turn_route({{"error", "x"}}), std::nullopt);
    EXPECT_EQ(request.running_resume_turn_route(json::object()), std::nullopt);
    // After four queries the reply is still unused.
    EXPECT_FALSE(answer.try_receive());
}

// Steps through the deadlines by passing the time in, so nothing sleeps: 2 and 3 are due at +10 s,
// 4 at +20 s and 1 at +30 s.
TEST(PendingRequests, ExpiryAnswersDueEntriesAndDropsTheirReaders) {
    const MonoTime t0{std::chrono::seconds(100)};
    PendingAppServerRequests table;
    EXPECT_EQ(next_pending_deadline(table), std::nullopt);

    auto [v1, a1] = platform::async::oneshot<Result<json>>();
    auto [v2, a2] = platform::async::oneshot<Result<json>>();
    auto [v3, a3] = platform::async::oneshot<Result<json>>();
    auto probe = reader();
    auto [s4, a4] = platform::async::oneshot<Result<CodexAppServerTurnStart>>();
    table.emplace(1, PendingAppServerRequest{"thread/read", std::nullopt, ValueReply{std::move(v1)}, t0 + 30s, 0});
    table.emplace(2, PendingAppServerRequest{"model/list", std::nullopt, ValueReply{std::move(v2)}, t0 + 10s, 0});
    table.emplace(3, PendingAppServerRequest{"account/read", std::nullopt, ValueReply{std::move(v3)}, t0 + 10s, 0});
    table.emplace(4, PendingAppServerRequest{"turn/start", std::nullopt,
                                             TurnStartReply{"t", std::move(probe.sender), std::move(s4)}, t0 + 20s, 0});
    // The nearest deadline counts, not that of the first entry, which is due at +30 s.
    EXPECT_EQ(next_pending_deadline(table), t0 + 10s);

    notification_routing::PendingRegistrationBuffer buffer;
    // A claimed notification of thread t waits for the turn start, then is
    // pruned with it; its agent communication comes back.
    const json communication = {{"type", "interAgentCommunication"}};
    // Returning nothing means that the notification was kept, because the pending start for thread
    // t may turn out to own it. Without such a request it would have been handed back.
    ASSERT_FALSE(notification_routing::buffer_pending_start_notification(
        buffer, CodexAppServerNotification{types::notifications::ItemCompleted{1, "t", "u", communication}}));

    // At +9 s nothing is due and the table must be untouched; at +10 s exactly an entry counts as
    // expired.
    EXPECT_TRUE(expire_pending_app_server_requests(table, buffer, t0 + 9s).empty());
    EXPECT_EQ(table.size(), 4u);
    // Two equal deadlines in one pass.
    EXPECT_TRUE(expire_pending_app_server_requests(table, buffer, t0 + 10s).empty());
    EXPECT_EQ(table.size(), 2u);
    EXPECT_EQ((*a2.try_receive())->error().detail(), "codex app-server model/list timed out before completion");
    EXPECT_EQ((*a3.try_receive())->error().detail(), "codex app-server account/read timed out before completion");
    EXPECT_EQ((*a3.try_receive()).has_value(), false);

    auto pruned = expire_pending_app_server_requests(table, buffer, t0 + 20s);
    // With request 4 gone, no pending start can claim the buffered item of thread t. Expiry
    // returns its communication to the caller, since dropping it with the buffer would lose it.
    ASSERT_EQ(pruned.size(), 1u);
    EXPECT_EQ(pruned[0].item, communication);
    EXPECT_TRUE(buffer.empty());
    EXPECT_EQ((*a4.try_receive())->error().to_string(),
              "External service error: codex app-server turn/start timed out before completion");
    // The turn reply took the reader's only sender with it.
    EXPECT_EQ(probe.receiver.try_recv(), std::nullopt);
    // try_recv gives nullopt for an empty channel as well as for a closed one, so a full recv is
    // needed to tell them apart. The outer optional says that it ended within the guard, the inner
    // one that the channel was closed.
    auto ended = platform::async::block_on(platform::async::Runtime::global(), probe.receiver.recv(), tovalo::testing::kHangGuard);
    ASSERT_TRUE(ended);
    EXPECT_EQ(*ended, std::nullopt);
    // Request 1 has outlived both passes and now sets the next deadline.
    EXPECT_EQ(next_pending_deadline(table), t0 + 30s);
}

// Covers two kinds of reply, a plain value and a resume, because each has to turn the text into
// its own result type. The deadlines are left at their default, since failing the table does not
// depend on them.
TEST(PendingRequests, FailingAllAnswersEachWithTheText) {
    PendingAppServerRequests table;
    auto [v1, a1] = platform::async::oneshot<Result<json>>();
    auto probe = reader();
    auto [r2, a2] = platform::async::oneshot<Result<std::optional<json>>>();
    table.emplace(7, PendingAppServerRequest{"thread/read", std::nullopt, ValueReply{std::move(v1)}, MonoTime{}, 0});
    table.emplace(8, PendingAppServerRequest{"thread/resume", "t",
                                             ResumeReply{"t", "u", std::move(probe.sender), std::move(r2)}, MonoTime{}, 0});
    fail_pending_app_server_requests(table, "Codex app-server actor shutting down");
    EXPECT_TRUE(table.empty());
    EXPECT_EQ((*a1.try_receive())->error().to_string(), "External service error: Codex app-server actor shutting down");
    EXPECT_EQ((*a2.try_receive())->error().detail(), "Codex app-server actor shutting down");
    // The reader's sender was inside the resume reply, so its channel has to end here too;
    // otherwise the reader would wait for a turn that no longer has an owner.
    auto ended = platform::async::block_on(platform::async::Runtime::global(), probe.receiver.recv(), tovalo::testing::kHangGuard);
    ASSERT_TRUE(ended);
    EXPECT_EQ(*ended, std::nullopt);
}

} // namespace
} // namespace tovalo::agents::codex::app_server::actor::pending
