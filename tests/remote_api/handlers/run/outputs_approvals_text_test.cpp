// Command output ranges, approval answers and text improvement as a phone
// asks for them, through the remote entry: the command output store on the
// test's database and data folder, the agent dispatch's protocol read and
// Claude's open permissions as the agent dispatch's own tests set them, and a
// scripted text improvement.
#include "agents/claude/permissions/pending.hpp"
#include "agents/claude/run/runs.hpp"
#include "agents/claude/runtime/paths.hpp"
#include "agents/claude/runtime/process.hpp"
#include "agents/codex/app_server/registry/leases.hpp"
#include "agents/codex/command_output/store.hpp"
#include "commands/text/improve_text.hpp"
#include "platform/encoding/base64.hpp"
#include "run_fixture.hpp"
#include "support/async_runtime.hpp"
#include "support/fake_claude_runtime.hpp"

#include <stdexcept>

namespace tovalo::remote_api::handlers::run::testing {
namespace {

namespace command_output = agents::codex::command_output;
using chat::approvals::models::ChatApprovalDecision;
using chat::approvals::models::ChatApprovalRequest;
using chat::approvals::models::ChatApprovalRequestId;

// Each test gets the store and the remote entry over the same database pool and data folder:
// store_output writes straight into the store, and read asks for ranges through the RPC method, so
// what is checked is the path between the two.
class CommandOutputReadTest : public RunNamespaceTest {
protected:
    // Stores `bytes` as the output of run r, command c of `session`, and
    // answers its generation.
    std::uint64_t store_output(const std::string& session, const std::string& bytes, bool complete) {
        // The store is built on this folder, so the folder is created before the store.
        std::filesystem::create_directories(app_->directories().local_data);
        command_output::CommandOutputStore store(app_->directories().local_data, pool_);
        command_output::CommandOutputIdentity identity{session, run_, "c"};
        auto rt = tovalo::testing::make_runtime();
        // The lambda is a coroutine that captures by reference. It is called and waited for within
        // one full expression, so the closure and the locals it refers to outlive its suspensions.
        // Storing the task and waiting for it in a later statement would leave it with a destroyed
        // closure.
        auto written = platform::async::block_on(*rt, [&]() -> Task<Result<command_output::CommandOutputRecord>> {
            // Declared outside the lock's scope and filled inside it, so that the result is still
            // there once the lock is released. The starting error would show up only if the append
            // had not assigned it.
            Result<command_output::CommandOutputRecord> appended = Err(AppError::internal_error("not appended"));
            {
                // The append is made under the lock; marking it complete takes the lock itself.
                auto lock = co_await store.artifact_lock(identity.run_id, identity.command_id);
                appended = co_await store.append(identity, bytes);
            }
            if (!appended || !complete) co_return appended;
            co_return co_await store.mark_complete(identity, false);
        }(), 10s);
        // A function that returns a value cannot use ASSERT, so a timeout or a store error is
        // recorded here and 0 is returned. Callers must assert that the generation is greater than
        // 0 before building a source from it.
        EXPECT_TRUE(written && *written) << (written ? written->error().to_string() : "timed out");
        return written && *written ? (*written)->generation : 0;
    }
    json read(const std::string& session, json source, std::uint64_t offset, std::uint64_t max_bytes) {
        return ask("run.chatCommandOutputRead",
                   {{"appSessionId", session}, {"source", std::move(source)}, {"offset", offset}, {"maxBytes", max_bytes}});
    }
    // The source as the phone sends it, always for run_ and command "c", the same identity that
    // store_output writes. The generation is left to the caller, so that a stale or zero one can
    // be asked for.
    json artifact(std::uint64_t generation) const {
        return {{"kind", "artifact"}, {"runId", run_}, {"commandId", "c"}, {"generation", generation}};
    }

    // GoogleTest builds a new fixture for each test, so each test writes under a run id of its
    // own.
    std::string run_ = "run-" + utils::ids::new_v4_uuid();
};

TEST_F(CommandOutputReadTest, ArtifactRangesAreReadForTheSessionsBaseSessionOnly) {
    // "hello world" is 11 bytes, which is where the 11 in availableBytes, in the last nextOffset
    // and in the offset refusal below comes from.
    const auto generation = store_output(s1_, "hello world", true);
    ASSERT_GT(generation, 0u);

    // The blanks around the session id are trimmed before the owner is compared. Bytes 0 to 4 are
    // returned, so nextOffset is 5, the offset to ask for next.
    auto first = read(" " + s1_ + " ", artifact(generation), 0, 5);
    EXPECT_EQ(first["dataBase64"], platform::encoding::base64_encode("hello")) << first.dump();
    EXPECT_EQ(first["nextOffset"], 5);
    EXPECT_EQ(first["availableBytes"], 11);
    EXPECT_EQ(first["complete"], true);
    EXPECT_EQ(first["source"], artifact(generation));
    // A derived session reads its base session's output; the rest is shorter than asked.
    auto rest = read(s1_ + "::skills-agent", artifact(generation), 5, 262'144);
    EXPECT_EQ(rest["dataBase64"], platform::encoding::base64_encode(" world"));
    EXPECT_EQ(rest["nextOffset"], 11);
    // An offset equal to the available bytes is a valid read at the end: it gives no data and
    // leaves nextOffset at 11. One further, 12, is refused in the cases below.
    auto end = read(s1_, artifact(generation), 11, 10);
    EXPECT_EQ(end["dataBase64"], "");
    EXPECT_EQ(end["nextOffset"], 11);

    struct Case {
        std::string session;
        json source;
        std::uint64_t offset;
        std::uint64_t max_bytes;
        json expected;
    };
    // Each row spoils one part of a request that is otherwise good. A blank session and a maxBytes
    // just outside 1 to 262144 are parameter errors (-32602), while the other codes carry the
    // store's own errors: invalid argument -32004, conflict -32003, not found -32002. The limit
    // 262144 itself was accepted above.
    const std::vector<Case> cases = {
        {" ", artifact(generation), 0, 1, refusal(-32602, "Missing param: appSessionId")},
        {s1_, artifact(generation), 0, 0, refusal(-32602, "maxBytes must be between 1 and 262144")},
        {s1_, artifact(generation), 0, 262'145, refusal(-32602, "maxBytes must be between 1 and 262144")},
        {s1_, artifact(0), 0, 1, refusal(-32004, "Invalid argument: generation must be greater than zero")},
        {s1_, artifact(generation), 12, 1,
         refusal(-32004, "Invalid argument: offset 12 exceeds available command output bytes 11")},
        {s1_, artifact(generation + 1), 0, 1,
         refusal(-32003, fmt::format("Conflict: Command output generation changed from {} to {}", generation + 1, generation))},
        {s2_, artifact(generation), 0, 1,
         refusal(-32003, "Conflict: Command output '" + run_ + "/c' belongs to another session")},
        {s1_, {{"kind", "artifact"}, {"runId", "other"}, {"commandId", "c"}, {"generation", 1}}, 0, 1,
         refusal(-32002, "Not found: Command output 'other/c' was not found")},
    };
    for (const auto& c : cases) {
        auto got = read(c.session, c.source, c.offset, c.max_bytes);
        EXPECT_EQ(got, c.expected) << c.source.dump();
    }
    // An unknown kind and an artifact without commandId and generation both fail while the
    // parameters are parsed. Only the prefix is compared, as the rest is the parser's wording.
    for (const json& bad : {json{{"kind", "file"}}, json{{"kind", "artifact"}, {"runId", run_}}}) {
        auto got = read(s1_, bad, 0, 1);
        EXPECT_EQ(got["code"], -32602);
        EXPECT_TRUE(got["message"].get<std::string>().starts_with("Invalid run.chatCommandOutputRead params: ")) << got.dump();
    }
}

TEST_F(CommandOutputReadTest, ProtocolSourcesAreReadThroughTheAgentDispatch) {
    script_agents();
    chat::contracts::CommandOutputRangeResult range;
    // The scripted range answers whatever is asked, so its numbers are chosen to fit the request
    // below: offset 3 with two bytes gives next offset 5, out of 9 available.
    range.source.source = chat::contracts::ProtocolOutputSource{"t", "u", "i", 7};
    range.offset = 3;
    range.next_offset = 5;
    range.available_bytes = 9;
    range.data_base64 = "aGk=";
    agents_->protocol_output = range;
    // The range must come back unchanged, and the recorded call shows what the dispatch was
    // handed: the trimmed session, thread "t", maxBytes 2, turn, item and ordinal joined as
    // "u/i/7", and the offset as the text "3".
    auto got = read(" " + s1_ + " ", {{"kind", "protocol"}, {"threadId", "t"}, {"turnId", "u"}, {"itemId", "i"}, {"updatedAtOrdinal", 7}},
                    3, 2);
    EXPECT_EQ(got, chat::contracts::to_json_value(range));
    EXPECT_EQ(agents_->take_calls(),
              (std::vector<AgentCall>{{"protocol-output", s1_, "t", 2, "u/i/7", "3", false, {}, {}}}));
    // An error from the dispatch keeps its kind on the way out, so not found becomes -32002 just
    // as it does for an artifact.
    agents_->protocol_output = Err(AppError::not_found_error("This command output is gone."));
    EXPECT_EQ(read(s1_, {{"kind", "protocol"}, {"threadId", "t"}, {"turnId", "u"}, {"itemId", "i"}, {"updatedAtOrdinal", 7}}, 0, 2)["code"],
              -32002);
}

// The tests share process-wide registries of pending permissions and live runs with the code under
// test, so each test fills them directly and TearDown empties them again.
class ResolveApprovalRemoteTest : public RunNamespaceTest {
protected:
    void SetUp() override {
        RunNamespaceTest::SetUp();
        agents::codex::app_server::registry::reset_codex_shutdown_mark_for_tests();
    }
    void TearDown() override {
        // Both registries outlive the fixture. An entry left behind would make "perm-1" or its run
        // visible to the next test, and the run would keep its host alive.
        agents::claude::permissions::PENDING().clear();
        agents::claude::run::RUNS().clear();
        // The hosts are shut down on the global runtime, the one they were spawned on, before the
        // base fixture is torn down. Each gets up to 20 seconds, and the outcome is ignored
        // because the test's verdict has already been reached.
        for (auto& host : hosts_) {
            (void)platform::async::block_on(platform::async::Runtime::global(), host->shutdown(), 20s);
        }
        RunNamespaceTest::TearDown();
    }
    // An open Claude permission of thread t, turn u, item i, offering accept and decline.
    static ChatApprovalRequest pend_permission(const std::string& id) {
        // The registry key and the request's own id are the same text. Thread, turn and item are
        // fixed, so a test provokes a changed target by sending another value, such as item
        // "other".
        ChatApprovalRequest request;
        request.request_id = ChatApprovalRequestId::text(id);
        request.thread_id = "t";
        request.turn_id = "u";
        request.item_id = "i";
        request.available_decisions = {ChatApprovalDecision::Accept, ChatApprovalDecision::Decline};
        agents::claude::permissions::PENDING().insert(id, request);
        return request;
    }
    // "perm-1" open, with its live run on the
    // fake Claude host, which answers every permission.
    void open_claude_permission() {
        pend_permission("perm-1");
        // The fake is given the app's resource folder before the Claude paths are resolved from
        // the same app, and its scenario is set before the host is spawned.
        fake_.emplace(app_->directories().resources, dir_.path() / "fake-claude");
        // One rule: a request whose method is "permission" is answered with an empty result
        // object, which is enough for the approval to report success.
        fake_->host_scenario({{"rules", json::array({json{{"match", {{"method", "permission"}}},
                                                         {"actions", json::array({json{{"answer", {{"result", json::object()}}}}})}}})}});
        auto paths = agents::claude::runtime::paths::ClaudePaths::resolve(*app_);
        ASSERT_TRUE(paths);
        agents::claude::runtime::process::ClaudeHostOptions options;
        options.runtime = &platform::async::Runtime::global();
        auto spawned = platform::async::block_on(
            platform::async::Runtime::global(),
            agents::claude::runtime::process::ClaudeHost::spawn(
                *paths, agents::claude::runtime::accounts::ClaudeHome::default_home(), options),
            20s);
        ASSERT_TRUE(spawned && *spawned);
        hosts_.push_back((*spawned)->host);
        // The run carries the same "u" and "t" as the pending permission, and the spawned host, to
        // which the answer is then written.
        auto live = agents::claude::run::make_active_run({"u", "t", "default", "m", "default", (*spawned)->host});
        live.run->message_id.set("message-1");
        // The key is none of the fixture's session ids. An approval request names no session, so
        // the run has to be found from the permission itself.
        agents::claude::run::RUNS().insert("session", live.run);
    }
    // The permission lines the host read, waiting (boundedly) for `at_least`.
    std::vector<json> permission_lines(std::size_t at_least) {
        // Each record keeps the request as raw text under "line", so it is parsed a second time
        // here. The result holds the requests from the start of the host's life, not just the new
        // ones.
        std::vector<json> out;
        for (const auto& r : fake_->host_records_of("request", at_least)) out.push_back(json::parse(r["line"].get<std::string>()));
        return out;
    }

    // Empty until open_claude_permission fills it. It is declared before hosts_, so on destruction
    // the hosts are released first and the fake after them.
    std::optional<tovalo::testing::FakeClaudeRuntime> fake_;
    std::vector<std::shared_ptr<agents::claude::runtime::process::ClaudeHost>> hosts_;
    // The request id stays json because its type matters: the text "7" and the integer 7 are
    // different ids.
    json resolve(json request_id, std::string thread, std::string turn, std::string item, std::string decision) {
        return ask("run.chatResolveApproval", {{"requestId", std::move(request_id)},
                                               {"threadId", std::move(thread)},
                                               {"turnId", std::move(turn)},
                                               {"itemId", std::move(item)},
                                               {"decision", std::move(decision)}});
    }
};

TEST_F(ResolveApprovalRemoteTest, TheFieldsAreCheckedInOrderAndTheAnswerGoesToTheAgentHoldingTheRequest) {
    const std::string kGone = "Validation error: The permission request is no longer active.";
    struct Case {
        json request_id;
        std::string thread, turn, item, decision;
        json expected;
    };
    // The blank fields move one place to the right with each row. The first row has all four blank
    // and names only requestId, which shows that the check stops at the first one missing. A tab
    // counts as blank too.
    const std::vector<Case> cases = {
        {" ", "", "", "", "accept", refusal(-32602, "Missing param: requestId")},
        {"r", " ", "", "", "accept", refusal(-32602, "Missing param: threadId")},
        {"r", "t", "\t", "", "accept", refusal(-32602, "Missing param: turnId")},
        {"r", "t", "u", " ", "accept", refusal(-32602, "Missing param: itemId")},
        // An integer id is never blank, and with no app-server running nobody holds it.
        {0, "t", "u", "i", "accept", refusal(-32004, kGone)},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(resolve(c.request_id, c.thread, c.turn, c.item, c.decision), c.expected) << c.request_id.dump();
    }
    // An id may be text or an integer. A fraction is neither, so parsing refuses it before the
    // permission is looked up.
    EXPECT_EQ(ask("run.chatResolveApproval", {{"requestId", 1.5}, {"threadId", "t"}, {"turnId", "u"}, {"itemId", "i"}, {"decision", "accept"}})["code"],
              -32602);

    // An open Claude permission: its target and decisions are checked before
    // its run is looked for.
    pend_permission("perm-1");
    EXPECT_EQ(resolve("perm-1", "t", "u", "other", "accept"),
              refusal(-32004, "Validation error: The Claude permission target changed."));
    // None of these is among the two decisions the request offers. No run exists at this point
    // either, so getting this refusal rather than the ended run shows which check comes first.
    for (const char* decision : {"acceptForSession", "acceptBroadly", "cancel"}) {
        EXPECT_EQ(resolve("perm-1", "t", "u", "i", decision),
                  refusal(-32004, "Validation error: This Claude permission decision is not supported."));
    }
    // Decline is offered and the target matches, so this request passes both checks and fails only
    // at the lookup of the run.
    EXPECT_EQ(resolve("perm-1", "t", "u", "i", "decline"), refusal(-32003, "Conflict: The Claude run has ended."));
    // The same digits as an integer never reach Claude's permissions.
    pend_permission("7");
    // Item "other" is deliberate: had the integer matched the pending text "7", the answer would
    // have been that the Claude target changed.
    EXPECT_EQ(resolve(7, "t", "u", "other", "accept"), refusal(-32004, kGone));
}

TEST_F(ResolveApprovalRemoteTest, AClaudePermissionIsAnsweredThroughItsRunsHost) {
    open_claude_permission();
    // A failed ASSERT in the helper returns from the helper only, so the test has to stop by
    // itself before it uses a host that may not exist.
    if (HasFatalFailure()) return;
    EXPECT_EQ(resolve("perm-1", "t", "u", "i", "decline"), json({{"success", true}}));
    auto lines = permission_lines(1);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].at("method"), "permission");
    EXPECT_EQ(lines[0].at("requestId"), "perm-1");
    EXPECT_EQ(lines[0].at("allow"), false);
    // The first answer leaves the permission pending, so a second one with the opposite decision
    // also reaches the host.
    EXPECT_EQ(resolve("perm-1", "t", "u", "i", "accept"), json({{"success", true}}));
    // The list is cumulative: index 0 is still the decline and index 1 is the new accept.
    lines = permission_lines(2);
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[1].at("allow"), true);
}

// Answers, fails or throws as told, and records what it was given.
class ScriptedImprover final : public commands::text::TextImprover {
public:
    // The runtime is awaited before the lock is taken, so the mutex is never held across a
    // suspension. The call is recorded before the throw, which is why failed calls are counted
    // too.
    Task<Result<std::string>> improve_text(std::shared_ptr<platform::shell::AppHandle>, std::string session,
                                           std::string text, commands::text::TextImprovementMode mode) override {
        auto* runtime = co_await platform::async::current_runtime();
        {
            std::lock_guard lock(mutex);
            given.push_back(session + "|" + text + "|" + (mode == commands::text::TextImprovementMode::Ste ? "ste" : "improve"));
            ran_on.push_back(runtime);
        }
        if (throws) throw std::runtime_error("the turn broke");
        co_return answer;
    }
    // Guards given and ran_on, which are written from the improvement's task. The tests change
    // answer and throws without it, between requests, when the earlier request has already been
    // answered.
    std::mutex mutex;
    std::vector<std::string> given;
    std::vector<platform::async::Runtime*> ran_on;
    Result<std::string> answer = std::string("Better text.");
    bool throws = false;
};

TEST_F(RunNamespaceTest, ImproveTextRunsTheImprovementInItsOwnTask) {
    auto improver = std::make_shared<ScriptedImprover>();
    app_->manage<commands::text::TextImprover>(improver);
    // The session id is trimmed, but the text is not: "  fix this " reaches the improver with its
    // blanks, as the recorded entry below shows.
    EXPECT_EQ(ask("run.improveText", {{"appSessionId", " " + s1_ + " "}, {"text", "  fix this "}, {"mode", "improve"}}),
              json({{"text", "Better text."}}));
    EXPECT_EQ(ask("run.improveText", {{"appSessionId", s1_}, {"text", "x"}, {"mode", "ste"}}), json({{"text", "Better text."}}));
    {
        std::lock_guard lock(improver->mutex);
        EXPECT_EQ(improver->given, (std::vector<std::string>{s1_ + "|  fix this |improve", s1_ + "|x|ste"}));
    }
    // An improver's own error becomes an internal error (-32603). The message is searched rather
    // than compared, as only the original wording inside it matters.
    improver->answer = Err(AppError::job_error("No improved text returned from Codex"));
    auto failed = ask("run.improveText", {{"appSessionId", s1_}, {"text", "x"}, {"mode", "ste"}});
    EXPECT_EQ(failed["code"], -32603);
    EXPECT_NE(failed["message"].get<std::string>().find("No improved text returned from Codex"), std::string::npos);
    // The failing answer is still set, but the throw comes before it is returned, so the
    // exception's text is what must show up in the refusal.
    improver->throws = true;
    EXPECT_EQ(ask("run.improveText", {{"appSessionId", s1_}, {"text", "x"}, {"mode", "ste"}}),
              refusal(-32603, "Text improvement stopped: the task failed: the turn broke"));

    EXPECT_EQ(ask("run.improveText", {{"appSessionId", " "}, {"text", "x"}, {"mode", "ste"}}),
              refusal(-32602, "Missing param: appSessionId"));
    // Modes are matched with their case: "ste" and "improve" passed above, while "STE", "Improve"
    // and a number fail in parsing.
    for (const json& mode : {json("STE"), json("Improve"), json(1)}) {
        auto got = ask("run.improveText", {{"appSessionId", s1_}, {"text", "x"}, {"mode", mode}});
        EXPECT_EQ(got["code"], -32602) << mode.dump();
        EXPECT_TRUE(got["message"].get<std::string>().starts_with("Invalid run.improveText params: ")) << got.dump();
    }
    std::lock_guard lock(improver->mutex);
    // The four are the two good requests, the one that failed and the one that threw. The blank
    // session and the three bad modes never got as far as the improver.
    EXPECT_EQ(improver->given.size(), 4u) << "a refused request improves nothing";
}

// The improvement's own task, and the idempotent claim around it, run on the
// runtime of the request that waits for them, never on the global one.
TEST_F(RunNamespaceTest, TheImprovementRunsOnTheRuntimeOfTheRequest) {
    auto improver = std::make_shared<ScriptedImprover>();
    app_->manage<commands::text::TextImprover>(improver);
    // A runtime made for this test alone. The request is dispatched on it directly, without the
    // fixture's ask, so that its address can be told apart from any other runtime's.
    auto rt = tovalo::testing::make_runtime();
    auto response = tovalo::testing::run(
        *rt, desktop_command_handler::dispatch_remote_command(
                 tovalo::remote_api::testing::remote_request(
                     "run.improveText", {{"appSessionId", s1_}, {"text", "x"}, {"mode", "ste"}}, calls_),
                 app_, user_));
    EXPECT_EQ(answer(response), json({{"text", "Better text."}}));
    std::lock_guard lock(improver->mutex);
    // Comparing the whole list also shows that the improvement ran exactly once.
    EXPECT_EQ(improver->ran_on, (std::vector<platform::async::Runtime*>{rt.get()}))
        << "the improvement ran on another runtime than its request's";
}

TEST_F(RunNamespaceTest, WithoutAScriptTheImprovementRefusesABlankText) {
    // The real operation: its own check of the text, before anything is loaded.
    EXPECT_EQ(ask("run.improveText", {{"appSessionId", s1_}, {"text", "  "}, {"mode", "improve"}}),
              refusal(-32004, "Validation error: Text to improve is required"));
}

} // namespace
} // namespace tovalo::remote_api::handlers::run::testing
