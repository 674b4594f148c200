/*
 * Sends requests through the remote API's entry and checks which stage answers, and with what
 * code. The stages run in the order snake_case keys, permission, idempotency key, routing to a
 * namespace handler; some requests break two rules at once to show which comes first. The handler
 * is scripted through script_, whose behaviour and gate the tests set. Its call counter at 0 shows
 * that a refused request never reached it.
 */
#include "remote_api_fixture.hpp"

#include "platform/json/json.hpp"
#include "platform/log/log.hpp"
#include "remote_api/router/request_policy.hpp"

#include <gtest/gtest.h>

namespace tovalo::remote_api::testing {
namespace {

using nlohmann::json;

class EntryAndRouter : public RemoteApiTest {};

TEST_F(EntryAndRouter, SnakeCaseKeysAreRefusedWithTheirPathBeforePermission) {
    struct Case {
        std::string_view params;
        std::string_view path;
    };
    // The path joins keys with dots and puts array positions in brackets, and it starts with a
    // bracket when params is itself an array. With two bad keys in one object a_key is named
    // although b_key is written first, as a nlohmann object keeps its keys sorted.
    const std::vector<Case> cases = {
        {R"({"sessionId":"s","project_dir":"/p"})", "project_dir"},
        {R"({"outer":{"inner_key":1}})", "outer.inner_key"},
        {R"({"items":[{"a_b":1}]})", "items[0].a_b"},
        {R"([{"x_y":1}])", "[0].x_y"},
        {R"({"b_key":1,"a_key":2})", "a_key"},
        {R"({"_lead":1})", "_lead"},
    };
    // The user has no permissions at all, so -32602 rather than -32001 shows that the keys are
    // looked at first.
    const UserContext no_permission{"u", "d", {}};
    platform::log::set_filter("debug");
    for (const auto& c : cases) {
        platform::log::capture_start();
        const auto response = call_as(request("session.get", MUST(platform::json::parse(c.params))), no_permission);
        const auto log = platform::log::capture_take();
        ASSERT_TRUE(response.error) << c.params;
        EXPECT_EQ(response.error->code, -32602);
        EXPECT_EQ(response.error->message, fmt::format("snake_case key not allowed: {}", c.path));
        EXPECT_FALSE(response.error->data);
        EXPECT_EQ(response.correlation_id, "c1");
        // This line is logged once the key check is passed, even for a call that is then denied,
        // so its absence shows how early the refusal came.
        EXPECT_EQ(log.find("Command dispatched successfully"), std::string::npos);
    }
    EXPECT_EQ(script_->calls.load(), 0);
    // Only keys count.
    EXPECT_FALSE(call(request("session.get", json{{"name", "a_b_c"}})).error);
}

TEST_F(EntryAndRouter, PermissionThenKeyPolicyThenRouting) {
    platform::log::set_filter("debug");
    platform::log::capture_start();
    // The method has no dot either, but the missing permission is what gets answered, not the bad
    // name. Neither "RPC" nor "read" grants it.
    const auto denied = call_as(request("nodot"), UserContext{"u", "d", {"RPC", "read"}});
    EXPECT_NE(platform::log::capture_take().find("Command dispatched successfully: correlation_id=c1"), std::string::npos);
    EXPECT_EQ(to_json_text(denied),
              R"({"correlationId":"c1","result":null,"error":{"code":-32001,"message":"Insufficient permissions for RPC operations"},"isFinal":true})");

    struct Case {
        std::string method;
        std::optional<std::string> key;
        int code;
        std::string message;
    };
    // The limit counts the key's bytes as sent: a blank on each side of 255 letters makes 257 and
    // is refused. A name that is not exactly a mutating method skips the key check, so "files",
    // ".create" and "Session.create" get as far as routing without a key.
    const std::vector<Case> cases = {
        {"session.syncHistoryState", std::nullopt, -32602, "Method 'session.syncHistoryState' requires a non-blank idempotencyKey"},
        {"session.create", std::string(" \t"), -32602, "Method 'session.create' requires a non-blank idempotencyKey"},
        {"session.create", std::string(257, 'k'), -32602, "idempotencyKey exceeds the 256-byte limit"},
        {"session.create", " " + std::string(255, 'k') + " ", -32602, "idempotencyKey exceeds the 256-byte limit"},
        {"files", std::nullopt, -32601,
         "Method not found: Method 'files' must use <namespace>.<action>. Supported namespaces: session, run, files, system"},
        {".create", std::nullopt, -32601,
         "Method not found: Unsupported namespace '' in method '.create'. Supported namespaces: session, run, files, system"},
        {"Session.create", std::nullopt, -32601,
         "Method not found: Unsupported namespace 'Session' in method 'Session.create'. Supported namespaces: session, run, files, system"},
    };
    for (const auto& c : cases) {
        const auto response = call(request(c.method, json::object(), c.key));
        ASSERT_TRUE(response.error) << c.method;
        EXPECT_EQ(response.error->code, c.code) << c.method;
        EXPECT_EQ(response.error->message, c.message);
        EXPECT_FALSE(response.error->data);
    }
    EXPECT_EQ(script_->calls.load(), 0);

    // 256 bytes pass, spaces included; reads and unknown names ignore any key.
    EXPECT_FALSE(call(request("session.create", json::object(), " " + std::string(254, 'k') + " ")).error);
    EXPECT_FALSE(call(request("session.getHistoryState")).error);
    // The namespace ends at the first dot, so this goes to run with its full name. It is not the
    // mutating run.chatOutboxSubmit and needs no key.
    const auto routed = call(request("run.chatOutboxSubmit.more"));
    ASSERT_TRUE(routed.result);
    EXPECT_EQ((*routed.result)["method"], "run.chatOutboxSubmit.more");
}

TEST_F(EntryAndRouter, ExactlyTwentySevenMethodsMutate) {
    const std::vector<std::string_view> mutating = {
        "session.create", "session.update", "session.delete", "session.duplicate", "session.reorderProjects",
        "session.reorderProjectSessions", "session.recoverMissingWorkspaces", "session.syncHistoryState",
        "session.mergeHistoryState", "run.cancel", "run.delete", "run.chatResolveApproval", "run.explainerStart",
        "run.explainerCancel", "run.chatOutboxSubmit", "run.chatOutboxRemove", "run.chatOutboxReorder",
        "run.chatOutboxStopAndSendNow", "files.saveChatAttachment", "files.beginChatAttachmentUpload",
        "files.appendChatAttachmentUploadChunk", "files.finishChatAttachmentUpload",
        "files.cancelChatAttachmentUpload", "system.updateReplyStyle", "system.updateVoiceVocabulary",
        "system.activateClaudeAccount", "system.activateCodexAuthProfile"};
    // A method on this list must come with an idempotency key. The match is on the whole name,
    // case included, so "Session.create" and "run.chatOutboxSubmit.more" below do not count.
    for (auto method : mutating) EXPECT_TRUE(router::request_policy::is_mutating_method(method)) << method;
    for (auto method : {"session.getHistoryState", "run.improveText", "run.explainerList", "Session.create",
                        "run.chatOutboxSubmit.more", "system.getVoiceVocabulary"})
        EXPECT_FALSE(router::request_policy::is_mutating_method(method)) << method;
}

TEST_F(EntryAndRouter, UnregisteredNamespaceAnswersMethodNotFound) {
    // The new handle has nothing registered on it, and the calls below go through it.
    app_ = std::make_shared<tovalo::testing::RecordingAppHandle>(dir_.path() / "bare");
    const auto response = call(request("system.getVoiceVocabulary"));
    ASSERT_TRUE(response.error);
    EXPECT_EQ(response.error->code, -32601);
    EXPECT_EQ(response.error->message, "Method not found: system.getVoiceVocabulary");
    // A mutation without a registered pool is refused as a failed claim, not aborted.
    const auto mutation = call(request("system.updateReplyStyle", json{{"style", "ste"}}, "k"));
    // The ownership claim comes before the search for a namespace handler: system is unregistered
    // for this call too, yet the code is -32005 and not -32601.
    ASSERT_TRUE(mutation.error);
    EXPECT_EQ(mutation.error->code, -32005);
    EXPECT_EQ(mutation.error->message, "Could not establish durable mutation ownership; no mutation was executed");
    EXPECT_EQ(*mutation.error->data, (json{{"retryable", true}}));
}

TEST_F(EntryAndRouter, ThrowingReadHandlerIsAnsweredAsInternalError) {
    // The text of the exception stays out of the answer, which still carries the caller's
    // correlation id.
    script_->behaviour = [](const RpcRequest&, const auto&) -> DispatchResult { throw std::runtime_error("boom"); };
    const auto response = call(request("run.get", json::object(), std::nullopt, "corr-9"));
    EXPECT_EQ(to_json_text(response),
              R"({"correlationId":"corr-9","result":null,"error":{"code":-32603,"message":"Desktop request failed."},"isFinal":true})");
}

// The caller's time limit cancels a handler that is still running; the entry
// passes the cancellation on rather than answering it as a failed request, so
// that the caller answers with its own time-out.
TEST_F(EntryAndRouter, ACancelledHandlerIsNoFailedRequest) {
    // With the gate shut the handler waits before it counts its call, so calls is still 0 after
    // the cancellation.
    script_->gate_open = false;
    (void)platform::log::capture_drain();
    // Two limits are nested: the 50 ms one is under test, and the 20 s one keeps the test from
    // hanging. An empty outer result means that the inner limit did not end the call; an empty
    // inner one is the time-out expected here.
    auto timed = platform::async::block_on(
        platform::async::Runtime::global(),
        platform::async::timeout(50ms, desktop_command_handler::dispatch_remote_command(request("run.get"), app_, user_)),
        20s);
    ASSERT_TRUE(timed.has_value()) << "the limit did not end the call";
    EXPECT_FALSE(timed->has_value()) << "answered as " << to_json_text(**timed);
    EXPECT_EQ(script_->calls.load(), 0);
    EXPECT_EQ(platform::log::capture_take().find("Remote command failed"), std::string::npos);
}

TEST_F(EntryAndRouter, HandlerErrorsAndResultsBecomeResponses) {
    script_->behaviour = [](const RpcRequest& r, const auto&) -> DispatchResult {
        // An error that is returned keeps its own code and message, unlike a thrown one.
        if (r.method == "session.get") return std::unexpected(RpcError::from_app_error(AppError::not_found_error("s1")));
        return json{{"ok", true}};
    };
    const auto failed = call(request("session.get"));
    ASSERT_TRUE(failed.error);
    EXPECT_EQ(failed.error->code, -32002);
    EXPECT_EQ(failed.error->message, "Not found: s1");
    const auto ok = call(request("session.list"));
    EXPECT_EQ(to_json_text(ok), R"({"correlationId":"c1","result":{"ok":true},"error":null,"isFinal":true})");
}

} // namespace
} // namespace tovalo::remote_api::testing
