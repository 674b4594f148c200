// Desktop tool calls from the app-server: each in its own task, to the public
// tools or to the worker whose thread asks, answered in the order they finish.
#include "agents/codex/app_server/actor/messages.hpp"
#include "agents/codex/app_server/app_tools.hpp"
#include "agents/codex/app_server/client/fake_client_fixture.hpp"
#include "agents/reply_style/reply_style.hpp"
#include "agents/session_rules/session_rules.hpp"
#include "db_utils/migration_system/schema.hpp"
#include "db_utils/migration_utils/transaction.hpp"
#include "db_utils/settings_repository.hpp"
#include "platform/sql/sql.hpp"
#include "services/agent_tools/route/routing.hpp"
#include "services/agent_tools/tool_calls/tool_calls.hpp"
#include "services/agent_tools/worker_core/codex.hpp"
#include "support/temp_dir.hpp"

#include <map>
#include <mutex>

namespace tovalo::agents::codex::app_server {
namespace {

using namespace testing_support;
using services::agent_tools::AppToolBundle;
using services::agent_tools::AppToolRuntime;
using services::agent_tools::worker_core::WorkerJob;
using services::agent_tools::worker_core::codex::CodexWorkerTable;

// The defaulted comparison checks all three members, so a search for an expected Call also pins
// its arguments. A call sent without arguments is recorded with json null, which is why some
// expected calls below end in nullptr.
struct Call {
    json id;
    std::string tool;
    json arguments;
    bool operator==(const Call&) const = default;
};

// The same shape serves both doubles. Only the text differs, "public ..." or "worker ...", so the
// answer itself tells which side handled the call.
json success_reply(const json& id, const std::string& text) {
    return {{"id", id},
            {"result", {{"contentItems", {{{"type", "inputText"}, {"text", text}}}}, {"success", true}}}};
}

// Records every call; "slow-*" tools wait until the test releases them,
// "broken" fails.
class ScriptedTools final : public AppToolRuntime {
public:
    // Both parameters are ignored, so the injection test can pass a null app handle. The bundle's
    // texts and its one tool "a" reappear word for word in that test's expectations.
    platform::async::Task<AppToolBundle> capabilities(std::shared_ptr<platform::shell::AppHandle>,
                                                      std::shared_ptr<db_utils::SettingsRepository>) override {
        co_return AppToolBundle{"Tovalo app tools for tests.", "Use them.", {json{{"name", "a"}}}};
    }
    // The call is recorded first, then a slow tool parks on a one-shot gate, and only then is an
    // answer made. A test can therefore see that a tool is running before it lets it finish.
    platform::async::Task<Result<json>> handle_tool_call(json id, std::string tool, json arguments,
                                                         const services::agent_tools::route::AppToolRouting& routing) override {
        // The receiver lives outside the locked block so that the wait can happen after the mutex
        // is released. Waiting with the lock held would block release(), which needs the same
        // mutex to open the gate.
        std::optional<platform::async::OneshotReceiver<std::monostate>> gate;
        {
            std::lock_guard lock(mutex);
            calls.push_back({id, tool, arguments});
            // The routing reads the request's own params.
            if (auto turn = routing.codex_turn(); turn && *turn) turns.push_back((*turn)->first + "/" + (*turn)->second);
            if (tool.starts_with("slow-")) {
                auto [open, wait] = platform::async::oneshot<std::monostate>();
                // Emplace keeps an existing entry, so a slow tool name is good for one call per
                // fixture. A second call under the same name would not get its sender stored here.
                gates.emplace(tool, std::move(open));
                gate.emplace(std::move(wait));
            }
        }
        // Only the end of the wait matters, so the received value is dropped.
        if (gate) (void)co_await gate->receive();
        // This returns an error, not a reply. The caller has to turn it into an answer with
        // success false, which the "a failing tool" case checks.
        if (tool == "broken") co_return Err(AppError::validation_error("bad input"));
        co_return success_reply(id, "public " + tool);
    }
    // Throws std::out_of_range when the tool has not reached its gate yet, so wait until waiting()
    // is true for that name first.
    void release(const std::string& tool) {
        std::lock_guard lock(mutex);
        gates.at(tool).send(std::monostate{});
    }
    // Entries are not erased on release, so this stays true once the tool has arrived; it means
    // "has reached its gate", not "is still blocked".
    bool waiting(const std::string& tool) {
        std::lock_guard lock(mutex);
        return gates.contains(tool);
    }
    std::mutex mutex;
    std::vector<Call> calls;
    std::vector<std::string> turns;
    std::map<std::string, platform::async::OneshotSender<std::monostate>> gates;
};

class ScriptedWorker final : public WorkerJob {
public:
    const services::agent_tools::route::AppToolRoute& route() const override { return route_; }
    std::string_view instructions() const override { return "Write the document."; }
    std::string_view prompt() const override { return "Begin."; }
    const services::agent_tools::worker_core::WorkerTools& tools() const override { return tools_; }
    // Nothing is awaited in this body, so the lock may be held to its end. The arguments arrive by
    // reference and are copied into the record.
    platform::async::Task<json> handle_tool(json id, std::string tool, const json& arguments) override {
        std::lock_guard lock(mutex);
        calls.push_back({id, tool, arguments});
        co_return success_reply(id, "worker " + tool);
    }
    platform::async::Task<void> mark_started() override { co_return; }
    services::agent_tools::worker_core::WorkerOutcome finish() override { return std::string("done"); }
    mutable std::mutex mutex;
    std::vector<Call> calls;

private:
    services::agent_tools::route::AppToolRoute route_{"s", std::nullopt, std::nullopt};
    // The "doc" set here is the namespace the cases send to reach this worker; a call from its
    // thread under "other" is refused.
    services::agent_tools::worker_core::WorkerTools tools_{{}, "doc", "Private document tools."};
};

// Thread "w" runs the worker for the first `lookups` questions, then none.
class ScriptedWorkers final : public CodexWorkerTable {
public:
    // The thread is compared first, so questions about other threads use up no lookup. fetch_sub
    // returns the value before the subtraction: with lookups at 1, the first question for "w"
    // reads 1 and gets the worker, the second reads 0 and gets null. At 0 even the first question
    // gets null.
    std::shared_ptr<WorkerJob> worker_for_thread(std::string_view thread) const override {
        if (thread != "w" || lookups.fetch_sub(1) <= 0) return nullptr;
        return worker;
    }
    std::shared_ptr<ScriptedWorker> worker = std::make_shared<ScriptedWorker>();
    // Mutable because the lookup is const, and atomic because questions may come from tasks on
    // different threads. The default of 1048576 is in effect no limit for a test.
    mutable std::atomic<int> lookups{1 << 20};
};

// Builds one step of the fake server's script, not a finished message: the method stands under
// "request" here, while the messages written out by hand further down carry it under "method".
json tool_call(json id, json params) {
    return {{"request", "item/tool/call"}, {"id", std::move(id)}, {"params", std::move(params)}};
}

class ToolCalls : public FakeClientTest {
protected:
    // The runtime and the worker table are process-wide, so each test installs its own doubles
    // here, before it starts a client.
    void SetUp() override {
        FakeClientTest::SetUp();
        services::agent_tools::set_app_tool_runtime(tools_);
        services::agent_tools::worker_core::codex::set_codex_worker_table(workers_);
    }
    // The base is torn down while the doubles are still installed. The globals are cleared
    // afterwards so that no later test finds this fixture's objects through them.
    void TearDown() override {
        FakeClientTest::TearDown();
        services::agent_tools::set_app_tool_runtime(nullptr);
        services::agent_tools::worker_core::codex::set_codex_worker_table(nullptr);
    }
    // Uses EXPECT because ASSERT cannot be used in a function that returns a value. On a missing
    // reply it returns json null, so the caller's comparison fails instead of reading an empty
    // result.
    json reply_to(const json& id) {
        auto reply = fake_read_reply_to(id);
        EXPECT_TRUE(reply) << id;
        return reply ? *reply : json();
    }

    // The fixture is built anew for every test, so the recorded calls, gates and lookup counts
    // start fresh. Keeping the shared pointers lets a test inspect the doubles it has handed over.
    std::shared_ptr<ScriptedTools> tools_ = std::make_shared<ScriptedTools>();
    std::shared_ptr<ScriptedWorkers> workers_ = std::make_shared<ScriptedWorkers>();
};

TEST_F(ToolCalls, EachCallReachesItsToolAndItsAnswerTheApp) {
    struct Case {
        std::string name;
        json params;
        json expected_reply; // "result" member
        // In these two fields an empty value is also a check: that double must not have seen the
        // request's id at all.
        std::optional<Call> public_call;
        std::optional<Call> worker_call;
    };
    auto text_result = [](const std::string& text, bool success) {
        return json{{"contentItems", {{{"type", "inputText"}, {"text", text}}}}, {"success", success}};
    };
    // Ids follow from the position, 101 plus the index, and are repeated in the expected calls, so
    // inserting a case in the middle means renumbering those after it. The fourth case gets 104,
    // which neither double may record. The "tovalo" namespace goes to the public tools even from
    // the worker's thread, and a tool name that is not text arrives as an empty string.
    const std::vector<Case> cases = {
        {"a public tool",
         {{"namespace", "tovalo"}, {"threadId", " t "}, {"turnId", "turn-1"}, {"tool", "read"}, {"arguments", {{"p", 1}}}},
         text_result("public read", true), Call{101, "read", {{"p", 1}}}, std::nullopt},
        {"a public tool from a worker's thread", {{"namespace", "tovalo"}, {"threadId", "w"}, {"tool", "read"}},
         text_result("public read", true), Call{102, "read", nullptr}, std::nullopt},
        {"a worker's private tool", {{"namespace", "doc"}, {"threadId", "w"}, {"tool", "outline"}, {"arguments", "x"}},
         text_result("worker outline", true), std::nullopt, Call{103, "outline", "x"}},
        {"another namespace from a worker's thread", {{"namespace", "other"}, {"threadId", "w"}, {"tool", "outline"}},
         text_result("This tool is not a private tool of this worker.", false), std::nullopt, std::nullopt},
        {"a tool that is not text", {{"namespace", "tovalo"}, {"threadId", "t"}, {"tool", 7}},
         text_result("public ", true), Call{105, "", nullptr}, std::nullopt},
        {"a failing tool", {{"namespace", "tovalo"}, {"threadId", "t"}, {"tool", "broken"}},
         text_result("Tovalo app tool failed: Validation error: bad input", false), Call{106, "broken", nullptr},
         std::nullopt},
    };
    json actions = json::array();
    for (std::size_t i = 0; i < cases.size(); ++i) actions.push_back(tool_call(101 + static_cast<int>(i), cases[i].params));
    // The reply to the "calls" request comes last in the script, after all the tool calls have
    // been sent.
    actions.push_back({{"reply", json::object()}});
    scenario(json::array({rule("calls", actions)}));
    auto client = start_client();
    ASSERT_TRUE(client);
    ASSERT_TRUE(on_actor_runtime(client->request("calls", json::object())));
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const Case& c = cases[i];
        SCOPED_TRACE(c.name);
        const json id = 101 + static_cast<int>(i);
        // Waiting for the reply first makes the checks below sound: a double records its call
        // before it answers, so the record is there once the answer has been read.
        EXPECT_EQ(reply_to(id), (json{{"id", id}, {"result", c.expected_reply}}));
        {
            std::lock_guard lock(tools_->mutex);
            // Searching by id alone also finds a call that arrived with a wrong tool or arguments.
            // The full comparison below then reports that difference.
            const bool called = std::find_if(tools_->calls.begin(), tools_->calls.end(),
                                             [&](const Call& call) { return call.id == id; }) != tools_->calls.end();
            EXPECT_EQ(called, c.public_call.has_value());
            if (c.public_call) {
                EXPECT_NE(std::find(tools_->calls.begin(), tools_->calls.end(), *c.public_call), tools_->calls.end());
            }
        }
        std::lock_guard lock(workers_->worker->mutex);
        const auto& worker_calls = workers_->worker->calls;
        EXPECT_EQ(std::find_if(worker_calls.begin(), worker_calls.end(), [&](const Call& call) { return call.id == id; }) !=
                      worker_calls.end(),
                  c.worker_call.has_value());
        if (c.worker_call) {
            EXPECT_NE(std::find(worker_calls.begin(), worker_calls.end(), *c.worker_call), worker_calls.end());
        }
    }
    std::lock_guard lock(tools_->mutex);
    // Just the first case names a turn, so one entry is expected from six requests. Its thread was
    // sent as " t " and appears here as "t", which shows that the id is trimmed.
    EXPECT_EQ(tools_->turns, (std::vector<std::string>{"t/turn-1"}));
}

TEST_F(ToolCalls, SlowCallsAnswerInTheOrderTheyFinish) {
    scenario(json::array({rule("calls", {tool_call(1, {{"namespace", "tovalo"}, {"tool", "slow-a"}}),
                                         tool_call(2, {{"namespace", "tovalo"}, {"tool", "slow-b"}}),
                                         {{"reply", json::object()}}})}));
    auto client = start_client();
    ASSERT_TRUE(client);
    // The actor answers the trigger while both tools still run.
    ASSERT_TRUE(on_actor_runtime(client->request("calls", json::object())));
    // The calls run in their own tasks, so their arrival has to be polled for. Both must be at
    // their gates before release(), whose map lookup throws for an unknown name.
    ASSERT_TRUE(testing::eventually([&] { return tools_->waiting("slow-a") && tools_->waiting("slow-b"); }));
    tools_->release("slow-b");
    // Reading answer 2 before opening the gate of "slow-a" fixes the order. If both gates were
    // opened at once, the two answers could race.
    ASSERT_TRUE(fake_read_reply_to(2));
    tools_->release("slow-a");
    ASSERT_TRUE(fake_read_reply_to(1));
    std::vector<json> order;
    for (const json& m : received_until([](const json& m) { return m.value("id", json()) == 1; })) {
        // Messages with a method are requests or notifications, whose ids could also be 1 or 2;
        // only answers count for the order.
        if (!m.contains("method") && (m["id"] == 1 || m["id"] == 2)) order.push_back(m["id"]);
    }
    EXPECT_EQ(order, (std::vector<json>{2, 1}));
}

// Runs the request task directly on a runtime of its own, without a client, so that the worker's
// disappearance and the closed queue can be set up exactly.
TEST_F(ToolCalls, TheTaskRefusesWhatNoLongerQualifiesAndDropsWhatTheActorCannotTake) {
    auto rt = testing::make_runtime();
    struct Case {
        std::string name;
        json message;
        int worker_lookups;
        bool actor_listens;
        // Empty means that nothing may arrive in the response queue.
        std::optional<std::string> reply_text;
        // An empty text skips the log check; it does not demand an empty log.
        std::string logged;
    };
    const json private_call = {{"id", 8}, {"method", "item/tool/call"}, {"params", {{"namespace", "doc"}, {"threadId", "w"}, {"tool", "x"}}}};
    // With one lookup, the first question still finds the worker and the next one does not, so the
    // call is answered with a refusal. In the last case the worker stays available, but its answer
    // has nowhere to go and only a log line remains.
    const std::vector<Case> cases = {
        {"not a tool call", {{"id", 8}, {"method", "item/other"}}, 0, true, std::nullopt,
         "Dropped malformed app tool request before handling"},
        {"the worker ended after the check", private_call, 1, true, "This thread is not a running worker.", ""},
        {"the actor stopped", private_call, 1 << 20, false, std::nullopt,
         "Dropped app tool response because codex app-server actor stopped"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Set anew for each case, because the lookups of the case before have already lowered the
        // counter.
        workers_->lookups = c.worker_lookups;
        auto [responses, queue] = platform::async::channel<json>(actor::kToolResponseCapacity);
        // Closed before the task starts, so the task meets a stopped receiver when it tries to
        // hand over its answer.
        if (!c.actor_listens) queue.close();
        platform::log::capture_start();
        // The task must be finished when this returns: the log is taken and the queue is polled
        // right after, without waiting.
        testing::run(*rt, actor::messages::spawn_app_tool_request(c.message, responses));
        const std::string logged = platform::log::capture_take();
        auto reply = queue.try_recv();
        EXPECT_EQ(reply.has_value(), c.reply_text.has_value());
        // The check above does not stop the test on a mismatch, so both sides are tested before
        // they are read.
        if (reply && c.reply_text) {
            EXPECT_EQ((*reply)["result"]["contentItems"][0]["text"], *c.reply_text);
            EXPECT_EQ((*reply)["id"], 8);
        }
        if (!c.logged.empty()) {
            EXPECT_NE(logged.find(c.logged), std::string::npos) << logged;
        }
    }
}

// The settings table of a fresh database file with the full schema.
std::shared_ptr<db_utils::SettingsRepository> fresh_settings(const std::filesystem::path& file) {
    EXPECT_TRUE(platform::sql::create_database_file(file));
    auto pool = MUST(platform::sql::Pool::connect(file, platform::sql::app_pool_options()));
    EXPECT_TRUE(db_utils::migration_utils::execute_script_in_transaction(
        *pool, db_utils::migration_system::kConsolidatedSchema));
    return std::make_shared<db_utils::SettingsRepository>(pool);
}

TEST_F(ToolCalls, ThreadsAreOfferedOneTovaloNamespace) {
    // Declared before the settings, so it is destroyed after them and the repository is let go
    // before the directory.
    tovalo::testing::TempDir dir;
    auto settings = fresh_settings(dir.path() / "appdata.db");
    // Each call builds the injection again, which lets the test change the setting in between and
    // compare the results.
    auto inject = [&] { return on_caller(app_tools::agent_app_capability_injection(nullptr, settings)); };
    auto injected = inject();
    ASSERT_EQ(injected.dynamic_tools.size(), 1u);
    EXPECT_EQ(injected.dynamic_tools[0], (json{{"type", "namespace"},
                                               {"name", "tovalo"},
                                               {"description", "Tovalo app tools for tests."},
                                               {"tools", {{{"name", "a"}}}}}));
    // The tools' own text first; no saved style means Simplified Technical English.
    const std::string rules =
        "Use them.\n\n" + session_rules::direction_rules() + "\n\n" + session_rules::html_document_rules();
    // A fresh database has no saved style, so the style instructions are appended after a blank
    // line.
    EXPECT_EQ(injected.developer_instructions, rules + "\n\n" + reply_style::ste_reply_instructions());

    // The value is stored as JSON text, so the inner quotes belong to it. The "default" style adds
    // nothing, and the instructions end with the common rules.
    ASSERT_TRUE(settings->set_setting(reply_style::kReplyStyleSettingKey, "\"default\""));
    EXPECT_EQ(inject().developer_instructions, rules);
    // Read at every start: the next thread start sees a change.
    ASSERT_TRUE(settings->set_setting(reply_style::kReplyStyleSettingKey, "\"ste\""));
    EXPECT_TRUE(inject().developer_instructions.ends_with(
        reply_style::ste_reply_instructions()));
}

} // namespace
} // namespace tovalo::agents::codex::app_server
