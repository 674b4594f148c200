// Every served run method once on the program's own services, for a Codex
// session whose app-server is the scripted fake the program's registry
// starts: nothing between the remote handler and the agent is scripted. And a
// Codex approval answered from a phone with two such app-servers, of which
// the less recently used one holds the request.
#include "agents/codex/history/session_access/session_access_fixture.hpp"
#include "agents/codex/history/timeline/protocol/restart_reconciliation.hpp"
#include "agents/codex/history/timeline/protocol/restart_reconciliation/repair.hpp"
#include "agents/codex/models/catalog.hpp"
#include "agents/model_catalog/model_catalog_cache.hpp"
#include "remote_api/desktop_command_handler/desktop_command_handler.hpp"
#include "remote_api/handlers/namespace_dispatchers.hpp"
#include "remote_api/handlers/remote_call.hpp"
#include "remote_api/handlers/run/dispatch.hpp"

#include <fmt/format.h>

namespace tovalo::remote_api::handlers::run {
namespace {

using namespace agents::codex::history::testing_support;
namespace restart = agents::codex::history::timeline::protocol::restart_reconciliation;

// Builds the stored messages a fake thread pages through. replies(3) gives a1, a2 and a3, created
// at 1000, 2000 and 3000 ms with ordinals 1, 2 and 3, under one shared turn id. A count of 0 gives
// an empty array, not null, because the value starts as an array.
json replies(std::uint64_t count) {
    json out = json::array();
    for (std::uint64_t n = 1; n <= count; ++n) {
        out.push_back({{"turnId", "__thread_history__"},
                       {"createdAtMs", static_cast<std::int64_t>(n) * 1000},
                       {"updatedAtOrdinal", n},
                       {"item", {{"type", "agentMessage"}, {"id", fmt::format("a{}", n)}, {"text", "reply"}}}});
    }
    return out;
}

// Without a name the displayName key is left out altogether rather than set to null. The nested
// braces around the effort make an array holding one object; one level fewer would make it a plain
// object.
json model(std::string id, std::optional<std::string> name = std::nullopt) {
    json m = {{"model", std::move(id)}, {"supportedReasoningEfforts", {{{"reasoningEffort", "low"}}}}, {"defaultReasoningEffort", "low"}};
    if (name) m["displayName"] = *name;
    return m;
}

// The program's run dispatcher in its slot, over the app-servers the registry starts.
class RunOnCodex : public CodexSessionAccessTest {
protected:
    void SetUp() override {
        CodexSessionAccessTest::SetUp();
        // A fatal assertion in the base SetUp returns from that function only, so each derived
        // SetUp has to check for it before it builds on members that may not be ready.
        if (HasFatalFailure()) return;
        auto dispatchers = std::make_shared<NamespaceDispatchers>();
        dispatchers->run = &dispatch;
        app_->manage(dispatchers);
    }

    UserContext user_{"user-1", "device-1", {"rpc"}};
    // Raised before each use, so the request ids within one test are distinct: ask sends "c-1",
    // then "c-2".
    int calls_ = 0;
};

// "s-codex" is linked to thread "t" of profile A, with the child agent "child".
class RunOnCodexServices : public RunOnCodex {
protected:
    void SetUp() override {
        RunOnCodex::SetUp();
        if (HasFatalFailure()) return;
        // The installed cache is reached through a free function, not through this fixture, so it
        // outlives the test unless TearDown takes it out again. It goes in before any request for
        // models is made.
        agents::codex::models::catalog::install_codex_model_list_cache(catalogs_);
        world_.link("s-codex", "s-codex", kProfileA, "t", CodexLinkWorld::file(home(kProfileA) / "sessions/t.jsonl"),
                    "available");
        world_.link("s-codex::agent-1", "s-codex", kProfileA, "child",
                    CodexLinkWorld::file(home(kProfileA) / "sessions/child.jsonl"), "available");
        // The ids are out of order and "b" comes twice under different names, so that sorting and
        // dropping of duplicates both show in the answer. The null nextCursor makes this one page,
        // which is why a single model/list request is expected later.
        json models = json::array({model("b", "First b"), model("a"), model("b", "Second b"), model("Zed"), model("ab")});
        json model_list = json::object();
        model_list["method"] = "model/list";
        model_list["actions"] = json::array({json{{"reply", json{{"data", models}, {"nextCursor", nullptr}}}}});
        json no_goal = json::object();
        no_goal["method"] = "thread/goal/set";
        no_goal["actions"] =
            json::array({json{{"error", json{{"code", -32600}, {"message", "No Goal Exists for thread t"}}}}});
        json stores = json::object();
        // The thread's own folder is one the desktop knows, so a phone may preview it.
        std::filesystem::create_directories(thread_folder_);
        // The setting holds JSON as text, hence the dump. The same path string also serves as the
        // thread's cwd and as the projectDirectory of the preview, so the three agree.
        ASSERT_TRUE(world_.settings()->set_setting("global.project_directory_history",
                                                   json::array({thread_folder_.string()}).dump()));
        // The parentThreadId is what sets "child" apart from "t" here; the preview of "child" is
        // expected to be refused for it.
        stores["threads"] = json{{"t", json{{"historyMode", "paginated"}, {"cwd", thread_folder_.string()}}},
                                 {"child", json{{"historyMode", "paginated"}, {"parentThreadId", "t"}}}};
        // The counts fit the page sizes of the test: 3 replies read 2 at a time leave 1 for the
        // earlier page, and the child's 2 read 1 at a time also leave 1.
        stores["thread_items"] =
            json{{"t", json{{"envelopes", replies(3)}}}, {"child", json{{"envelopes", replies(2)}}}};
        json listed_child = json{{"id", "child"}, {"parentThreadId", "t"}, {"model", "gpt-5"}};
        stores["thread_list"] = json::array({json{{"data", json::array({listed_child})}, {"nextCursor", nullptr}}});
        // Comes last because it takes the finished rules and stores; whatever is added to these
        // local values afterwards would not be part of this call.
        serve(kProfileA, json::array({model_list, no_goal}), stores);
    }
    // Repairs are counted outside the fixture and may still run when the test body ends, so they
    // are waited for, up to 20 seconds, before the cache and the base fixture go. The check is an
    // EXPECT so that the cleanup below still runs after a timeout.
    void TearDown() override {
        EXPECT_TRUE(tovalo::testing::eventually(
            [] {
                // Both have to hold in the same poll: no repair is counted as running, and every
                // permit is back.
                return restart::restart_reconciliation_sizes_for_tests().repairing == 0 &&
                       restart::restart_overlay_repair_permits()->available() == restart::kRestartOverlayRepairPermitCount;
            },
            20000ms))
            << "a repair is still running";
        // Taken out while catalogs_ is still alive and before the base fixture is torn down, so
        // the next test does not find this one's cache.
        agents::codex::models::catalog::install_codex_model_list_cache(nullptr);
        CodexSessionAccessTest::TearDown();
    }

    // Folds the three outcomes into one JSON value: an error becomes its code and message, a
    // result is returned as it is, and an answer with neither becomes null. A test can therefore
    // compare a refusal the same way as a result.
    json ask(std::string method, json params) {
        RpcRequest request{std::move(method), "c-" + std::to_string(++calls_), std::nullopt, std::move(params)};
        auto done = on_caller(desktop_command_handler::dispatch_remote_command(std::move(request), app_, user_));
        if (done.error) return json{{"code", done.error->code}, {"message", done.error->message}};
        return done.result.value_or(json());
    }

    // Only the temporary directory is resolved, since the folder itself does not exist until SetUp
    // creates it. dir_ belongs to a base class and is thus constructed before this initializer
    // reads it.
    const std::filesystem::path thread_folder_ = std::filesystem::weakly_canonical(dir_.path()) / "thread-folder";
    std::shared_ptr<agents::model_catalog::ModelCatalogCache> catalogs_ =
        std::make_shared<agents::model_catalog::ModelCatalogCache>(agents::codex::models::catalog::kCodexModelCatalogsSettingKey,
                                                                   agents::codex::models::catalog::kCodexModelCatalogFreshFor);
};

TEST_F(RunOnCodexServices, EachServedMethodAnswersFromTheAgent) {
    // A window of 2 over 3 stored replies has to be cut, which yields the cursor that the next
    // call pages from.
    const auto window = ask("run.chatLoad", {{"appSessionId", "s-codex"}, {"projectDirectory", "/p"}, {"pageSize", 2}});
    ASSERT_EQ(window["timeline"].size(), 2u) << window.dump();
    ASSERT_TRUE(window["oldestCursor"].is_string()) << window.dump();
    // The cursor and the boundary token both come from the window just loaded, so the two calls
    // have to stay in this order. One reply is left: 3 stored less the 2 already shown.
    const auto page = ask("run.chatLoadPageBefore", {{"appSessionId", "s-codex"},
                                                     {"projectDirectory", "/p"},
                                                     {"pageSize", 2},
                                                     {"beforeCursor", window["oldestCursor"]},
                                                     {"expectedBoundaryToken", window["boundaryToken"]}});
    EXPECT_EQ(page["prependBlocks"].size(), 1u) << page.dump();

    // The spaces around the thread id are deliberate: the padded id has to find the same thread
    // that the next call names without them.
    const auto thread = ask("run.chatLoadThread",
                            {{"appSessionId", "s-codex"}, {"projectDirectory", "/p"}, {"threadId", " child "}, {"pageSize", 1}});
    ASSERT_EQ(thread["timeline"].size(), 1u) << thread.dump();
    const auto thread_page = ask("run.chatLoadThreadPageBefore", {{"appSessionId", "s-codex"},
                                                                  {"projectDirectory", "/p"},
                                                                  {"threadId", "child"},
                                                                  {"pageSize", 1},
                                                                  {"beforeCursor", thread["oldestCursor"]},
                                                                  {"expectedBoundaryToken", thread["boundaryToken"]}});
    EXPECT_EQ(thread_page["prependBlocks"].size(), 1u) << thread_page.dump();

    // The same session is asked for twice, once for its own thread and once for the child's. The
    // answers are matched by position: entry 0 is cut from 3 to the page size of 2, entry 1 has
    // exactly 2.
    const auto reconciled = ask("run.chatReconcileSessions",
                                {{"projectDirectory", "/p"},
                                 {"pageSize", 2},
                                 {"sessions", json::array({{{"appSessionId", "s-codex"}},
                                                           {{"appSessionId", "s-codex"}, {"threadId", "child"}}})}});
    ASSERT_EQ(reconciled["sessions"].size(), 2u) << reconciled.dump();
    EXPECT_EQ(reconciled["sessions"][0]["orderedBlocks"].size(), 2u);
    EXPECT_EQ(reconciled["sessions"][0]["outboxEntries"], json::array());
    EXPECT_EQ(reconciled["sessions"][1]["orderedBlocks"].size(), 2u);

    const auto threads = ask("run.chatAgentThreads", {{"appSessionIds", {"s-codex"}}, {"projectDirectory", "/p"}});
    ASSERT_EQ(threads.size(), 1u) << threads.dump();
    ASSERT_EQ(threads[0]["threads"].size(), 1u) << threads.dump();
    EXPECT_EQ(threads[0]["threads"][0]["threadId"], "child");

    // "/p" is no folder of this machine, so no project a phone may name: the listing of all.
    const auto listed = ask("run.chatExistingSessions", {{"agent", "codex"}});
    ASSERT_TRUE(listed.contains("sessions")) << listed.dump();
    EXPECT_FALSE(requests(kProfileA, "thread/list").empty());

    // Names the conversation by the agent's thread id, again padded, and not by an app session.
    const auto preview = ask("run.chatPreviewExistingSession", {{"agent", "codex"},
                                                                {"projectDirectory", thread_folder_.string()},
                                                                {"conversationId", " t "},
                                                                {"pageSize", 2}});
    ASSERT_TRUE(preview.contains("timeline")) << preview.dump();
    EXPECT_EQ(preview["timeline"].size(), 2u) << preview.dump();
    EXPECT_EQ(ask("run.chatPreviewExistingSession", {{"agent", "codex"},
                                                     {"projectDirectory", thread_folder_.string()},
                                                     {"conversationId", "child"},
                                                     {"pageSize", 2}})["code"],
              -32004)
        << "a child agent's thread is no conversation of its own";

    // Sorted by model id in byte order, one option per id: the first the catalog gave.
    const auto options = ask("run.chatModelOptions", {{"appSessionId", " s-codex::skills-agent "}});
    // The id asked for has a suffix that SetUp never linked, yet the session's models have to come
    // back.
    ASSERT_TRUE(options.contains("modelOptions")) << options.dump();
    std::vector<std::string> ids;
    for (const auto& o : options["modelOptions"]) ids.push_back(o["model"]);
    // Byte order puts capitals first, so "Zed" ('Z' is 0x5A) precedes "a" (0x61), and "a" precedes
    // "ab" as its prefix.
    EXPECT_EQ(ids, (std::vector<std::string>{"Zed", "a", "ab", "b"})) << options.dump();
    EXPECT_EQ(options["modelOptions"][3]["displayName"], "First b") << options.dump();
    EXPECT_EQ(ask("run.chatModelOptions", {{"appSessionId", " nobody "}}),
              (json{{"code", -32602}, {"message", "Unknown appSessionId/sessionId: nobody"}}));
    // The one request is from the successful call above; the refused call must not add a second.
    EXPECT_EQ(requests(kProfileA, "model/list").size(), 1u) << "an unknown session asks for no model list";

    EXPECT_EQ(ask("run.chatContextUsage", {{"appSessionId", "s-codex"}}), (json{{"contextUsage", nullptr}}));
}

// One id ties the whole exchange together: the fake asks under it, the phone names it as
// requestId, and the answer sent back to the fake carries it.
constexpr int kRequestId = 41;

class CodexApprovalRemoteTest : public RunOnCodex {
protected:
    void SetUp() override {
        RunOnCodex::SetUp();
        if (HasFatalFailure()) return;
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
        // The actions run in order: the approval request goes out first, then the steer is
        // answered. A caller that has its reply thus knows the fake has already asked.
        serve(kProfileB, json::array({rule("turn/steer", json::array({ask_approval, {{"reply", json::object()}}}))}));
    }

    // Gives null when no registered client has the profile, as before its server is started, so
    // callers check the result first.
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
            // A message without "method" is a response; requests and notifications carry one. The
            // steer sent to B is thus skipped, while the answer with id 41 is kept. The object
            // check comes before the lookup of the key.
            if (r["kind"] == "received" && r["message"].is_object() && !r["message"].contains("method")) {
                out.push_back(r["message"]);
            }
        }
        return out;
    }
    // The thread, turn and item repeat those of the approval in SetUp; only the request id and the
    // decision vary. Errors and results are folded as in ask.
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
};

TEST_F(CodexApprovalRemoteTest, TheLessRecentlyUsedAppServerHoldingTheRequestResolvesIt) {
    // B starts before A so that A ends up the more recently used, which puts the holder of the
    // request second in the search.
    start_server(kProfileB);
    if (HasFatalFailure()) return;
    auto holder = client_of(kProfileB);
    ASSERT_TRUE(holder);
    // A watcher of the app-server's approvals keeps the request pending
    // instead of declined at once, as the desktop's observers do.
    auto observer = holder->shared().publishers.approval_events.subscribe();
    // Sent only after the subscription, since the approval arises while this call is being
    // answered.
    ASSERT_TRUE(on_actor_runtime(holder->request("turn/steer", json::object())));
    // The reply to the steer does not show that the approval was published, so the event itself is
    // awaited before anything tries to resolve it.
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
    // The phone's success may arrive before the fake has recorded the answer, so the record is
    // polled. B's answer being in also gives meaning to the check that A received none.
    ASSERT_TRUE(tovalo::testing::eventually([&] { return !answers_read(kProfileB).empty(); }, 5000ms));
    EXPECT_EQ(answers_read(kProfileB), (std::vector<json>{{{"id", kRequestId}, {"result", {{"decision", "accept"}}}}}));
    EXPECT_EQ(answers_read(kProfileA), std::vector<json>{}) << "the app-server that did not hold it was sent nothing";

    // Answered once: both app-servers refuse it now, and the last one asked names it.
    EXPECT_EQ(resolve(kRequestId, "decline"),
              json({{"code", -32004},
                    {"message", "Validation error: approval request '" + std::to_string(kRequestId) + "' is no longer pending"}}));
    // Still the one "accept" from before: the refused "decline" never reached B.
    EXPECT_EQ(answers_read(kProfileB).size(), 1u);
    EXPECT_EQ(answers_read(kProfileA), std::vector<json>{});
    // The leases have to be returned on the refused path too, where both servers were tried and
    // neither resolved the request.
    EXPECT_FALSE(leases_held());
}

} // namespace
} // namespace tovalo::remote_api::handlers::run
