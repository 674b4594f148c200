// The program's namespace dispatchers as start-up registers them: the remote
// API's entry reaches every namespace, and the methods not built yet answer
// that no method of that name is served.
#include "app/program.hpp"
#include "platform/async/runtime.hpp"
#include "remote_api/desktop_command_handler/desktop_command_handler.hpp"
#include "remote_api/handlers/program_dispatchers.hpp"
#include "runtime/app_state.hpp"
#include "support/fake_shell.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace tovalo::remote_api::handlers {
namespace {

using namespace std::chrono_literals;

// Apart from the ping, each served method is called with null params. Such a request is routed
// first and then fails in the method's own decoding, so a refusal naming that method's params
// struct shows its handler was reached, with no project or session to set up.
TEST(ProgramNamespaceDispatchers, StartUpRegistersEveryNamespace) {
    tovalo::testing::TempDir dir;
    auto shell = tovalo::testing::FakeShell::create(dir.path());
    // Every call below goes through this same shell, so the dispatchers have to be registered on
    // it before the first one.
    app::register_shared_state(*shell, program_namespace_dispatchers());
    const UserContext user{"user-1", "device-1", {"rpc"}};
    const auto reply = [&](std::string method) {
        // The wait ends after 20 seconds with an empty optional, which the throw below turns into
        // a test failure instead of a dereference of nothing.
        auto done = platform::async::block_on(
            platform::async::Runtime::global(),
            desktop_command_handler::dispatch_remote_command(RpcRequest{std::move(method), "c", std::nullopt, nullptr},
                                                             shell, user),
            20s);
        if (!done) throw std::runtime_error("the remote call did not end");
        return std::move(*done);
    };

    const auto ping = reply("system.ping");
    // The streamed message is evaluated only when the assertion fails, so the error is
    // dereferenced only when there is one.
    ASSERT_FALSE(ping.error) << ping.error->message;
    EXPECT_EQ(ping.result->at("service"), "desktop-relay");
    const auto tree = reply("files.listTree");
    // A fatal assertion, because the next line dereferences the error.
    ASSERT_TRUE(tree.error);
    EXPECT_EQ(tree.error->message, "Invalid files.listTree params: invalid type: null, expected struct ProjectDirectoryRpcParams");
    const auto load = reply("run.chatLoad");
    ASSERT_TRUE(load.error);
    EXPECT_EQ(load.error->message, "Invalid run.chatLoad params: invalid type: null, expected struct ChatLoadRpcParams");
    const auto list = reply("session.list");
    ASSERT_TRUE(list.error);
    EXPECT_EQ(list.error->message, "Invalid session.list params: invalid type: null, expected struct SessionListRpcParams");
    // A second method of the run namespace, with a params struct of its own.
    const auto explainers = reply("run.explainerList");
    ASSERT_TRUE(explainers.error);
    EXPECT_EQ(explainers.error->message,
              "Invalid run.explainerList params: invalid type: null, expected struct ExplainerListRpcParams");
    // The listTree refusal above already shows that the files namespace is reached, so -32601, the
    // JSON-RPC code for an unknown method, is about this name alone.
    for (const char* method : {"files.readMediaRanges"}) {
        const auto refused = reply(method);
        ASSERT_TRUE(refused.error) << method;
        EXPECT_EQ(refused.error->code, -32601);
        EXPECT_EQ(refused.error->message, std::string("Method not found: ") + method);
    }
}

} // namespace
} // namespace tovalo::remote_api::handlers
