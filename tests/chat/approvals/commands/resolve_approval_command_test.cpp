// "chat_resolve_approval_command" as the page calls it: through the program's
// dispatcher, with the app-server registry scripted.
#include "chat/approvals/commands.hpp"

#include "agents/codex/app_server/registry/leases.hpp"
#include "app/program.hpp"
#include "ipc/dispatcher.hpp"
#include "platform/async/runtime.hpp"
#include "support/fake_shell.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace tovalo::chat::approvals {
namespace {

using namespace agents::codex::app_server;
using namespace agents::codex::app_server::registry;
using platform::shell::IpcJsonBody;
using tovalo::testing::FakeShell;

// Stands in for an app-server client: it keeps the resolutions it is handed and answers as the
// test has set it up. Plain requests are refused, so a command that sent one instead of a
// resolution would get an error back.
class OneClient final : public CodexAppServerClient {
public:
    platform::async::Task<Result<nlohmann::json>> request(std::string, nlohmann::json) override {
        co_return Err(AppError::not_implemented("unused"));
    }
    // The resolution is stored before the failure check, so a call that ends in an error still
    // adds an entry to `received`.
    platform::async::Task<Result<void>> resolve_approval(CodexAppServerApprovalResolution resolution) override {
        received.push_back(std::move(resolution));
        if (resolve_failure) co_return Err(*resolve_failure);
        co_return Result<void>{};
    }
    std::vector<CodexAppServerApprovalResolution> received;
    // Empty means success. Once set, the error is copied out and not used up, so later calls keep
    // failing with it until the test clears it.
    std::optional<AppError> resolve_failure;
};

// Offers one client by two routes, the registered entries and the live list, both under the same
// runtime pair, so a lookup by either route ends at the client the test inspects.
class OneServerRegistry final : public CodexAppServerRegistry {
public:
    // `runtime` and `client` are declared further down, but their initializers run before this
    // body, so the entry gets a real key and a non-null client.
    OneServerRegistry() { servers().entries[runtime] = RegisteredCodexAppServer{client, 0, false}; }
    // Fails on purpose: a resolution has to reach a server that is already live, and a command
    // that asked for a new lease would get this error.
    platform::async::Task<Result<LeasedCodexAppServer>> lease_global_codex_app_server() override {
        co_return Err(AppError::not_implemented("unused"));
    }
    platform::async::Task<std::vector<LiveCodexAppServer>> live_clients_by_recency() override {
        co_return std::vector<LiveCodexAppServer>{{client, runtime}};
    }
    platform::async::Task<bool> client_is_current(const LiveCodexAppServer&) override { co_return true; }

    CodexRuntimePair runtime{"p", "r"};
    std::shared_ptr<OneClient> client = std::make_shared<OneClient>();

protected:
    Result<std::unique_ptr<CodexAppServerLease>> acquire_lease(const CodexRuntimePair&) override {
        return std::make_unique<CodexAppServerLease>();
    }
};

// Runs each call through the dispatcher that the program itself builds, so argument reading, the
// command body and the error form are all covered. The shell starts with no registry of the test's
// own; a test that needs one adds it before calling.
class ResolveApprovalCommandTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The shutdown mark is not part of the fixture object, so it outlives a test. It is
        // cleared here and again in TearDown, since one test sets it and later tests in the same
        // process would otherwise get the shutting-down error.
        reset_codex_shutdown_mark_for_tests();
        shell = FakeShell::create(dir.path());
        shell->add_window("main");
        platform::shell::ShellHandlers handlers;
        handlers.on_ipc_call = ipc::Dispatcher::handler(app::build_dispatcher());
        shell->install_handlers(std::move(handlers));
    }
    void TearDown() override { reset_codex_shutdown_mark_for_tests(); }

    platform::shell::IpcAnswer call(const nlohmann::json& args) {
        auto answer = shell->call("main", "chat_resolve_approval_command", IpcJsonBody{args.dump()});
        // EXPECT is used because ASSERT can't return from a function with a result. If no answer
        // came, the test is marked failed and goes on with a default answer.
        EXPECT_TRUE(answer) << "no answer";
        return answer.value_or(platform::shell::IpcAnswer{});
    }
    // The id is taken as JSON so that tests can pass a number, a text or a wrong type such as
    // `true`. The other members are valid, which leaves the one a test changes as the only reason
    // for a refusal.
    static nlohmann::json args(nlohmann::json request_id, std::string turn = "u") {
        return {{"requestId", std::move(request_id)}, {"threadId", "t"}, {"turnId", std::move(turn)}, {"itemId", "i"},
                {"decision", "acceptForSession"}};
    }
    static nlohmann::json error(const char* code, const char* message) {
        return {{"code", code}, {"message", message}, {"details", nullptr}};
    }

    tovalo::testing::TempDir dir;
    std::shared_ptr<FakeShell> shell;
};

TEST_F(ResolveApprovalCommandTest, MalformedArgumentsAreRefusedBeforeTheBodyRuns) {
    struct Case {
        nlohmann::json args;
        const char* message_start;
    };
    auto without = [](const char* key) {
        auto a = args(7);
        a.erase(key);
        return a;
    };
    auto with = [](const char* key, nlohmann::json value) {
        auto a = args(7);
        a[key] = std::move(value);
        return a;
    };
    const Case cases[] = {
        {without("requestId"), "invalid args `requestId` for command `chat_resolve_approval_command`: missing field"},
        {args(42.5), "invalid args `requestId` for command `chat_resolve_approval_command`: data did not match any "
                     "variant of untagged enum ChatApprovalRequestId"},
        {args(true), "invalid args `requestId`"},
        {without("itemId"), "invalid args `itemId`"},
        {with("turnId", 3), "invalid args `turnId`"},
        {with("decision", "Accept"), "invalid args `decision` for command `chat_resolve_approval_command`: unknown variant `Accept`"},
        {with("decision", nlohmann::json::object()), "invalid args `decision`"},
        {without("decision"), "invalid args `decision`"},
    };
    // A refused argument answers with a bare JSON string, while a failure in the body answers with
    // the object that `error()` builds. The string check tells the two apart and must stop the
    // test, because `get<std::string>()` throws on another type.
    for (const auto& c : cases) {
        auto answer = call(c.args);
        EXPECT_FALSE(answer.ok) << c.args;
        const auto message = nlohmann::json::parse(answer.json);
        ASSERT_TRUE(message.is_string()) << answer.json;
        EXPECT_TRUE(message.get<std::string>().starts_with(c.message_start)) << message;
    }
}

TEST_F(ResolveApprovalCommandTest, WithoutAppServersTheRequestIsNoLongerActive) {
    auto none = call(args(7));
    EXPECT_FALSE(none.ok);
    EXPECT_EQ(nlohmann::json::parse(none.json),
              error("VALIDATION_ERROR", "Validation error: The permission request is no longer active."));

    // Two spaces are not an empty text, yet the turn id counts as missing. The correlation error
    // comes back although no server is there either, so this check goes ahead of the lookup.
    auto blank = call(args("x", "  "));
    EXPECT_EQ(nlohmann::json::parse(blank.json),
              error("VALIDATION_ERROR", "Validation error: Permission request correlation is incomplete."));

    // The same arguments gave "no longer active" above; with the mark set, the shutdown message
    // takes its place.
    mark_codex_app_servers_shutting_down();
    auto closing = call(args(7));
    EXPECT_EQ(nlohmann::json::parse(closing.json),
              error("VALIDATION_ERROR", "Validation error: Codex is unavailable while Tovalo is shutting down."));
}

TEST_F(ResolveApprovalCommandTest, AnAppServerTakesTheResolution) {
    auto registry = std::make_shared<OneServerRegistry>();
    shell->manage<CodexAppServerRegistry>(registry);
    auto answer = call(args("req-1"));
    EXPECT_TRUE(answer.ok) << answer.json;
    EXPECT_EQ(answer.json, "null");
    ASSERT_EQ(registry->client->received.size(), 1u);
    const auto& sent = registry->client->received[0];
    EXPECT_EQ(sent.request_id, models::ChatApprovalRequestId::text("req-1"));
    EXPECT_EQ(sent.decision, models::ChatApprovalDecision::AcceptForSession);
    EXPECT_EQ(sent.item_id, "i");

    // The second call uses an integer id and a client that refuses. The client's own error must
    // reach the page with its code and message unchanged.
    registry->client->resolve_failure = AppError::validation_error("approval request '9' is no longer pending");
    auto gone = call(args(9));
    EXPECT_EQ(nlohmann::json::parse(gone.json),
              error("VALIDATION_ERROR", "Validation error: approval request '9' is no longer pending"));
}

} // namespace
} // namespace tovalo::chat::approvals
