// One-shot ephemeral text turns against the scripted fake app-server: what
// the thread and turn starts carry, the trimmed answer, and the clean-up on
// every path. The call runs on the caller runtime, whose clock the test
// moves; the actor keeps its own.
#include "agents/codex/app_server/one_shot/one_shot.hpp"

#include "agents/codex/app_server/client/fake_client_fixture.hpp"
#include "platform/async/runtime.hpp"

#include <thread>

namespace tovalo::agents::codex::app_server::one_shot_tests {
namespace {

using namespace testing_support;
using namespace std::chrono_literals;

// One scripted action that makes the fake send a notification. The helpers below fix the ids t1,
// u1 and m, and these must agree with the ids in the scripted replies to thread/start and
// turn/start for the turn to be recognised as the one asked for.
json notify(std::string method, json params) { return {{"notify", std::move(method)}, {"params", std::move(params)}}; }
json delta(std::string text) {
    return notify("item/agentMessage/delta", {{"threadId", "t1"}, {"turnId", "u1"}, {"itemId", "m"}, {"delta", std::move(text)}});
}
json turn_end(std::string status) {
    return notify("turn/completed", {{"threadId", "t1"}, {"turn", {{"id", "u1"}, {"status", std::move(status)}}}});
}
json thread_started() { return rule("thread/start", {{{"reply", {{"thread", {{"id", "t1"}}}}}}}); }
// Puts the reply that names turn u1 first and the notifications after it in the order given. A
// test can therefore place a delta behind the turn's end just by listing it last.
json turn_rule(json notifications) {
    json actions = json::array({{{"reply", {{"turn", {{"id", "u1"}, {"status", "inProgress"}}}}}}});
    for (auto& n : notifications) actions.push_back(n);
    return rule("turn/start", actions);
}
json unload_ok() { return rule("thread/unload", {{{"reply", json::object()}}}); }

class CodexOneShotText : public FakeClientTest {
protected:
    // Starts the client and then the call on the caller runtime without waiting for it. The tests
    // write their scenario before coming here. Prompt and model are both padded because they are
    // treated differently: the prompt is sent as it stands, the model trimmed.
    tovalo::testing::Started<Result<std::string>> ask(std::optional<std::string> cwd = std::nullopt) {
        auto client = start_client();
        return tovalo::testing::start(*caller_, one_shot::complete_ephemeral_text("  Name this session  ", " gpt-x ",
                                                                                   std::string("low"), std::move(cwd), client));
    }
    // Moves the caller's clock in small steps while the reader waits on it
    // (its poll or its drain beside the 120-second limit) until the call ends.
    Result<std::string> finish(tovalo::testing::Started<Result<std::string>>& call) {
        // The clock moves only once the reader has waited through three looks in
        // a row: a line the app-server already wrote (a delta after the turn's
        // end) is then read, however long a loaded machine takes to get to it.
        const auto end = std::chrono::steady_clock::now() + 60s;
        int waiting_looks = 0;
        while (!call.done() && std::chrono::steady_clock::now() < end) {
            // Two sleepers are the reader's wait and the limit beside it. With fewer, the reader
            // is busy or has not got there yet, and the count starts again from zero, so the three
            // looks have to be consecutive.
            waiting_looks = caller_->manual_sleepers() >= 2 ? waiting_looks + 1 : 0;
            if (waiting_looks >= 3) {
                caller_clock_->advance(75ms);
                waiting_looks = 0;
            }
            std::this_thread::sleep_for(20ms);
        }
        EXPECT_TRUE(call.done()) << "the call did not end";
        // The EXPECT above records the failure but does not leave the function. This return keeps
        // take() from being called on a call that has not ended.
        if (!call.done()) return Err(AppError::internal_error("did not end"));
        return call.take();
    }
    std::vector<std::string> methods_sent() {
        std::vector<std::string> out;
        for (const json& r : records()) {
            // Messages without a method, such as plain replies, are skipped. back() on the result
            // is thus the last request or notification the fake received, not simply its last
            // line.
            if (r["kind"] == "received" && r["message"].contains("method")) out.push_back(r["message"]["method"]);
        }
        return out;
    }
    // Waits for the method to arrive and returns the params of its first occurrence. If it does
    // not arrive, or has no params, the result is a null json.
    json params_of(const std::string& method) {
        auto seen = received_until([&](const json& m) { return m.value("method", "") == method; });
        for (const json& m : seen) {
            if (m.value("method", "") == method) return m.value("params", json());
        }
        return json();
    }
    // The prefix keeps an answer from being mistaken for an error text, so one string comparison
    // checks both the outcome and its content.
    static std::string text(const Result<std::string>& r) { return r ? "text:" + *r : r.error().to_string(); }
};

TEST_F(CodexOneShotText, AnEphemeralReadOnlyTurnGivesTheTrimmedAnswerIncludingDrainedDeltas) {
    // The last delta comes after the turn's end and counts only if the reader drains what is still
    // arriving. The pieces join to "  Fix the bug  ", and trimming happens on the joined text: the
    // blanks between the words survive.
    scenario(json::array({thread_started(), turn_rule({delta("  Fix "), delta("the"), turn_end("completed"), delta(" bug  ")}),
                          unload_ok()}));
    auto call = ask(dir_.path().string() + "  ");
    EXPECT_EQ(text(finish(call)), "text:Fix the bug");

    json start = params_of("thread/start");
    EXPECT_EQ(start["ephemeral"], true);
    EXPECT_EQ(start["permissions"], ":read-only");
    EXPECT_EQ(start["approvalPolicy"], "never");
    EXPECT_EQ(start["model"], "gpt-x");
    EXPECT_EQ(start["cwd"], dir_.path().string());
    EXPECT_EQ(start["experimentalRawEvents"], false);
    EXPECT_EQ(start["historyMode"], "paginated");
    EXPECT_FALSE(start.contains("dynamicTools"));
    EXPECT_FALSE(start.contains("config"));
    const std::string instructions = start["developerInstructions"];
    // The comparison below uses the constant itself and would follow any change made to it. The
    // fixed length makes an edit that changes the size of the instructions show up here.
    EXPECT_EQ(instructions.size(), 146u);
    EXPECT_EQ(instructions, one_shot::kEphemeralDeveloperInstructions);

    json turn = params_of("turn/start");
    EXPECT_EQ(turn["threadId"], "t1");
    // The prompt keeps its blanks, unlike the model and the working directory.
    EXPECT_EQ(turn["input"], (json::array({{{"type", "text"}, {"text", "  Name this session  "}, {"text_elements", json::array()}}})));
    EXPECT_EQ(turn["effort"], "low");
    EXPECT_EQ(turn["permissions"], ":read-only");
    EXPECT_EQ(turn["approvalPolicy"], "never");
    EXPECT_EQ(turn["cwd"], dir_.path().string());
    EXPECT_FALSE(turn.contains("clientUserMessageId"));
    EXPECT_FALSE(turn.contains("serviceTier"));
    EXPECT_EQ(params_of("thread/unload"), (json{{"threadId", "t1"}}));
    EXPECT_EQ(methods_sent().back(), "thread/unload");
}

TEST_F(CodexOneShotText, ABlankOrMissingWorkingDirectoryIsLeftOut) {
    // Builds the request directly, with no app-server involved, so each kind of unusable directory
    // is checked at the options. The blank one is then also followed through to the messages sent.
    for (std::string cwd : {std::string("   "), (dir_.path() / "missing").string()}) {
        SCOPED_TRACE(cwd);
        auto request = one_shot::ephemeral_text_request("p", "m", std::nullopt, cwd);
        EXPECT_FALSE(request.options.cwd.has_value());
        EXPECT_TRUE(request.options.ephemeral);
        EXPECT_EQ(request.options.access_mode, tovalo::runtime::ChatAccessMode::ReadOnly);
        EXPECT_FALSE(request.thread_id.has_value());
        EXPECT_FALSE(request.client_user_message_id.has_value());
    }
    scenario(json::array({thread_started(), turn_rule({delta("ok"), turn_end("completed")}), unload_ok()}));
    auto call = ask("   ");
    EXPECT_EQ(text(finish(call)), "text:ok");
    EXPECT_FALSE(params_of("thread/start").contains("cwd"));
    EXPECT_FALSE(params_of("turn/start").contains("cwd"));
}

TEST_F(CodexOneShotText, AWhiteSpaceAnswerFailsAfterTheThreadIsUnloaded) {
    // The turn itself completes, but " \n " trims to nothing, which is reported as an error. The
    // unload is still the last method sent, so this failure does not leave the thread loaded.
    scenario(json::array({thread_started(), turn_rule({delta(" \n "), turn_end("completed")}), unload_ok()}));
    auto call = ask();
    EXPECT_EQ(text(finish(call)), "External service error: Codex app-server returned an empty text response");
    EXPECT_EQ(methods_sent().back(), "thread/unload");
}

TEST_F(CodexOneShotText, AFailedTurnIsAbandonedAndUnloaded) {
    // The text "half" has already arrived and is discarded, since a failed turn gives no partial
    // answer. The rules list the unload before the interrupt, but the order checked below is that
    // of sending: interrupt first.
    scenario(json::array({thread_started(), turn_rule({delta("half"), turn_end("failed")}), unload_ok(),
                          rule("turn/interrupt", {{{"reply", json::object()}}})}));
    auto call = ask();
    EXPECT_EQ(text(finish(call)), "External service error: Codex app-server turn failed");
    // The unload is the later of the two, so waiting for it brings in the interrupt as well. The
    // filter then reduces the messages to these two methods to compare their order.
    auto sent = received_until([](const json& m) { return m.value("method", "") == "thread/unload"; });
    std::vector<std::string> tail;
    for (const json& m : sent) {
        if (m.contains("method") && (m["method"] == "turn/interrupt" || m["method"] == "thread/unload")) tail.push_back(m["method"]);
    }
    EXPECT_EQ(tail, (std::vector<std::string>{"turn/interrupt", "thread/unload"}));
    EXPECT_EQ(params_of("turn/interrupt"), (json{{"threadId", "t1"}, {"turnId", "u1"}}));
}

TEST_F(CodexOneShotText, AReadBeyond120SecondsIsAbandonedAndFails) {
    // The turn starts but sends neither text nor an end, which leaves the limit as what must end
    // the call.
    scenario(json::array({thread_started(), turn_rule(json::array()), unload_ok(),
                          rule("turn/interrupt", {{{"reply", json::object()}}})}));
    auto call = ask();
    // Reading: the reader's poll beside the limit.
    tovalo::testing::advance_when_asleep(*caller_, *caller_clock_, 2, 119s);
    ASSERT_TRUE(tovalo::testing::eventually([&] { return tovalo::testing::still_asleep_within(*caller_, 1s); }));
    EXPECT_FALSE(call.done());
    // 119 seconds have passed without ending the call; this one makes it exactly 120, so the limit
    // is shown to lie between the two.
    caller_clock_->advance(1s);
    ASSERT_TRUE(call.wait());
    EXPECT_EQ(text(call.take()), "External service error: Codex app-server one-shot request timed out after 120 seconds");
    EXPECT_TRUE(fake_read_method("turn/interrupt"));
    EXPECT_TRUE(fake_read_method("thread/unload"));
}

TEST_F(CodexOneShotText, AFailedUnloadOnlyLogsAndKeepsTheAnswer) {
    scenario(json::array({thread_started(), turn_rule({delta("Title"), turn_end("completed")}),
                          rule("thread/unload", {{{"error", {{"code", -1}, {"message", "gone"}}}}})}));
    // Capturing begins before the call, since the warning is written while the call cleans up. The
    // answer was complete by then, and the failed unload does not replace it.
    platform::log::capture_start();
    auto call = ask();
    EXPECT_EQ(text(finish(call)), "text:Title");
    const std::string logs = platform::log::capture_take();
    EXPECT_NE(logs.find("WARN app::agents::codex::app_server::runtime::one_shot: Failed to unload ephemeral Codex "
                        "app-server thread 't1': External service error: codex app-server thread/unload failed: "
                        "{\"code\":-1,\"message\":\"gone\"}"),
              std::string::npos)
        << logs;
}

TEST_F(CodexOneShotText, AFailedTurnStartUnloadsTheThreadAndReturnsItsError) {
    // The thread exists although its turn does not, so it still has to be unloaded. The error
    // handed back is that of the turn start, not one from the clean-up.
    scenario(json::array({thread_started(), rule("turn/start", {{{"error", {{"code", -1}, {"message", "no turn"}}}}}),
                          unload_ok()}));
    auto call = ask();
    auto result = finish(call);
    ASSERT_FALSE(result);
    EXPECT_NE(result.error().to_string().find("no turn"), std::string::npos) << result.error().to_string();
    EXPECT_EQ(methods_sent().back(), "thread/unload");
}

TEST_F(CodexOneShotText, AFailedThreadStartReturnsItsErrorWithNothingToCleanUp) {
    // No thread id was ever received, so there is nothing an unload could name. The loop below
    // checks that the call stopped without trying a turn.
    scenario(json::array({rule("thread/start", {{{"error", {{"code", -1}, {"message", "no thread"}}}}})}));
    auto call = ask();
    auto result = finish(call);
    ASSERT_FALSE(result);
    EXPECT_NE(result.error().to_string().find("no thread"), std::string::npos) << result.error().to_string();
    for (const auto& m : methods_sent()) EXPECT_NE(m, "turn/start");
}

} // namespace
} // namespace tovalo::agents::codex::app_server::one_shot_tests
