// The commands over a session's child agents and the conversations an agent
// already has, as the page calls them: through the program's dispatcher, with
// the agent dispatch scripted.
#include "chat/entrypoints/ipc_commands/timeline_commands.hpp"

#include "agents/dispatch/conversations.hpp"
#include "agents/dispatch/timeline.hpp"
#include "app/program.hpp"
#include "chat/presentation/models/timeline_blocks/page/page.hpp"
#include "db_utils/session_repository.hpp"
#include "db_utils/settings_repository.hpp"
#include "ipc/dispatcher.hpp"
#include "platform/async/runtime.hpp"
#include "platform/sql/sql.hpp"
#include "support/db_test.hpp"
#include "support/fake_shell.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace tovalo::chat::entrypoints::ipc_commands {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::json;
using agents::dispatch::timeline::AgentThreadListing;
using contracts::models::AgentThread;
using contracts::models::AgentWorkflow;
using contracts::models::ExistingConversation;
using contracts::models::ExistingConversationList;
using platform::async::Task;
using platform::shell::IpcJsonBody;
using presentation::models::timeline_blocks::page::ChatLoadResult;
using agents::dispatch::timeline::AppPtr;

// Answers per session id; an id without an answer does not exist.
class ScriptedLister final : public agents::dispatch::timeline::AgentThreadLister {
public:
    // The id is noted before the lookup, so asked also holds ids that then fail. Nothing is
    // awaited while the lock is held, so it is released on the thread that took it. The listing is
    // copied out of the map, which lets the same id be answered again in one command.
    Task<Result<AgentThreadListing>> list_agent_threads(AppPtr, std::string id) override {
        std::lock_guard lock(mutex);
        asked.push_back(id);
        const auto found = listings.find(id);
        if (found == listings.end()) co_return Err(AppError::validation_error("The chat session does not exist."));
        co_return found->second;
    }
    std::mutex mutex;
    std::vector<std::string> asked;
    std::map<std::string, AgentThreadListing> listings;
};

// One shape for the calls of all three scripted methods, so a test can compare their order and
// arguments in one vector. A method fills the fields it has and leaves empty values in the others:
// a list call has an empty id, a preview call has no cursor.
struct ConversationCall {
    std::string name;
    // Resolving takes no agent, and its calls are recorded with Codex, so this field tells nothing
    // about them.
    runtime::ChatAgent agent = runtime::ChatAgent::Codex;
    std::optional<std::string> project_directory;
    // Optional keeps an argument the page left out apart from a zero it sent: the list test
    // expects nullopt for the first and 0 for the second.
    std::optional<std::uint64_t> page_size;
    std::optional<std::string> cursor;
    std::string id;

    // Compares every field, so a field added later takes part in the vector comparisons without
    // further code.
    bool operator==(const ConversationCall&) const = default;
};

// One object stands behind both interfaces, so calls through either land in the same list, in the
// order they came.
class ScriptedConversations final : public agents::dispatch::conversations::ExistingConversations,
                                    public agents::dispatch::conversations::NativeConversationResolver {
public:
    Task<Result<ExistingConversationList>> list_existing_conversations(AppPtr, runtime::ChatAgent agent,
                                                                       std::optional<std::string> project_directory,
                                                                       std::optional<std::uint64_t> page_size,
                                                                       std::optional<std::string> cursor) override {
        // record takes the mutex itself and lets go of it before returning. It has to run before
        // the lock below: the mutex is not recursive, and recording while holding it would block
        // the call on itself.
        record({"list", agent, std::move(project_directory), page_size, std::move(cursor), {}});
        std::lock_guard lock(mutex);
        // A member is copied here, not moved from, so the scripted answer stays in place for later
        // calls until a test assigns another.
        co_return list;
    }
    Task<Result<ChatLoadResult>> preview_existing_conversation(AppPtr, runtime::ChatAgent agent,
                                                               std::optional<std::string> project_directory,
                                                               std::string conversation_id,
                                                               std::uint64_t page_size) override {
        record({"preview", agent, std::move(project_directory), page_size, std::nullopt, std::move(conversation_id)});
        std::lock_guard lock(mutex);
        co_return preview;
    }
    Task<Result<std::optional<std::string>>> resolve_native_conversation_id(AppPtr, std::string id) override {
        record({"resolve", runtime::ChatAgent::Codex, std::nullopt, std::nullopt, std::nullopt, std::move(id)});
        std::lock_guard lock(mutex);
        co_return resolved;
    }
    // Hands over the calls and leaves the list empty, so a check covers only what came since the
    // previous take. A test that takes after each command can compare against a single call.
    std::vector<ConversationCall> take_calls() {
        std::lock_guard lock(mutex);
        return std::exchange(calls, {});
    }

    std::mutex mutex;
    std::vector<ConversationCall> calls;
    // The three answers start as successes with nothing in them. Tests assign them without the
    // mutex, so a new answer has to be set between commands, not while one is running. An Err
    // assigned here makes the method fail.
    Result<ExistingConversationList> list = ExistingConversationList{};
    Result<ChatLoadResult> preview = ChatLoadResult{};
    // Three outcomes fit in here: an id, a success without an id (the default, which the page sees
    // as null), and an error.
    Result<std::optional<std::string>> resolved = std::optional<std::string>{};

private:
    void record(ConversationCall call) {
        std::lock_guard lock(mutex);
        calls.push_back(std::move(call));
    }
};

class ConversationCommandsTest : public tovalo::testing::DbTest {
protected:
    // The base set-up comes first because dir_ and pool_ belong to the base class. The scripted
    // objects are not handed over here, so a test chooses between them and the program's own
    // dispatch by calling script() or not.
    void SetUp() override {
        DbTest::SetUp();
        shell = tovalo::testing::FakeShell::create(dir_.path());
        shell->add_window("main");
        platform::shell::ShellHandlers handlers;
        handlers.on_ipc_call = ipc::Dispatcher::handler(app::build_dispatcher());
        shell->install_handlers(std::move(handlers));
        shell->manage<platform::sql::Pool>(pool_);
    }
    // Has to run before the first command that should meet the scripts. The template arguments
    // name the interfaces, not the scripted classes, and conversations is handed over twice, once
    // for each interface it implements.
    void script() {
        shell->manage<agents::dispatch::timeline::AgentThreadLister>(lister);
        shell->manage<agents::dispatch::conversations::ExistingConversations>(conversations);
        shell->manage<agents::dispatch::conversations::NativeConversationResolver>(conversations);
    }

    // The raw answer text, for key orders, and whether it resolved.
    std::pair<bool, std::string> call_raw(const std::string& command, const Json& args) {
        auto answer = shell->call("main", command, IpcJsonBody{args.dump()}, {});
        // An ASSERT macro cannot be used in a function that returns a value, so a missing answer
        // is recorded as a failure and the next line returns a plain refusal with empty text.
        EXPECT_TRUE(answer) << command << " was not answered";
        if (!answer) return {false, ""};
        return {answer->ok, answer->json};
    }
    std::pair<bool, Json> call(const std::string& command, const Json& args) {
        auto [ok, text] = call_raw(command, args);
        // Empty text is what call_raw gives for a missing answer. Parsing it would throw, so it
        // becomes a null value and the test goes on to its own comparison.
        return {ok, text.empty() ? Json() : Json::parse(text)};
    }
    // The shape in which a failed command reaches the page. The message is the one with its
    // prefix: an error scripted as "X" through validation_error is expected as "Validation error:
    // X".
    static Json error_of(const std::string& code, const std::string& message) {
        return Json{{"code", code}, {"message", message}, {"details", nullptr}};
    }

    std::shared_ptr<tovalo::testing::FakeShell> shell;
    // GoogleTest builds a new fixture for each test, so scripted answers and recorded calls do not
    // carry over from one test to the next.
    std::shared_ptr<ScriptedLister> lister = std::make_shared<ScriptedLister>();
    std::shared_ptr<ScriptedConversations> conversations = std::make_shared<ScriptedConversations>();
};

// Used for the scripted answer as well as for the expected text, so both sides hold the same
// values and only the id differs between children.
AgentThread listed_child(std::string id) {
    AgentThread thread;
    thread.thread_id = std::move(id);
    thread.parent_thread_id = "root";
    thread.title = "Worker";
    thread.model = "gpt-x";
    thread.last_activity = 7;
    return thread;
}

TEST_F(ConversationCommandsTest, AgentThreadsAreListedPerTrimmedIdInOrderSkippingBlankOnes) {
    script();
    lister->listings["codex-1"] = {{listed_child("t-1")}, {}};
    AgentWorkflow workflow;
    workflow.workflow_id = "w-1";
    workflow.name = "Review";
    lister->listings["claude-1"] = {{}, {workflow}};

    EXPECT_EQ(call_raw("chat_list_agent_threads_command", Json{{"appSessionIds", Json::array()}}),
              std::pair(true, std::string("[]")));
    // A tab and a line end count as blank too. A list with nothing but blank ids succeeds with an
    // empty array, and the lister is not asked at all.
    EXPECT_EQ(call_raw("chat_list_agent_threads_command", Json{{"appSessionIds", {" ", "\t\n"}}}),
              std::pair(true, std::string("[]")));
    EXPECT_TRUE(lister->asked.empty());

    auto [ok, text] =
        call_raw("chat_list_agent_threads_command", Json{{"appSessionIds", {" codex-1 ", "", "claude-1", "codex-1"}}});
    ASSERT_TRUE(ok) << text;
    // Four ids went in and three were asked: " codex-1 " lost its spaces, "" was dropped, and the
    // second "codex-1" was asked again instead of being merged with the first.
    EXPECT_EQ(lister->asked, (std::vector<std::string>{"codex-1", "claude-1", "codex-1"}));
    // The expected answer is put together as text because parsing would hide the key order:
    // nlohmann::json keeps object keys sorted. The element carries the trimmed id, not the one the
    // page sent.
    const std::string codex_element = R"({"appSessionId":"codex-1","threads":[)" +
                                      contracts::models::to_json_text(listed_child("t-1")) + "]}";
    EXPECT_EQ(text, "[" + codex_element + R"(,{"appSessionId":"claude-1","threads":[],"workflows":[)" +
                        contracts::models::to_json_text(workflow) + "]}," + codex_element + "]");
    // A Codex element carries no workflows.
    EXPECT_FALSE(Json::parse(text)[0].contains("workflows"));
}

TEST_F(ConversationCommandsTest, OneFailingSessionFailsTheWholeListing) {
    script();
    lister->listings["codex-1"] = {{listed_child("t-1")}, {}};
    // The first "codex-1" succeeds, yet its threads are not in the answer: the error of "gone"
    // replaces the whole result.
    EXPECT_EQ(call("chat_list_agent_threads_command", Json{{"appSessionIds", {"codex-1", "gone", "codex-1"}}}),
              std::pair(false, error_of("VALIDATION_ERROR", "Validation error: The chat session does not exist.")));
    // The listing stops at the failure.
    EXPECT_EQ(lister->asked, (std::vector<std::string>{"codex-1", "gone"}));

    // Arguments that do not decode are refused with a bare string, not with the object error_of
    // builds. Only the part that names the argument is compared.
    auto [ok, refusal] = call("chat_list_agent_threads_command", Json{{"appSessionIds", "codex-1"}});
    EXPECT_FALSE(ok);
    EXPECT_NE(refusal.get<std::string>().find("invalid args `appSessionIds` for command"), std::string::npos);
    EXPECT_FALSE(call("chat_list_agent_threads_command", Json::object()).first);
}

TEST_F(ConversationCommandsTest, ThePreviewRefusesAPageSizeOutsideOneToAHundredBeforeTheDispatchIsAsked) {
    script();
    const auto refusal = error_of("VALIDATION_ERROR", "Validation error: pageSize must be between 1 and 100");
    for (const char* agent : {"codex", "claude"}) {
        // The values just outside the range on either side. The edges that are accepted, 1 and
        // 100, are used in the next test.
        for (std::uint64_t refused : {0ull, 101ull}) {
            Json args{{"agent", agent}, {"conversationId", "c-1"}, {"pageSize", refused}};
            EXPECT_EQ(call("chat_preview_existing_session_command", args), std::pair(false, refusal)) << agent;
        }
    }
    EXPECT_TRUE(conversations->take_calls().empty());
    // The page size is required for a preview: leaving it out is a refusal, not a default. The
    // list command accepts a call without one.
    EXPECT_FALSE(call("chat_preview_existing_session_command", Json{{"agent", "codex"}, {"conversationId", "c"}}).first);
    EXPECT_TRUE(conversations->take_calls().empty());
}

TEST_F(ConversationCommandsTest, ThePreviewPassesItsArgumentsUnchangedAndAnswersTheWindow) {
    script();
    ChatLoadResult window;
    window.loaded_entries = 3;
    window.native_session_id = "c-1";
    conversations->preview = window;
    // The spaces around the directory and the conversation id must arrive as sent, unlike the
    // session ids of the thread listing, which are trimmed. 100 is the largest page size that gets
    // through.
    auto [ok, text] = call_raw("chat_preview_existing_session_command",
                               Json{{"agent", "claude"}, {"projectDirectory", " /p "}, {"conversationId", " c-1 "},
                                    {"pageSize", 100}});
    ASSERT_TRUE(ok) << text;
    EXPECT_EQ(text, presentation::models::timeline_blocks::page::to_ipc_body(window));
    EXPECT_EQ(conversations->take_calls(),
              (std::vector<ConversationCall>{{"preview", runtime::ChatAgent::Claude, " /p ", 100, std::nullopt, " c-1 "}}));

    // The scripted message speaks of Claude while the call below names Codex. The command hands
    // the error on whatever the agent, so the two need not agree.
    conversations->preview = Err(AppError::not_found_error("This Claude conversation is not saved in this workspace."));
    EXPECT_EQ(call("chat_preview_existing_session_command",
                   Json{{"agent", "codex"}, {"projectDirectory", nullptr}, {"conversationId", "c"}, {"pageSize", 1}}),
              std::pair(false, error_of("NOT_FOUND_ERROR",
                                        "Not found: This Claude conversation is not saved in this workspace.")));
    // A projectDirectory sent as null arrives as no value, not as an empty string.
    EXPECT_EQ(conversations->take_calls(),
              (std::vector<ConversationCall>{{"preview", runtime::ChatAgent::Codex, std::nullopt, 1, std::nullopt, "c"}}));
    auto [agent_ok, agent_refusal] =
        call("chat_preview_existing_session_command", Json{{"agent", "gemini"}, {"conversationId", "c"}, {"pageSize", 1}});
    EXPECT_FALSE(agent_ok);
    EXPECT_NE(agent_refusal.get<std::string>().find("invalid args `agent`"), std::string::npos);
}

TEST_F(ConversationCommandsTest, TheListPassesItsArgumentsUnchangedAndAlwaysAnswersTheNextCursor) {
    script();
    // With only the agent given, the other three arguments arrive without a value, as the recorded
    // calls below show. The missing next cursor is written as null, not left out.
    EXPECT_EQ(call_raw("chat_list_existing_sessions_command", Json{{"agent", "codex"}}),
              std::pair(true, std::string(R"({"sessions":[],"nextCursor":null})")));
    ExistingConversation conversation;
    conversation.agent = runtime::ChatAgent::Claude;
    conversation.conversation_id = "c-1";
    conversation.project_directory = "/p";
    conversations->list = ExistingConversationList{{conversation}, "25"};
    // A page size of 0 goes through here, though the preview command refuses it: this command
    // leaves the range to the dispatch behind it.
    EXPECT_EQ(call_raw("chat_list_existing_sessions_command",
                       Json{{"agent", "claude"}, {"projectDirectory", "/p"}, {"pageSize", 0}, {"cursor", " x "}}),
              std::pair(true, R"({"sessions":[)" + contracts::models::to_json_text(conversation) +
                                  R"(],"nextCursor":"25"})"));
    EXPECT_EQ(conversations->take_calls(),
              (std::vector<ConversationCall>{{"list", runtime::ChatAgent::Codex, std::nullopt, std::nullopt, std::nullopt, ""},
                                             {"list", runtime::ChatAgent::Claude, "/p", 0, " x ", ""}}));

    // This refusal comes from the script, not from a check in the command, and shows that the
    // dispatch's own range error reaches the page.
    conversations->list = Err(AppError::validation_error("pageSize must be between 1 and 100"));
    EXPECT_EQ(call("chat_list_existing_sessions_command", Json{{"agent", "codex"}, {"pageSize", 101}}),
              std::pair(false, error_of("VALIDATION_ERROR", "Validation error: pageSize must be between 1 and 100")));
}

TEST_F(ConversationCommandsTest, ResolveAnswersTheNativeIdOrNullAndKeepsTheError) {
    script();
    EXPECT_EQ(call_raw("chat_resolve_command", Json{{"appSessionId", " s1 "}}),
              std::pair(true, std::string(R"({"nativeSessionId":null})")));
    conversations->resolved = std::optional<std::string>("thread-root");
    EXPECT_EQ(call_raw("chat_resolve_command", Json{{"appSessionId", "s1::skills-agent"}}),
              std::pair(true, std::string(R"({"nativeSessionId":"thread-root"})")));
    conversations->resolved = Err(AppError::validation_error("This is not a Claude session."));
    EXPECT_EQ(call("chat_resolve_command", Json{{"appSessionId", "s2"}}),
              std::pair(false, error_of("VALIDATION_ERROR", "Validation error: This is not a Claude session.")));
    const auto calls = conversations->take_calls();
    // Stops the test here if a call is missing, since the lines below index the list. The failed
    // call counts as well, because calls are recorded before they are answered.
    ASSERT_EQ(calls.size(), 3u);
    EXPECT_EQ(calls[0].id, " s1 ");
    EXPECT_EQ(calls[1].id, "s1::skills-agent");
    EXPECT_EQ(calls[2].id, "s2");
}

TEST_F(ConversationCommandsTest, WithoutScriptedListingsTheAgentDispatchAnswers) {
    // No session row is added, so "s1" is unknown to the repository and both commands below fail
    // with the same error. Resolving an unknown session is an error, not a null id.
    shell->manage<db_utils::SessionRepository>(std::make_shared<db_utils::SessionRepository>(pool_));
    const auto missing = error_of("VALIDATION_ERROR", "Validation error: The chat session does not exist.");
    EXPECT_EQ(call("chat_list_agent_threads_command", Json{{"appSessionIds", {"s1"}}}), std::pair(false, missing));
    EXPECT_EQ(call("chat_resolve_command", Json{{"appSessionId", "s1"}}), std::pair(false, missing));
    // A Claude listing or preview without a project is refused before any host starts.
    struct Case {
        const char* command;
        Json args;
    };
    // Leaving the directory out and sending only spaces must end in the same refusal, so a blank
    // directory counts as none.
    const std::vector<Case> cases = {
        {"chat_list_existing_sessions_command", Json{{"agent", "claude"}}},
        {"chat_list_existing_sessions_command", Json{{"agent", "claude"}, {"projectDirectory", "   "}}},
        {"chat_preview_existing_session_command",
         Json{{"agent", "claude"}, {"projectDirectory", " "}, {"conversationId", "c"}, {"pageSize", 5}}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(call(c.command, c.args),
                  std::pair(false, error_of("VALIDATION_ERROR", "Validation error: A project directory is required for Claude.")))
            << c.command << " " << c.args.dump();
    }
}

} // namespace
} // namespace tovalo::chat::entrypoints::ipc_commands
