// The run namespace's method table and the checks its methods share, through
// the remote API's entry.
#include "run_fixture.hpp"

namespace tovalo::remote_api::handlers::run::testing {
namespace {

TEST_F(RunNamespaceTest, OnlyTheExactNamesOfTheTableAreServed) {
    script_agents();
    // Answered like an unknown name, with the name as sent.
    for (const char* method : {"run.explainerstart", "run.ExplainerList", "run.ChatLoad", "run.chatLoad ",
                               "run.chatload", "run.List", "run.improvetext"}) {
        EXPECT_EQ(ask(method, json::object()), refusal(-32601, std::string("Method not found: ") + method)) << method;
    }
    // Each served name reaches its handler, which reads its own record.
    const std::vector<std::pair<std::string, std::string>> records = {
        {"run.chatLoad", "ChatLoadRpcParams"},
        {"run.chatLoadPageBefore", "ChatLoadPageBeforeRpcParams"},
        {"run.chatLoadThread", "ChatThreadLoadRpcParams"},
        {"run.chatLoadThreadPageBefore", "ChatThreadLoadPageBeforeRpcParams"},
        {"run.chatReconcileSessions", "ChatReconcileSessionsRpcParams"},
        {"run.chatExistingSessions", "ChatExistingSessionsRpcParams"},
        {"run.chatPreviewExistingSession", "ChatPreviewExistingSessionRpcParams"},
        {"run.chatAgentThreads", "ChatAgentThreadsRpcParams"},
        {"run.chatModelOptions", "ChatModelOptionsRpcParams"},
        {"run.chatContextUsage", "ChatContextUsageRpcParams"},
        {"run.chatFetchWebPageMarkdownPreview", "WebPageMarkdownPreviewRpcParams"},
        {"run.list", "RunListRpcParams"},
        {"run.get", "RunIdRpcParams"},
        {"run.cancel", "RunCancelRpcParams"},
        {"run.delete", "RunIdRpcParams"},
        {"run.chatOutboxLoad", "ChatOutboxSessionRpcParams"},
        {"run.chatOutboxSubmit", "WorkspaceChatOutboxSubmitRequest"},
        {"run.chatOutboxRemove", "ChatOutboxRemoveRpcParams"},
        {"run.chatOutboxReorder", "ChatOutboxReorderRpcParams"},
        {"run.chatOutboxStopAndSendNow", "WorkspaceChatOutboxStopAndSendNowRequest"},
        {"run.chatCommandOutputRead", "ChatCommandOutputReadRpcParams"},
        {"run.chatResolveApproval", "ChatResolveApprovalRpcParams"},
        {"run.improveText", "ImproveTextRpcParams"},
        {"run.explainerStart", "ExplainerStartRpcParams"},
        {"run.explainerCancel", "ExplainerCancelRpcParams"},
        {"run.explainerList", "ExplainerListRpcParams"},
    };
    for (const auto& [method, record] : records) {
        EXPECT_EQ(ask(method, nullptr),
                  refusal(-32602, "Invalid " + method + " params: invalid type: null, expected struct " + record))
            << method;
    }
    EXPECT_TRUE(agents_->take_calls().empty());
}

TEST_F(RunNamespaceTest, TheSessionMustBelongToTheNamedProject) {
    script_agents();
    const auto load = [&](std::string session, std::string directory) {
        return ask("run.chatLoad", {{"appSessionId", std::move(session)}, {"projectDirectory", std::move(directory)}, {"pageSize", 5}});
    };
    struct Case {
        std::string session;
        std::string directory;
        json expected;
    };
    const std::vector<Case> cases = {
        {s1_, "   ", refusal(-32602, "projectDirectory cannot be blank")},
        // Unknown: the id as passed (trimmed by the handler), not its base id.
        {" ghost::skills-agent ", dir(), refusal(-32602, "Unknown appSessionId/sessionId: ghost::skills-agent")},
        // Another project: the base id and the trimmed directory.
        {elsewhere_ + "::skills-agent", " " + dir() + " ",
         refusal(-32602, "Session '" + elsewhere_ + "' does not belong to projectDirectory '" + dir() + "'")},
    };
    for (const auto& c : cases) EXPECT_EQ(load(c.session, c.directory), c.expected) << c.session;
    EXPECT_TRUE(agents_->take_calls().empty()) << "nothing is loaded for a refused session";

    // A scoped id is checked through its base session; the directory is trimmed.
    const auto scoped = call("run.chatLoad", {{"appSessionId", s1_ + "::skills-agent"}, {"projectDirectory", dir() + "\t"}, {"pageSize", 5}});
    EXPECT_FALSE(scoped.error) << scoped.error->message;
}

} // namespace
} // namespace tovalo::remote_api::handlers::run::testing
