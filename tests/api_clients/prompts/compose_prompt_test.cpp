/*
 * Runs UnifiedPromptProcessor::compose_prompt against a loopback HTTP server and checks the prompt
 * it builds, the requests it sends and the errors it returns. The fixture registers a token
 * manager, a scripted refresh and a client slot with a recording app handle, through which the
 * tested code finds them. Each test calls serve first to script the replies and fill the slot,
 * then compose to run the coroutine to its end. The token manager links the parts: a refresh
 * writes a new token there and the client reads it for its next request.
 */
#include "api_clients/prompts/unified_prompt.hpp"

#include "api_clients/server_proxy_slot.hpp"
#include "auth/token_manager.hpp"
#include "auth/token_refresh.hpp"
#include "platform/async/runtime.hpp"
#include "platform/log/log.hpp"
#include "platform/net/http_client.hpp"
#include "support/fake_secret_store.hpp"
#include "support/loopback_http_server.hpp"
#include "support/recording_app_handle.hpp"
#include "support/temp_dir.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>

namespace tovalo::api_clients::prompts {
namespace {

using namespace std::chrono_literals;
using platform::async::Task;
using platform::shell::AppHandle;
using testing::LoopbackHttpServer;
using testing::Reply;
using testing::Route;

// The last segment is the task type's wire name and has to match the task type set in context();
// another type would ask for a path the server has no route for.
constexpr std::string_view kPath = "/api/system-prompts/defaults/text_improvement";

// Takes the token from the TokenManager and adds the headers the product
// server checks, as the real client does.
class ScriptedClient : public api_clients::ServerProxyClient {
public:
    using ServerProxyClient::ServerProxyClient;

    // Reads the token anew on each call instead of keeping it, which is how a retry picks up the
    // token stored by a refresh.
    Task<Result<std::string>> get_auth_token(std::shared_ptr<AppHandle> app) const override {
        auto token = co_await app->try_state<auth::TokenManager>()->get();
        if (!token) co_return Err(AppError::auth_error("Authentication token not found. Please re-authenticate."));
        co_return *token;
    }
    Result<void> with_auth_headers(platform::net::HttpRequest& request, std::string_view token) const override {
        // The token goes in as a secret header so that the log shows "[redacted]" in its place;
        // the expired-token test checks this.
        request.secret_header("Authorization", fmt::format("Bearer {}", token))
            .header("X-Device-ID", "device-1")
            .header("X-Token-Binding", "binding-1");
        return {};
    }
};

// A refresh hands out "token-2"; either step can be told to fail.
class ScriptedRefresh : public auth::TokenRefresh {
public:
    // The counters run on for the life of the fixture object, so a test that makes several calls
    // must reset them or expect the sum.
    std::atomic<int> refreshes{0};
    std::atomic<int> checks{0};
    std::chrono::seconds threshold{0};
    // Once set, an error is returned on every call until the test resets it.
    std::optional<AppError> refresh_error;
    std::optional<AppError> check_error;

    Task<Result<void>> refresh_with_dedup(std::shared_ptr<AppHandle> app) override {
        // Counted before the error check, so a refused refresh shows up in the count as well.
        ++refreshes;
        if (refresh_error) co_return Err(*refresh_error);
        co_await app->try_state<auth::TokenManager>()->set(std::string("token-2"));
        co_return Result<void>{};
    }
    // Only records the call and the limit it was given. It leaves the token alone, so the first
    // request still carries "token-1".
    Task<Result<void>> ensure_fresh_token(std::shared_ptr<AppHandle>, std::chrono::seconds limit) override {
        ++checks;
        threshold = limit;
        if (check_error) co_return Err(*check_error);
        co_return Result<void>{};
    }
};

// The prompt is pasted in without escaping, so callers must pass text that is already valid inside
// a JSON string, such as a backslash and an n for a line break. Doubled braces in the format
// string come out as single ones, while braces in the argument are left as they are, so
// placeholders like {{MODEL_NAME}} survive.
std::string prompt_json(std::string_view system_prompt) {
    return fmt::format(R"({{"id":"p1","taskType":"text_improvement","systemPrompt":"{}","description":null,)"
                       R"("version":"3","createdAt":1,"updatedAt":2}})",
                       system_prompt);
}

// GoogleTest builds a new object of this class for each test, so tokens, counters and the slot do
// not leak from one test to the next.
class ComposePrompt : public ::testing::Test {
protected:
    void SetUp() override {
        app_ = std::make_shared<testing::RecordingAppHandle>(dir_.path());
        tokens_ = auth::TokenManager::create(std::make_shared<tovalo::testing::FakeSecretStore>());
        app_->manage(tokens_);
        // Registered under the base type, because state is looked up by type and the code under
        // test asks for auth::TokenRefresh.
        app_->manage<auth::TokenRefresh>(refresh_);
        // The slot is still empty at this point; serve puts the client in.
        app_->manage(slot_);
        run_void(tokens_->set(std::string("token-1")));
    }

    // May be called several times in a test. Each call replaces the server and puts a client for
    // the new origin into the slot, so requests() counts only what arrived since the latest call.
    // Replies are handed out in the order given.
    void serve(std::vector<Reply> replies) {
        server_ = std::make_unique<LoopbackHttpServer>(std::vector<Route>{{"GET", std::string(kPath), std::move(replies)}});
        auto http = platform::net::HttpClient::create({2s, 2s});
        ASSERT_TRUE(http);
        slot_->set(std::make_shared<ScriptedClient>(server_->origin(), *http, std::weak_ptr<AppHandle>{}, nullptr));
    }

    // Two results are nested here: the outer one tells whether the coroutine finished within ten
    // seconds, the inner one is what compose_prompt returned. A timeout throws because ASSERT
    // macros work only in functions that return void.
    Result<ComposedPrompt> compose(UnifiedPromptContext context) {
        auto r = platform::async::block_on(platform::async::Runtime::global(),
                                           UnifiedPromptProcessor::compose_prompt(std::move(context), app_), 10s);
        if (!r) throw std::runtime_error("compose_prompt did not finish");
        return std::move(*r);
    }

    // Fails the test if the task does not finish in time or finishes with an error. It is for
    // preparation steps whose outcome is not under test.
    static void run_void(Task<Result<void>> task) {
        auto done = platform::async::block_on(platform::async::Runtime::global(), std::move(task), 5s);
        ASSERT_TRUE(done);
        ASSERT_TRUE(*done);
    }

    static UnifiedPromptContext context() {
        UnifiedPromptContext c;
        c.task_type = TaskType::TextImprovement;
        c.task_description = "fix the typo";
        c.model_name = "gpt-x";
        return c;
    }

    // Members are destroyed in reverse order, so the directory declared first outlives the app
    // handle that was given its path.
    testing::TempDir dir_;
    std::shared_ptr<testing::RecordingAppHandle> app_;
    std::shared_ptr<auth::TokenManager> tokens_;
    std::shared_ptr<ScriptedRefresh> refresh_ = std::make_shared<ScriptedRefresh>();
    std::shared_ptr<api_clients::ServerProxyClientSlot> slot_ = std::make_shared<api_clients::ServerProxyClientSlot>();
    std::unique_ptr<LoopbackHttpServer> server_;
};

TEST_F(ComposePrompt, FillsTheServersDefaultTemplate) {
    // SESSION_NAME has no value in this context, and its whole line disappears from the filled
    // prompt instead of leaving a blank one. The template text is returned with its placeholders
    // untouched.
    serve({Reply::ok(prompt_json("Model: {{MODEL_NAME}}\\n{{SESSION_NAME}}\\nTask: {{TASK_TYPE}}"), "application/json")});
    auto composed = compose(context());
    ASSERT_TRUE(composed) << composed.error().to_string();
    EXPECT_EQ(composed->system_prompt, "Model: gpt-x\nTask: text_improvement");
    EXPECT_EQ(composed->template_text, "Model: {{MODEL_NAME}}\n{{SESSION_NAME}}\nTask: {{TASK_TYPE}}");
    EXPECT_EQ(composed->source, "default");
    EXPECT_EQ(composed->user_prompt, "<task>\nfix the typo\n</task>");
    EXPECT_TRUE(composed->context_sections_used.empty());

    // A single compose asks for one freshness check, with a limit of 300 seconds.
    EXPECT_EQ(refresh_->checks, 1);
    EXPECT_EQ(refresh_->threshold, 300s);
    const auto seen = server_->requests();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].method, "GET");
    EXPECT_EQ(seen[0].header("Authorization"), "Bearer token-1");
    EXPECT_EQ(seen[0].header("X-Device-ID"), "device-1");
    EXPECT_EQ(seen[0].header("X-Token-Binding"), "binding-1");
    // ScriptedClient does not set this header or HTTP-Referer, so they must be added by the shared
    // request code around it.
    EXPECT_EQ(seen[0].header("X-Title"), "Tovalo Desktop");
    EXPECT_TRUE(seen[0].header("HTTP-Referer").has_value());
}

TEST_F(ComposePrompt, NoDefaultOnTheServerFallsBack) {
    // A 404 means that the server has no default for this task type, which is not a failure: the
    // call succeeds with the source "fallback" and still builds the user prompt.
    serve({Reply::status(404, "not here")});
    auto c = context();
    c.custom_instructions = "x";
    auto composed = compose(c);
    ASSERT_TRUE(composed) << composed.error().to_string();
    EXPECT_EQ(composed->system_prompt, "");
    EXPECT_EQ(composed->template_text, "");
    EXPECT_EQ(composed->source, "fallback");
    EXPECT_EQ(composed->user_prompt, "<task>\nfix the typo\n</task>");
    // The section is listed because the context supplies it, even though no template has a place
    // for it.
    EXPECT_EQ(composed->context_sections_used, std::vector<std::string>{"custom_instructions"});
}

TEST_F(ComposePrompt, ExpiredTokenIsRefreshedAndAskedAgainOnce) {
    // The first request gets the 401 and the repeat gets the prompt, so success here requires
    // exactly one retry.
    serve({Reply::status(401, "token expired"), Reply::ok(prompt_json("{{MODEL_NAME}}"), "application/json")});
    platform::log::set_filter("trace");
    platform::log::capture_start();
    auto composed = compose(context());
    // The capture is taken and the filter put back before the first ASSERT, since a failing ASSERT
    // leaves the function at once and would skip both.
    const auto logged = platform::log::capture_take();
    platform::log::set_filter(platform::log::kDefaultFilter);
    ASSERT_TRUE(composed) << composed.error().to_string();
    EXPECT_EQ(composed->system_prompt, "gpt-x");
    EXPECT_EQ(refresh_->refreshes, 1);
    const auto seen = server_->requests();
    // This has to be an ASSERT, because the lines below index the second request.
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0].header("Authorization"), "Bearer token-1");
    EXPECT_EQ(seen[1].header("Authorization"), "Bearer token-2");
    EXPECT_EQ(seen[1].header("X-Title"), "Tovalo Desktop");
    // The request is logged, its bearer token is not.
    EXPECT_NE(logged.find("Fetching default system prompt for task type 'text_improvement' from server"),
              std::string::npos)
        << logged;
    EXPECT_NE(logged.find("Authorization: [redacted]"), std::string::npos) << logged;
    // Neither the old nor the new token may appear anywhere in the log, even at trace level.
    EXPECT_EQ(logged.find("token-1"), std::string::npos) << logged;
    EXPECT_EQ(logged.find("token-2"), std::string::npos) << logged;
}

TEST_F(ComposePrompt, ASecond401IsNotRetried) {
    // The bodies differ so that the log check can tell which reply was reported: it has to be the
    // second one.
    serve({Reply::status(401, "denied"), Reply::status(401, "still denied")});
    platform::log::capture_start();
    auto composed = compose(context());
    const auto logged = platform::log::capture_take();
    ASSERT_FALSE(composed);
    EXPECT_EQ(refresh_->refreshes, 1);
    EXPECT_EQ(server_->requests().size(), 2u);
    EXPECT_NE(logged.find("Server default system prompt API error: 401 Unauthorized - still denied"), std::string::npos)
        << logged;
}

TEST_F(ComposePrompt, ADeviceBindingFailureIsNotRefreshed) {
    // The phrases are recognised in any letter case, and inside a JSON body as well as in plain
    // text. Refreshing the token would not cure a wrong device, so such a 401 ends the call at
    // once.
    for (std::string body : {"Device ID Mismatch", R"({"error":"DEVICE BINDING VALIDATION FAILED"})",
                             "Missing X-Token-Binding header", "token binding validation failed"}) {
        // The loop reuses one fixture object, so the count is cleared for each body.
        refresh_->refreshes = 0;
        // The second reply is there to be left unused: a mistaken retry would succeed and make the
        // assertions below fail.
        serve({Reply::status(401, body), Reply::ok(prompt_json("never"), "application/json")});
        auto composed = compose(context());
        ASSERT_FALSE(composed) << body;
        EXPECT_EQ(composed.error().kind(), ErrorKind::AuthError) << body;
        // The body is appended as received, with its original letter case.
        EXPECT_EQ(composed.error().detail(), "Device binding mismatch: " + body);
        EXPECT_EQ(refresh_->refreshes, 0) << body;
        EXPECT_EQ(server_->requests().size(), 1u) << body;
    }
}

TEST_F(ComposePrompt, FailuresOfTheServerAndTheConnection) {
    // The prefix tells at which stage the call failed: a drop on the first request and a drop on
    // the retry read differently. JSON that lacks required members and text that is no JSON at all
    // share one prefix, so only the start of the detail is compared.
    const struct {
        const char* name;
        std::vector<Reply> replies;
        ErrorKind kind;
        std::string detail_start;
    } cases[] = {
        {"a connection that drops", {Reply::drop()}, ErrorKind::HttpError, "Request failed: "},
        {"a retry whose connection drops", {Reply::status(401, "expired"), Reply::drop()}, ErrorKind::HttpError,
         "Request failed after retry: "},
        {"a body that is no template", {Reply::ok(R"({"id":"p1"})", "application/json")},
         ErrorKind::ServerProxyError, "Failed to parse default system prompt response: "},
        {"a body that is no JSON", {Reply::ok("<html>")}, ErrorKind::ServerProxyError,
         "Failed to parse default system prompt response: "},
    };
    for (const auto& c : cases) {
        serve(c.replies);
        auto composed = compose(context());
        ASSERT_FALSE(composed) << c.name;
        EXPECT_EQ(composed.error().kind(), c.kind) << c.name;
        EXPECT_TRUE(composed.error().detail().starts_with(c.detail_start)) << c.name << ": " << composed.error().detail();
    }

    // For other statuses the check is on the log: the line must name the level, the target, the
    // status with its reason phrase and the body.
    serve({Reply::status(503, "down for maintenance")});
    platform::log::capture_start();
    auto composed = compose(context());
    const auto logged = platform::log::capture_take();
    ASSERT_FALSE(composed);
    EXPECT_NE(logged.find("ERROR app::api_clients::server_proxy: Server default system prompt API error: "
                          "503 Service Unavailable - down for maintenance"),
              std::string::npos)
        << logged;
}

TEST_F(ComposePrompt, FailuresBeforeAnyRequest) {
    // The steps below share one fixture, and each puts back what it changed where a later step
    // depends on it.
    serve({Reply::ok(prompt_json("x"), "application/json")});

    refresh_->check_error = AppError::auth_error("refresh refused");
    auto refused = compose(context());
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().detail(), "refresh refused");
    // Without this reset the next call would end with the same refusal and never show the
    // missing-token error.
    refresh_->check_error.reset();

    run_void(tokens_->set(std::nullopt));
    auto no_token = compose(context());
    ASSERT_FALSE(no_token);
    EXPECT_EQ(no_token.error().detail(), "Authentication token not found. Please re-authenticate.");
    run_void(tokens_->set(std::string("token-1")));

    // A 401 whose refresh is refused ends with the refusal.
    serve({Reply::status(401, "expired")});
    // The refresh fails after the 401, so no second request is sent and the caller sees the
    // refusal, not the 401.
    refresh_->refresh_error = AppError::auth_error("session revoked");
    auto revoked = compose(context());
    ASSERT_FALSE(revoked);
    EXPECT_EQ(revoked.error().detail(), "session revoked");
    EXPECT_EQ(server_->requests().size(), 1u);

    // A slot that is registered but holds no client is a state the user can resolve by choosing a
    // region and logging in, hence InitializationError.
    slot_->set(nullptr);
    auto empty = compose(context());
    ASSERT_FALSE(empty);
    EXPECT_EQ(empty.error().kind(), ErrorKind::InitializationError);
    EXPECT_EQ(empty.error().detail(), "API client not initialized. Please select a server region and log in.");

    // This handle never had a slot registered, which is a different failure from an empty slot and
    // is reported as InternalError. The lookup is called directly, without going through
    // compose_prompt.
    auto bare = std::make_shared<testing::RecordingAppHandle>(dir_.path() / "bare");
    auto no_slot = api_clients::get_server_proxy_client(*bare);
    ASSERT_FALSE(no_slot);
    EXPECT_EQ(no_slot.error().kind(), ErrorKind::InternalError);
    EXPECT_EQ(no_slot.error().detail(), "ServerProxyClient RwLock not managed in application state");
}

} // namespace
} // namespace tovalo::api_clients::prompts
