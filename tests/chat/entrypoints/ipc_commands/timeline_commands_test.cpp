// The chat timeline commands as the page calls them: through the program's
// dispatcher, with scripted agent loaders and command output store, and a real
// database for the context usage and the facts of messages between sessions.
#include "chat/entrypoints/ipc_commands/timeline_commands.hpp"

#include "agents/codex/command_output/store.hpp"
#include "agents/dispatch/timeline.hpp"
#include "app/program.hpp"
#include "chat/context_usage/store.hpp"
#include "chat/presentation/messages/anchor/anchor.hpp"
#include "chat/presentation/messages/session_message_rows.hpp"
#include "chat/presentation/models/timeline_blocks/page/page.hpp"
#include "chat/session_messages/stored/rows.hpp"
#include "db_utils/session_repository.hpp"
#include "db_utils/settings_repository.hpp"
#include "ipc/dispatcher.hpp"
#include "platform/async/runtime.hpp"
#include "platform/log/log.hpp"
#include "platform/sql/sql.hpp"
#include "support/db_test.hpp"
#include "support/fake_shell.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace tovalo::chat::entrypoints::ipc_commands {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::json;
using agents::codex::command_output::CommandOutputRangeRequest;
using agents::dispatch::timeline::AppPtr;
using contracts::CommandOutputRangeResult;
using contracts::ProtocolOutputSource;
using platform::async::Task;
using platform::shell::IpcJsonBody;
using presentation::messages::anchor::ChatTimelineAnchor;
using presentation::messages::anchor::ChatTimelinePlace;
using presentation::messages::anchor::ChatTimelineRowKey;
using presentation::models::timeline_blocks::ChatTimelineBlock;
using presentation::models::timeline_blocks::page::ChatLoadResult;
using presentation::models::timeline_blocks::page::ChatTimelinePageResult;
namespace blocks = presentation::models::timeline_blocks;
namespace messages = presentation::messages;

// A snapshot that decodes. Its numbers are chosen to be easy to trace: 10 of 200 tokens is 5
// percent, and measuredAt 5 is five milliseconds after the epoch.
constexpr const char* kSnapshot =
    R"({"agent":"claude","model":"opus","usedTokens":10,"windowTokens":200,"autoCompactTokens":150,)"
    R"("rows":[{"label":"Messages","tokens":10,"kind":"used"}],"groups":[],"measuredAt":5})";
// Decodes as well, but with a window of 0 tokens, where a percentage would mean dividing by zero.
constexpr const char* kZeroWindowSnapshot =
    R"({"agent":"claude","model":"opus","usedTokens":10,"windowTokens":0,"autoCompactTokens":0,)"
    R"("rows":[],"groups":[],"measuredAt":5})";
// Valid JSON that still does not decode as a snapshot: usedTokens is text where the others have a
// number, and most members are absent.
constexpr const char* kUndecodableSnapshot = R"({"agent":"claude","usedTokens":"ten"})";

// A sent-message row as the agent's history builds it.
ChatTimelineBlock sent_message_row(std::string call) {
    blocks::ChatTimelineActivityBlock row;
    row.id = "row-" + call;
    // The id above is built from call before call is moved away here; the other way round it could
    // lose its suffix. The tool call id is what ties the row to the sender_call_id stored in the
    // database.
    row.activity.tool_call_id = std::move(call);
    messages::ChatPresentationMessage message;
    message.direction = contracts::ChatMessageDirection::Sent;
    message.from = "Built";
    message.to = "Recipient";
    message.peer = {messages::ChatPresentationMessagePeerKind::Session, runtime::ChatAgent::Codex};
    // Says Sent, while the completion test stores "declined" for the same call, so applying the
    // stored fact visibly changes the row.
    message.delivery = messages::ChatPresentationMessageDelivery::Sent;
    row.activity.message = message;
    row.activity.display.signal = "Sent";
    return ChatTimelineBlock{row};
}

// Carries no session message, so completing rows with stored facts has nothing to change in it.
ChatTimelineBlock plain_user_row() {
    blocks::ChatTimelineUserBlock row;
    row.id = "row-plain";
    row.operation_id = "op-plain";
    row.text = "Hello";
    return ChatTimelineBlock{row};
}

// One record shape serves all the loader methods. A method fills in only what it received and the
// rest keeps its default, so an empty optional tells a test that the argument was not passed.
struct LoaderCall {
    std::string name;
    std::string session;
    std::optional<std::string> thread;
    std::uint64_t page_size = 0;
    // Filled by load_window alone, the one loader method that takes the flag.
    std::optional<bool> reset;
    std::optional<ChatTimelinePlace> place;
    std::string cursor;
    std::string token;
    std::optional<ProtocolOutputSource> source;
    std::uint64_t offset = 0;
    std::uint64_t max_bytes = 0;
};

// Sets the fields that each loader method records. Reads of command output have no page size and
// pass 0.
LoaderCall named(std::string name, std::string session, std::uint64_t page_size) {
    LoaderCall call;
    call.name = std::move(name);
    call.session = std::move(session);
    call.page_size = page_size;
    return call;
}

// Stands between the commands and the agents. Each method writes its arguments into a LoaderCall
// and then answers with a scripted result. Three results cover the six methods: window for the two
// session loads and the thread load, page for both older-page loads, and range for command output.
class ScriptedLoaders final : public agents::dispatch::timeline::TimelineLoaders {
public:
    Task<Result<ChatLoadResult>> load_window(AppPtr, std::string session, std::uint64_t page_size,
                                             bool reset) override {
        auto call = named("load_window", session, page_size);
        call.reset = reset;
        // record and window_answer each take the mutex for themselves. It is not recursive, so a
        // lock held here around both would deadlock.
        record(std::move(call));
        co_return window_answer();
    }
    // Serves both the session and the thread command when an anchor is given; thread is empty for
    // the session's own timeline.
    Task<Result<ChatLoadResult>> load_anchored_window(AppPtr, std::string session, ChatTimelinePlace place,
                                                      std::optional<std::string> thread,
                                                      std::uint64_t page_size) override {
        auto call = named("load_anchored_window", session, page_size);
        call.thread = std::move(thread);
        call.place = std::move(place);
        record(std::move(call));
        co_return window_answer();
    }
    Task<Result<ChatTimelinePageResult>> load_page_before(AppPtr, std::string session, std::string cursor,
                                                          std::string token, std::uint64_t page_size) override {
        auto call = named("load_page_before", session, page_size);
        call.cursor = std::move(cursor);
        call.token = std::move(token);
        record(std::move(call));
        co_return page_answer();
    }
    Task<Result<ChatLoadResult>> load_child_thread(AppPtr, std::string session, std::string thread,
                                                   std::uint64_t page_size) override {
        auto call = named("load_child_thread", session, page_size);
        call.thread = std::move(thread);
        record(std::move(call));
        co_return window_answer();
    }
    // The page size comes before the cursor here but last in load_page_before. Cursor and token
    // are both strings, so swapping them would still compile; the pass-through test checks each by
    // value.
    Task<Result<ChatTimelinePageResult>> load_child_thread_page_before(AppPtr, std::string session,
                                                                       std::string thread, std::uint64_t page_size,
                                                                       std::string cursor,
                                                                       std::string token) override {
        auto call = named("load_child_thread_page_before", session, page_size);
        call.thread = std::move(thread);
        call.cursor = std::move(cursor);
        call.token = std::move(token);
        record(std::move(call));
        co_return page_answer();
    }
    Task<Result<CommandOutputRangeResult>> read_protocol_command_output(AppPtr, std::string session,
                                                                        ProtocolOutputSource source,
                                                                        std::uint64_t offset,
                                                                        std::uint64_t max_bytes) override {
        auto call = named("read_protocol_command_output", session, 0);
        call.source = source;
        call.offset = offset;
        call.max_bytes = max_bytes;
        record(std::move(call));
        // Locked only after record has returned, because record takes the same mutex. Nothing is
        // awaited while it is held, and the scripted range is copied out under it.
        std::lock_guard lock(mutex);
        co_return range;
    }

    // Hands over the calls and leaves an empty list, so each check sees only what was asked since
    // the previous take.
    std::vector<LoaderCall> take_calls() {
        std::lock_guard lock(mutex);
        return std::exchange(calls, {});
    }

    std::mutex mutex;
    std::vector<LoaderCall> calls;
    // The defaults are successful, empty results, so a test that scripts nothing still gets an ok
    // answer from the loaders.
    Result<ChatLoadResult> window = ChatLoadResult{};
    Result<ChatTimelinePageResult> page = ChatTimelinePageResult{};
    Result<CommandOutputRangeResult> range = CommandOutputRangeResult{};

private:
    void record(LoaderCall call) {
        std::lock_guard lock(mutex);
        calls.push_back(std::move(call));
    }
    // Returns a copy, so the same script answers any number of loads until a test replaces it.
    Result<ChatLoadResult> window_answer() {
        std::lock_guard lock(mutex);
        return window;
    }
    Result<ChatTimelinePageResult> page_answer() {
        std::lock_guard lock(mutex);
        return page;
    }
};

// Derives from the concrete store and overrides the range read alone. It is not part of the
// fixture's set-up; a test that wants it registers it, and otherwise the artifact road reads the
// real catalog.
class ScriptedStore final : public agents::codex::command_output::CommandOutputStore {
public:
    Task<Result<CommandOutputRangeResult>> read_range_owned(CommandOutputRangeRequest request) override {
        // The lock lasts until the coroutine ends, which is harmless to other work since there is
        // no co_await in between.
        std::lock_guard lock(mutex);
        requests.push_back(std::move(request));
        co_return range;
    }
    std::mutex mutex;
    std::vector<CommandOutputRangeRequest> requests;
    Result<CommandOutputRangeResult> range = CommandOutputRangeResult{};
};

// Joins a real database with scripted loaders: what the agents would load is set by the test,
// while context usage and session messages are read from tables through the same pool.
class TimelineCommandsTest : public tovalo::testing::DbTest {
protected:
    void SetUp() override {
        // Comes first because dir_ and pool_, used below, belong to the base fixture.
        DbTest::SetUp();
        shell = tovalo::testing::FakeShell::create(dir_.path());
        shell->add_window("main");
        platform::shell::ShellHandlers handlers;
        handlers.on_ipc_call = ipc::Dispatcher::handler(app::build_dispatcher());
        shell->install_handlers(std::move(handlers));
        shell->manage<platform::sql::Pool>(pool_);
        shell->manage<db_utils::SettingsRepository>(std::make_shared<db_utils::SettingsRepository>(pool_));
        shell->manage<agents::dispatch::timeline::TimelineLoaders>(loaders);
        // The sender and the recipient of the message rows that insert_sent_message writes.
        for (const char* id : {"s1", "s-peer"}) insert_session_row(id);
        // Started last, so log lines from the set-up do not end up in the text that tests search.
        platform::log::capture_start();
    }
    void TearDown() override {
        // The hook is set through a free function and may hold the this pointer of the test that
        // set it. Left in place, it could run after that fixture is gone.
        context_usage::store::set_before_delete_hook_for_tests({});
        (void)platform::log::capture_take();
    }

    // Returns the ok flag and the parsed body together. The body may be an object or a bare
    // string, depending on how the command reports failure, so it stays plain JSON.
    std::pair<bool, Json> call(const std::string& command, const Json& args) {
        auto answer = shell->call("main", command, IpcJsonBody{args.dump()}, {});
        EXPECT_TRUE(answer) << command << " was not answered";
        if (!answer) return {false, Json()};
        return {answer->ok, Json::parse(answer->json)};
    }
    // Replaces an existing row, so a test can store a second snapshot for the same session without
    // deleting the first.
    void store_snapshot(std::string_view session, std::string_view text) {
        exec("INSERT OR REPLACE INTO chat_context_usage VALUES (?, ?, 5)", {session, text});
    }
    // The sender is s1 and the recipient s-peer. The operation id is "session-message-" followed
    // by the call id, so "call-out" gives "session-message-call-out", the id that the completion
    // test repeats in its expected facts.
    void insert_sent_message(std::string_view call_id, std::string_view delivery) {
        exec("INSERT INTO chat_session_messages (operation_id, recipient_session_id, sender_session_id, "
             "sender_call_id, chain_id, hop, created_at, delivery) VALUES ($1, 's-peer', 's1', $2, 'c', 1, 1, $3)",
             {"session-message-" + std::string(call_id), call_id, delivery});
    }
    // Builds the expected answer with the program's own serializer. The tests therefore check what
    // a command does to a loaded window, not the wire format itself.
    static Json window_json(ChatLoadResult result) {
        return Json::parse(presentation::models::timeline_blocks::page::to_ipc_body(std::move(result)));
    }
    static Json page_json(ChatTimelinePageResult result) {
        return Json::parse(presentation::models::timeline_blocks::page::to_ipc_body(std::move(result)));
    }
    // Structured errors carry a null details member, and leaving it out would make the comparison
    // fail.
    static Json error_of(const std::string& code, const std::string& message) {
        return Json{{"code", code}, {"message", message}, {"details", nullptr}};
    }

    std::shared_ptr<tovalo::testing::FakeShell> shell;
    std::shared_ptr<ScriptedLoaders> loaders = std::make_shared<ScriptedLoaders>();
};

// A null anchor leaves the key out altogether. resetWindow is true unless a test changes it.
Json load_args(std::uint64_t page_size, Json anchor = nullptr) {
    Json args{{"appSessionId", "s1"}, {"pageSize", page_size}, {"resetWindow", true}};
    if (!anchor.is_null()) args["anchor"] = std::move(anchor);
    return args;
}

// The spaces around the thread id are deliberate: they show whether the id reaches the loader as
// it was sent.
Json thread_args(std::uint64_t page_size, Json anchor = nullptr) {
    Json args = load_args(page_size, std::move(anchor));
    args["threadId"] = " t-1 ";
    return args;
}

// Cursor and token differ, so a mix-up between them shows in the recorded call.
Json page_args(std::uint64_t page_size) {
    return Json{{"appSessionId", "s1"}, {"pageSize", page_size}, {"beforeCursor", "cur"},
                {"expectedBoundaryToken", "tok"}};
}

Json thread_page_args(std::uint64_t page_size) {
    Json args = page_args(page_size);
    args["threadId"] = "t-1";
    return args;
}

TEST_F(TimelineCommandsTest, EveryLoadRefusesAPageSizeOutsideOneToAHundredBeforeReading) {
    struct Command {
        const char* name;
        // A plain function pointer. Default arguments are not part of a function's type, so
        // load_args and thread_args need the small lambdas below, while the page helpers, with a
        // single parameter, fit as they are.
        Json (*args)(std::uint64_t);
        const char* loader;
    };
    const std::vector<Command> commands = {
        {"chat_load_command", [](std::uint64_t n) { return load_args(n); }, "load_window"},
        {"chat_load_page_before_command", page_args, "load_page_before"},
        {"chat_load_thread_command", [](std::uint64_t n) { return thread_args(n); }, "load_child_thread"},
        {"chat_load_thread_page_before_command", thread_page_args, "load_child_thread_page_before"},
    };
    const auto refusal = error_of("VALIDATION_ERROR", "Validation error: pageSize must be between 1 and 100");
    for (const auto& command : commands) {
        // 0 and 101 lie just outside the range. 1 << 40 does not fit in 32 bits, and it gets the
        // same validation error instead of a refusal from the argument reader.
        for (std::uint64_t refused : {0ull, 101ull, 1ull << 40}) {
            EXPECT_EQ(call(command.name, command.args(refused)), std::pair(false, refusal))
                << command.name << " " << refused;
        }
        // None of the three refused sizes reached a loader. The take also starts the next loop
        // with an empty list.
        EXPECT_TRUE(loaders->take_calls().empty()) << command.name;
        for (std::uint64_t accepted : {1ull, 100ull}) {
            EXPECT_TRUE(call(command.name, command.args(accepted)).first) << command.name << " " << accepted;
            // Taken after each accepted size, so exactly one loader call belongs to one command.
            const auto calls = loaders->take_calls();
            ASSERT_EQ(calls.size(), 1u) << command.name;
            EXPECT_EQ(calls[0].name, command.loader);
            EXPECT_EQ(calls[0].page_size, accepted) << command.name;
        }
    }
    // The page size is checked before the anchor.
    for (const char* name : {"chat_load_command", "chat_load_thread_command"}) {
        // Both values are bad here, page size 0 and a blank token. Getting the page size message
        // proves the order of the checks. The extra threadId does not trouble chat_load_command.
        auto args = thread_args(0, Json{{"kind", "link"}, {"token", " "}});
        EXPECT_EQ(call(name, args), std::pair(false, refusal)) << name;
    }
    EXPECT_TRUE(loaders->take_calls().empty());
}

TEST_F(TimelineCommandsTest, ABadAnchorIsRefusedBeforeTheSessionIsRead) {
    struct Case {
        Json anchor;
        std::string message;
    };
    // Three different faults: a blank token, a row without a type, and a token that is not blank
    // but cannot be decoded. The last gets the advice to reload instead of a note on the
    // argument's form.
    const std::vector<Case> cases = {
        {{{"kind", "link"}, {"token", "  "}}, "anchor.token must be a non-blank opaque token"},
        {{{"kind", "row"}, {"row", {{"type", ""}, {"id", "x"}}}}, "anchor.row must name the type and the id of a block"},
        {{{"kind", "newer"}, {"token", "ta1.not-a-token"}}, "The timeline anchor is invalid; reload the timeline"},
    };
    // The session does not exist either: the loader would say so, but is never asked.
    loaders->window = Err(AppError::validation_error("The chat session does not exist."));
    for (const auto& c : cases) {
        for (const char* name : {"chat_load_command", "chat_load_thread_command"}) {
            // Page size 20 is in range, so the anchor is the only argument left to refuse.
            auto args = thread_args(20, c.anchor);
            args["appSessionId"] = "s-missing";
            EXPECT_EQ(call(name, args), std::pair(false, error_of("VALIDATION_ERROR", "Validation error: " + c.message)))
                << name << " " << c.anchor.dump();
        }
    }
    EXPECT_TRUE(loaders->take_calls().empty());
    // An anchor the argument reader refuses names the key.
    auto [ok, refusal] = call("chat_load_command", load_args(20, Json{{"kind", "elsewhere"}}));
    // This refusal is a bare string and not an object with a code, since the arguments could not
    // be read and the command's own checks never ran.
    EXPECT_FALSE(ok);
    EXPECT_NE(refusal.get<std::string>().find("invalid args `anchor` for command `chat_load_command`"),
              std::string::npos)
        << refusal;
}

TEST_F(TimelineCommandsTest, AnAnchoredLoadAsksForFortyRowsAndOnlyThePlainLoadSeesTheReset) {
    // The token is produced by encode(), so the command has to decode it back to an equal anchor
    // for the place comparison below to hold.
    const ChatTimelineAnchor anchor{ChatTimelineAnchor::After{1234}};
    const Json link{{"kind", "link"}, {"token", anchor.encode()}};
    // A row anchor names a block by type and id and needs no token.
    const Json row{{"kind", "row"}, {"row", {{"type", "user"}, {"id", "u-1"}}}};

    // Page size 3 is asked for here and in the next call, and the loader is asked for 40 both
    // times. The requested size still has to be valid, but it does not decide how much is loaded
    // around an anchor.
    ASSERT_TRUE(call("chat_load_command", load_args(3, link)).first);
    ASSERT_TRUE(call("chat_load_thread_command", thread_args(3, row)).first);
    // Sent once as false and once as true, so a flag fixed to either value would fail one of the
    // two checks.
    auto plain = load_args(7);
    plain["resetWindow"] = false;
    ASSERT_TRUE(call("chat_load_command", plain).first);
    ASSERT_TRUE(call("chat_load_command", load_args(7)).first);
    ASSERT_TRUE(call("chat_load_thread_command", thread_args(9)).first);

    // Recorded in the order the commands were made, which is what the indexes below rely on.
    const auto calls = loaders->take_calls();
    ASSERT_EQ(calls.size(), 5u);
    EXPECT_EQ(calls[0].name, "load_anchored_window");
    EXPECT_EQ(calls[0].page_size, 40u);
    EXPECT_EQ(calls[0].thread, std::nullopt);
    EXPECT_EQ(calls[0].place, ChatTimelinePlace{anchor});
    // load_args sent resetWindow as true, yet the anchored loader has no parameter for it, so the
    // flag ends there.
    EXPECT_EQ(calls[0].reset, std::nullopt);
    EXPECT_EQ(calls[1].name, "load_anchored_window");
    EXPECT_EQ(calls[1].page_size, 40u);
    EXPECT_EQ(calls[1].thread, " t-1 ");  // as received
    EXPECT_EQ(calls[1].place, (ChatTimelinePlace{ChatTimelineRowKey{"user", "u-1"}}));
    EXPECT_EQ(calls[2].name, "load_window");
    EXPECT_EQ(calls[2].reset, false);
    // The plain load keeps the page size it was given, 7, in contrast to the 40 above.
    EXPECT_EQ(calls[3].reset, true);
    EXPECT_EQ(calls[3].page_size, 7u);
    EXPECT_EQ(calls[4].name, "load_child_thread");
    EXPECT_EQ(calls[4].thread, " t-1 ");
    EXPECT_EQ(calls[4].page_size, 9u);
    EXPECT_EQ(calls[4].session, "s1");
}

// Follows one loader answer through the states the stored usage can be in: no row, a full
// snapshot, a window of zero tokens, a scoped session and a table that cannot be read.
TEST_F(TimelineCommandsTest, TheLoadTakesItsRuntimeFromTheStoredContextUsage) {
    ChatLoadResult loaded;
    loaded.boundary_token = "b-1";
    loaded.loaded_entries = 2;
    loaded.runtime = contracts::ChatRuntime{};
    // The branch and the 999 tokens are markers: neither may appear in an answer, whatever is
    // stored.
    loaded.runtime->branch = "from-the-loader";
    loaded.runtime->context_used_tokens = 999;
    loaders->window = loaded;

    // Nothing stored: the loader's runtime goes too.
    auto expected = loaded;
    // With no stored row the runtime is emptied, not left as the loader gave it.
    expected.runtime.reset();
    EXPECT_EQ(call("chat_load_command", load_args(20)), std::pair(true, window_json(expected)));

    store_snapshot("s1", kSnapshot);
    auto [ok, answer] = call("chat_load_command", load_args(20));
    ASSERT_TRUE(ok) << answer;
    // Compares the whole object, so the loader's branch must be gone too. usedTokens 10 of
    // windowTokens 200 gives 5.0, and measuredAt 5 becomes a time five milliseconds after the
    // epoch.
    EXPECT_EQ(answer["runtime"], (Json{{"contextUsedTokens", 10},
                                       {"contextWindowTokens", 200},
                                       {"contextUpdatedAt", "1970-01-01T00:00:00.005Z"},
                                       {"contextPercentUsed", 5.0}}));
    // Once the runtime is set aside, the rest must be exactly what the loader returned, here the
    // boundary token and the entry count.
    answer.erase("runtime");
    auto rest = window_json(expected);
    rest.erase("runtime");
    EXPECT_EQ(answer, rest);

    // A zero-token window has no percentage.
    store_snapshot("s1", kZeroWindowSnapshot);
    auto zero = call("chat_load_command", load_args(20)).second;
    EXPECT_EQ(zero["runtime"]["contextUsedTokens"], 10);
    // Checks that the key is absent, not that it is null or zero.
    EXPECT_FALSE(zero["runtime"].contains("contextPercentUsed")) << zero["runtime"];

    // A scoped session reads nothing, even while the table cannot be read.
    exec("ALTER TABLE chat_context_usage RENAME TO chat_context_usage_away");
    auto scoped = load_args(20);
    // The table is out of reach at this point, so an ok answer shows that a session id with a "::"
    // scope does not lead to a read. Its runtime is empty just as when nothing is stored.
    scoped["appSessionId"] = "s1::skills-agent";
    EXPECT_EQ(call("chat_load_command", scoped), std::pair(true, window_json(expected)));

    // A failing snapshot read fails the command although the window loaded.
    auto [read_ok, failure] = call("chat_load_command", load_args(20));
    EXPECT_FALSE(read_ok);
    // A failed read is reported as a structured SQL error and is not treated as "nothing stored",
    // which would have given an ok answer with an empty runtime.
    EXPECT_EQ(failure["code"], "SQL_ERROR") << failure;
    exec("ALTER TABLE chat_context_usage_away RENAME TO chat_context_usage");
    // Five commands, five loads. The one that failed is among them, so its window had been asked
    // for as well.
    EXPECT_EQ(loaders->take_calls().size(), 5u);
}

// Covers both ends of the clean-up: a bad snapshot that stays as it was is removed, and one that
// has been replaced in the meantime is kept.
TEST_F(TimelineCommandsTest, AnUndecodableSnapshotIsDeletedOnlyWhileUnchanged) {
    ChatLoadResult loaded;
    loaded.runtime = contracts::ChatRuntime{};
    loaded.runtime->context_used_tokens = 999;
    loaders->window = loaded;
    // A lambda, so the count is read afresh each time it is called.
    const auto rows = [this] { return count("SELECT COUNT(*) FROM chat_context_usage WHERE app_session_id = 's1'"); };

    store_snapshot("s1", kUndecodableSnapshot);
    auto [ok, answer] = call("chat_load_command", load_args(20));
    ASSERT_TRUE(ok) << answer;
    // Null and not 999: a snapshot that does not decode does not bring the loader's runtime back.
    EXPECT_TRUE(answer["runtime"].is_null());
    EXPECT_EQ(rows(), 0);
    EXPECT_NE(platform::log::capture_take().find("Deleting the stored context usage of session s1"),
              std::string::npos);

    // Rewritten between the read and the delete: the new snapshot stays.
    store_snapshot("s1", kUndecodableSnapshot);
    // The hook puts a good snapshot in place of the bad one just before the delete. A delete by
    // session id alone would remove the new row. The hook stays set until TearDown clears it.
    context_usage::store::set_before_delete_hook_for_tests([this] { store_snapshot("s1", kSnapshot); });
    auto [again_ok, again] = call("chat_load_command", load_args(20));
    ASSERT_TRUE(again_ok) << again;
    // The answer rests on the snapshot read earlier, so the good one stored by the hook does not
    // show up in this load.
    EXPECT_TRUE(again["runtime"].is_null());
    // One row is left, the one the hook wrote.
    EXPECT_EQ(rows(), 1);
}

TEST_F(TimelineCommandsTest, RowsAreCompletedWithStoredFacts) {
    // Differs from the row's own delivery, Sent, so a command that skipped the completion would
    // return something else than expected.
    insert_sent_message("call-out", "declined");
    ChatLoadResult loaded;
    // One row without stored facts and one with them, so the test also sees that the first is left
    // alone.
    loaded.timeline = {plain_user_row(), sent_message_row("call-out")};
    loaders->window = loaded;
    ChatTimelinePageResult older;
    // The page holds the same rows as the window, which lets one completed list serve as the
    // expectation for all four commands.
    older.prepend_blocks = loaded.timeline;
    older.reload_required = false;
    loaders->page = older;

    auto completed_rows = loaded.timeline;
    // Applies the facts directly, with the same ids that insert_sent_message wrote. The expected
    // rows therefore follow the program's own completion, and the test checks that each command
    // calls for it with the right facts.
    session_messages::stored::rows::apply(
        completed_rows,
        {db_utils::StoredSessionMessage{"session-message-call-out", "s-peer", "s1", "call-out", std::nullopt,
                                        db_utils::SessionMessageDelivery::Declined}},
        {});
    // Without this the comparisons below would prove nothing if the completion left the rows as
    // they were.
    ASSERT_NE(completed_rows, loaded.timeline);
    auto completed_window = loaded;
    completed_window.timeline = completed_rows;
    auto completed_page = older;
    completed_page.prepend_blocks = completed_rows;

    EXPECT_EQ(call("chat_load_command", load_args(20)), std::pair(true, window_json(completed_window)));
    // The thread loads complete their rows from the same table, although their thread id plays no
    // part in the stored message.
    EXPECT_EQ(call("chat_load_thread_command", thread_args(20)), std::pair(true, window_json(completed_window)));
    EXPECT_EQ(call("chat_load_page_before_command", page_args(20)), std::pair(true, page_json(completed_page)));
    EXPECT_EQ(call("chat_load_thread_page_before_command", thread_page_args(20)),
              std::pair(true, page_json(completed_page)));
}

TEST_F(TimelineCommandsTest, RowsWithoutSessionMessagesMakeNoFactsQuery) {
    // The rows decide whether the database is asked: a list with only a user row must not lead to
    // a query.
    ChatLoadResult loaded;
    loaded.timeline = {plain_user_row()};
    loaders->window = loaded;
    ChatTimelinePageResult older;
    older.prepend_blocks = loaded.timeline;
    loaders->page = older;
    // A facts query would fail, and its failure would be logged.
    exec("DROP TABLE chat_session_messages");
    EXPECT_EQ(call("chat_load_command", load_args(20)), std::pair(true, window_json(loaded)));
    EXPECT_EQ(call("chat_load_thread_command", thread_args(20)), std::pair(true, window_json(loaded)));
    EXPECT_EQ(call("chat_load_page_before_command", page_args(20)), std::pair(true, page_json(older)));
    EXPECT_EQ(call("chat_load_thread_page_before_command", thread_page_args(20)), std::pair(true, page_json(older)));
    // Searches for the log target, which would stand in the text if the query had been tried and
    // had failed. Peeking leaves the captured text in place for the later take.
    EXPECT_EQ(platform::log::capture_peek().find(session_messages::stored::rows::kRowsLogTarget), std::string::npos);

    // With a session-message row the same commands do read, and say so when it fails.
    loaded.timeline = {sent_message_row("call-out")};
    loaders->window = loaded;
    // The table is still missing, yet the command succeeds and returns the row uncompleted. A
    // failed facts query is only logged, unlike a failed read of the context usage, which fails
    // the whole load.
    EXPECT_EQ(call("chat_load_command", load_args(20)), std::pair(true, window_json(loaded)));
    const auto logged = platform::log::capture_take();
    EXPECT_NE(logged.find(session_messages::stored::rows::kRowsLogTarget), std::string::npos) << logged;
}

// Checks that the commands add nothing of their own: results, errors, cursors and tokens arrive as
// the other side gave them.
TEST_F(TimelineCommandsTest, PagesAndThreadLoadsPassTheLoadersAnswersThrough) {
    // A rowless page asking for a reload is an answer, not an error.
    ChatTimelinePageResult reload;
    // A page with no rows but with a new boundary token and revision. The caller needs those
    // values, so they have to survive in a successful answer.
    reload.boundary_token = "b-2";
    reload.reload_required = true;
    reload.window_revision = 4;
    loaders->page = reload;
    EXPECT_EQ(call("chat_load_page_before_command", page_args(20)), std::pair(true, page_json(reload)));
    EXPECT_EQ(call("chat_load_thread_page_before_command", thread_page_args(20)), std::pair(true, page_json(reload)));
    const auto calls = loaders->take_calls();
    ASSERT_EQ(calls.size(), 2u);
    // The two page commands were made in this order, the session first and the thread second.
    // Cursor and token are compared separately, so an exchange of the two would be caught.
    EXPECT_EQ(calls[0].cursor, "cur");
    EXPECT_EQ(calls[0].token, "tok");
    EXPECT_EQ(calls[1].thread, "t-1");
    EXPECT_EQ(calls[1].cursor, "cur");
    EXPECT_EQ(calls[1].token, "tok");

    // Two kinds of error and three texts, to show that the code as well as the message is carried
    // over.
    const std::vector<AppError> failures = {
        AppError::validation_error("Timeline source changed; reload the timeline"),
        AppError::conflict("The Claude history target changed. Reload the conversation."),
        AppError::validation_error("The chat session does not exist."),
    };
    for (const auto& failure : failures) {
        // Both scripts are set because the page commands answer from page and the load commands
        // from window.
        loaders->page = Err(failure);
        loaders->window = Err(failure);
        // Built from the error itself, so the expected code and text follow each failure in the
        // list.
        const auto expected = std::pair(false, error_of(std::string(failure.code()), failure.to_string()));
        EXPECT_EQ(call("chat_load_page_before_command", page_args(20)), expected);
        EXPECT_EQ(call("chat_load_thread_page_before_command", thread_page_args(20)), expected);
        EXPECT_EQ(call("chat_load_thread_command", thread_args(20)), expected);
        EXPECT_EQ(call("chat_load_command", load_args(20)), expected);
    }

    // A thread's window gets no runtime from the stored context usage.
    store_snapshot("s1", kSnapshot);
    ChatLoadResult loaded;
    loaded.boundary_token = "b-3";
    loaders->window = loaded;
    // The window has no runtime of its own, and s1 has a good snapshot stored. The answer staying
    // empty shows that this command does not fill it in, whereas chat_load_command would.
    EXPECT_EQ(call("chat_load_thread_command", thread_args(20)), std::pair(true, window_json(loaded)));
}

TEST_F(TimelineCommandsTest, CommandOutputKindChoosesTheRoadAndFailuresAreText) {
    // Created here but registered only after the first call, so that call still meets the real
    // catalog.
    auto store = std::make_shared<ScriptedStore>();
    // Artifact output is found by run, command and generation; protocol output by thread, turn,
    // item and ordinal. The kind member decides which of the two sets is read.
    const Json artifact{{"kind", "artifact"}, {"runId", "run-1"}, {"commandId", "cmd-1"}, {"generation", 3}};
    const Json protocol{{"kind", "protocol"}, {"threadId", "th"}, {"turnId", "tu"}, {"itemId", "it"},
                        {"updatedAtOrdinal", 9}};
    const auto args = [](const Json& source) {
        return Json{{"appSessionId", "s1::skills-agent"}, {"source", source}, {"offset", 5}, {"maxBytes", 64}};
    };

    // Without a registered store the artifact road reads the real catalog, as text.
    EXPECT_EQ(call("chat_read_command_output_command", args(artifact)),
              std::pair(false, Json("Not found: Command output 'run-1/cmd-1' was not found")));
    // The result is asserted because all later artifact reads in this test count on the scripted
    // store being the one in use.
    ASSERT_TRUE(shell->manage<agents::codex::command_output::CommandOutputStore>(store));

    // The numbers agree with each other: the read starts at 5, three bytes follow, so the next
    // offset is 8, which is also all there is.
    CommandOutputRangeResult stored_range;
    stored_range.source.source = contracts::ArtifactOutputSource{"run-1", "cmd-1", 3};
    stored_range.offset = 5;
    stored_range.next_offset = 8;
    stored_range.available_bytes = 8;
    stored_range.complete = true;
    stored_range.data_base64 = "YWJj";
    store->range = stored_range;
    EXPECT_EQ(call("chat_read_command_output_command", args(artifact)),
              std::pair(true, Json::parse(stored_range.body())));
    ASSERT_EQ(store->requests.size(), 1u);
    // The scoped session id goes to the store unchanged, and 5 and 64 are the offset and the byte
    // limit from the request.
    EXPECT_EQ(store->requests[0], (CommandOutputRangeRequest{"s1::skills-agent", "run-1", "cmd-1", 3, 5, 64}));
    // The artifact road does not touch the loaders.
    EXPECT_TRUE(loaders->take_calls().empty());

    // Same bytes with another source, so the answer shows which road supplied it.
    CommandOutputRangeResult protocol_range = stored_range;
    protocol_range.source.source = ProtocolOutputSource{"th", "tu", "it", 9};
    loaders->range = protocol_range;
    EXPECT_EQ(call("chat_read_command_output_command", args(protocol)),
              std::pair(true, Json::parse(protocol_range.body())));
    auto calls = loaders->take_calls();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].session, "s1::skills-agent");
    EXPECT_EQ(calls[0].source, (ProtocolOutputSource{"th", "tu", "it", 9}));
    EXPECT_EQ(calls[0].offset, 5u);
    EXPECT_EQ(calls[0].max_bytes, 64u);
    // Still the one request from before: the protocol road does not touch the store.
    EXPECT_EQ(store->requests.size(), 1u);

    // Every failure is the bare display text, never a structured error.
    loaders->range = Err(AppError::invalid_argument("Protocol command output identity cannot be blank"));
    // Both roads are made to fail with different error kinds, and each answer must be a plain
    // string that starts with the name of its kind.
    store->range = Err(AppError::conflict("Command output generation changed from 3 to 4"));
    EXPECT_EQ(call("chat_read_command_output_command", args(protocol)),
              std::pair(false, Json("Invalid argument: Protocol command output identity cannot be blank")));
    EXPECT_EQ(call("chat_read_command_output_command", args(artifact)),
              std::pair(false, Json("Conflict: Command output generation changed from 3 to 4")));

    // Another kind is refused by the reader, before any road is taken.
    auto [ok, refusal] = call("chat_read_command_output_command", args(Json{{"kind", "file"}, {"path", "/x"}}));
    EXPECT_FALSE(ok);
    EXPECT_NE(refusal.get<std::string>().find("invalid args `source` for command `chat_read_command_output_command`"),
              std::string::npos)
        << refusal;
    // Two requests: the successful read and the conflict. The read before registration and the
    // refused kind left no trace here.
    EXPECT_EQ(store->requests.size(), 2u);
    // The earlier calls were already taken, so the one left is the failed protocol read.
    EXPECT_EQ(loaders->take_calls().size(), 1u);
}

// Uses no scripted store: the bytes are written with the real one and then read back through the
// command.
TEST_F(TimelineCommandsTest, AnArtifactIsReadFromTheStoreThroughTheDispatcher) {
    std::filesystem::create_directories(shell->directories().local_data);
    // Works on the same directory and pool as the shell, so what it writes is what the command's
    // own store finds.
    agents::codex::command_output::CommandOutputStore writer(shell->directories().local_data, pool_);
    // Recorded under plain s1, while the requests below ask as "s1::skills-agent". The scoped
    // session therefore reads the output of the session it belongs to.
    auto record = writer.record_for_write_blocking({"s1", "run-1", "cmd-1"});
    ASSERT_TRUE(record) << record.error().to_string();
    ASSERT_TRUE(writer.append_record_bytes_blocking(*record, "hello world"));
    const auto args = [](std::uint64_t generation, std::uint64_t offset, std::uint64_t max_bytes) {
        return Json{{"appSessionId", "s1::skills-agent"},
                    {"source", {{"kind", "artifact"}, {"runId", "run-1"}, {"commandId", "cmd-1"}, {"generation", generation}}},
                    {"offset", offset},
                    {"maxBytes", max_bytes}};
    };
    // "hello world" is 11 bytes. Four bytes from offset 6 are "worl", so the next offset is 10,
    // and with one byte still unread complete is false.
    EXPECT_EQ(call("chat_read_command_output_command", args(1, 6, 4)),
              std::pair(true, Json{{"source", {{"kind", "artifact"}, {"runId", "run-1"}, {"commandId", "cmd-1"},
                                               {"generation", 1}}},
                                   {"offset", 6},
                                   {"nextOffset", 10},
                                   {"availableBytes", 11},
                                   {"complete", false},
                                   {"dataBase64", "d29ybA=="}}));
    // One byte more than the largest read allowed. The limit is checked against the request,
    // although only five bytes are left to read.
    EXPECT_EQ(call("chat_read_command_output_command", args(1, 6, 262145)),
              std::pair(false, Json("Invalid argument: maxBytes must be between 1 and 262144")));
    // Offset 12 is one past the 11 bytes available and is an error, not an empty range.
    EXPECT_EQ(call("chat_read_command_output_command", args(1, 12, 4)),
              std::pair(false, Json("Invalid argument: offset 12 exceeds available command output bytes 11")));
}

// Leaves TimelineLoaders unregistered, so the commands fall back to the program's own dispatch
// over the agents, with the database as the only source of sessions.
TEST_F(TimelineCommandsTest, WithoutScriptedLoadersTheAgentDispatchAnswers) {
    auto bare = tovalo::testing::FakeShell::create(dir_.path());
    bare->add_window("main");
    platform::shell::ShellHandlers handlers;
    handlers.on_ipc_call = ipc::Dispatcher::handler(app::build_dispatcher());
    bare->install_handlers(std::move(handlers));
    bare->manage<platform::sql::Pool>(pool_);
    // The loads look the session up through this repository, which the fixture's own shell does
    // without because its loaders are scripted.
    bare->manage<db_utils::SessionRepository>(std::make_shared<db_utils::SessionRepository>(pool_));
    const auto call_bare = [&](const char* name, Json args) {
        auto answer = bare->call("main", name, IpcJsonBody{args.dump()}, {});
        EXPECT_TRUE(answer) << name;
        // Both branches give a pair of the same type, so the conditional compiles and a missing
        // answer still compares as a failure.
        return answer ? std::pair(answer->ok, Json::parse(answer->json)) : std::pair(false, Json());
    };
    // The loads read the session first: a session that does not exist is refused.
    const auto missing = error_of("VALIDATION_ERROR", "Validation error: The chat session does not exist.");
    const std::vector<std::pair<const char*, Json>> loads = {
        {"chat_load_command", load_args(20)},
        {"chat_load_page_before_command", page_args(20)},
        {"chat_load_thread_command", thread_args(20)},
        {"chat_load_thread_page_before_command", thread_page_args(20)},
    };
    // Taken by value, because the loop rewrites the session id in each set of arguments.
    for (auto [name, args] : loads) {
        // An unknown session with a scope gets the same refusal as an unknown plain one, which the
        // anchored load below uses.
        args["appSessionId"] = "nobody::skills-agent";
        EXPECT_EQ(call_bare(name, args), std::pair(false, missing)) << name;
    }
    // So does the window around an anchor.
    auto anchored_args = load_args(20, Json{{"kind", "row"}, {"row", {{"type", "user"}, {"id", "u1"}}}});
    anchored_args["appSessionId"] = "nobody";
    EXPECT_EQ(call_bare("chat_load_command", anchored_args), std::pair(false, missing));
    // The protocol read checks its identity and range before the session is read.
    const auto protocol_read = [&](const char* item, std::uint64_t max_bytes) {
        return call_bare("chat_read_command_output_command",
                         Json{{"appSessionId", "nobody"},
                              {"source", {{"kind", "protocol"}, {"threadId", "t"}, {"turnId", "u"}, {"itemId", item},
                                          {"updatedAtOrdinal", 1}}},
                              {"offset", 0},
                              {"maxBytes", max_bytes}});
    };
    // "nobody" does not exist either, so hearing about the blank item id shows that the identity
    // is checked before the session.
    EXPECT_EQ(protocol_read(" \t", 1),
              std::pair(false, Json("Invalid argument: Protocol command output identity cannot be blank")));
    // 0 and, below, 262145 lie just outside the accepted range of 1 to 262144.
    EXPECT_EQ(protocol_read("i", 0), std::pair(false, Json("Invalid argument: Protocol command output range is invalid")));
    EXPECT_EQ(protocol_read("i", 262145),
              std::pair(false, Json("Invalid argument: Protocol command output range is invalid")));
    // The largest allowed size and an item id with spaces around it pass both checks, so the
    // missing session is reported at last. Only the message is expected here, since this command
    // answers failures as plain text.
    EXPECT_EQ(protocol_read(" i ", 262144), std::pair(false, Json(missing["message"])));
}

} // namespace
} // namespace tovalo::chat::entrypoints::ipc_commands
