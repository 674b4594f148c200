// A Codex approval answered from a phone, through the remote entry: two
// scripted app-servers that the program's registry started, of which the
// less recently used one holds the request, and the program's own approval
// resolution between the remote handler and them.
#include "agents/codex/history/session_access/session_access_fixture.hpp"
#include "remote_api/handlers/namespace_dispatchers.hpp"
#include "remote_api/handlers/remote_call.hpp"
#include "remote_api/handlers/run/dispatch.hpp"

namespace tovalo::remote_api::handlers::run {
namespace {

using namespace agents::codex::history::testing_support;

constexpr int kRequestId = 41;

class CodexApprovalRemoteTest : public CodexSessionAccessTest {
protected:
    void SetUp() override {
        CodexSessionAccessTest::SetUp();
        if (HasFatalFailure()) return;
        auto dispatchers = std::make_shared<NamespaceDispatchers>();
        dispatchers->run = &dispatch;
        app_->manage(dispatchers);
        // B asks for a command approval while it answers a steer of turn u;
        // A holds nothing.
        json ask_approval = {{"request", "item/commandExecution/requestApproval"},
                             {"id", kRequestId},
                             {"params",
                              {{"threadId", "t"},
                               {"turnId", "u"},
                               {"itemId", "i"},
                               {"command", "make test"},
                               {"availableDecisions", {"accept", "decline"}}}}};
        serve(kProfileA, json::array());
        serve(kProfileB, json::array({rule("turn/steer", json::array({ask_approval, {{"reply", json::object()}}}))}));
    }

    std::shared_ptr<agents::codex::app_server::CodexAppServerClient> client_of(std::string_view profile) {
        for (auto& client : registered_clients()) {
            if (client->runtime().storage_profile_id == profile) return client;
        }
        return nullptr;
    }
    // The profiles of the live app-servers, most recently used first.
    std::vector<std::string> by_recency() {
        std::vector<std::string> out;
        for (const auto& server : on_actor_runtime(registry_->live_clients_by_recency())) {
            out.push_back(server.runtime.storage_profile_id);
        }
        return out;
    }
    // The program's answers to requests of the profile's fake, in order.
    std::vector<json> answers_read(std::string_view profile) {
        std::vector<json> out;
        for (const json& r : records_of(profile)) {
            if (r["kind"] == "received" && r["message"].is_object() && !r["message"].contains("method")) {
                out.push_back(r["message"]);
            }
        }
        return out;
    }
    json resolve(json request_id, std::string decision) {
        auto response = remote_api::testing::call_remote(app_, user_, "run.chatResolveApproval",
                                                         {{"requestId", std::move(request_id)},
                                                          {"threadId", "t"},
                                                          {"turnId", "u"},
                                                          {"itemId", "i"},
                                                          {"decision", std::move(decision)}},
                                                         calls_);
        if (response.error) return {{"code", response.error->code}, {"message", response.error->message}};
        return response.result.value_or(json());
    }

    UserContext user_{"user-1", "device-1", {"rpc"}};
    int calls_ = 0;
};

TEST_F(CodexApprovalRemoteTest, TheLessRecentlyUsedAppServerHoldingTheRequestResolvesIt) {
    start_server(kProfileB);
    if (HasFatalFailure()) return;
    auto holder = client_of(kProfileB);
    ASSERT_TRUE(holder);
    // A watcher of the app-server's approvals keeps the request pending
    // instead of declined at once, as the desktop's observers do.
    auto observer = holder->shared().publishers.approval_events.subscribe();
    ASSERT_TRUE(on_actor_runtime(holder->request("turn/steer", json::object())));
    ASSERT_TRUE(tovalo::testing::eventually([&] { return observer.try_recv().has_value(); }, 5000ms));
    start_server(kProfileA);
    if (HasFatalFailure()) return;
    ASSERT_EQ(by_recency(), (std::vector<std::string>{std::string(kProfileA), std::string(kProfileB)}));

    EXPECT_EQ(resolve(kRequestId, "accept"), json({{"success", true}}));
    // A was asked first and let go before B answered: B is now the more
    // recently used. Had the search begun with B, A's untried lease would have
    // gone last.
    EXPECT_EQ(by_recency(), (std::vector<std::string>{std::string(kProfileB), std::string(kProfileA)}));
    EXPECT_FALSE(leases_held()) << "every lease of the search is released";
    ASSERT_TRUE(tovalo::testing::eventually([&] { return !answers_read(kProfileB).empty(); }, 5000ms));
    EXPECT_EQ(answers_read(kProfileB), (std::vector<json>{{{"id", kRequestId}, {"result", {{"decision", "accept"}}}}}));
    EXPECT_EQ(answers_read(kProfileA), std::vector<json>{}) << "the app-server that did not hold it was sent nothing";

    // Answered once: both app-servers refuse it now, and the last one asked names it.
    EXPECT_EQ(resolve(kRequestId, "decline"),
              json({{"code", -32004},
                    {"message", "Validation error: approval request '" + std::to_string(kRequestId) + "' is no longer pending"}}));
    EXPECT_EQ(answers_read(kProfileB).size(), 1u);
    EXPECT_EQ(answers_read(kProfileA), std::vector<json>{});
    EXPECT_FALSE(leases_held());
}

} // namespace
} // namespace tovalo::remote_api::handlers::run
