/*
 * Drives the command dispatcher through a fake shell and checks who may call a command, how its
 * arguments are decoded, on which thread its body runs and what a failure answers. A test fills a
 * CommandRegistry, either with the program's own bodies or with scripted ones, and `install` moves
 * it into a Dispatcher that the shell calls for each IPC message. The answer comes back as JSON
 * text, which the tests parse or compare directly. Scripted bodies report through shared counters,
 * promises and thread ids, because they can run on the runtime's threads. A few tests use the
 * registry or the responder alone, without a shell.
 */
#include "app/program.hpp"
#include "error/app_error.hpp"
#include "ipc/command_bodies.hpp"
#include "ipc/dispatcher.hpp"

#include "platform/async/runtime.hpp"
#include "commands/media/audio/native_recording/backend.hpp"
#include "support/fake_audio_host.hpp"
#include "support/fake_shell.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <future>
#include <stdexcept>
#include <thread>

namespace tovalo::ipc {
namespace {

using platform::shell::IpcAnswer;
using platform::shell::IpcJsonBody;
using platform::shell::IpcRawBody;
using testing::FakeShell;

// Every body the program registers: the placeholders and each subsystem's own.
class DispatcherTest : public ::testing::Test {
protected:
    // The audio backend is managed before any command can be called, since tests that call every
    // command reach the recording ones too. The two windows stand for the two kinds of label that
    // are let in: "main" and the "session-" prefix.
    void SetUp() override {
        shell_ = FakeShell::create(dir_.path());
        // The commands called without arguments never reach a real microphone.
        auto audio = std::make_shared<commands::media::audio::native_recording::NativeAudioBackend>();
        audio->host = std::make_shared<testing::FakeAudioHost>();
        shell_->manage(audio);
        shell_->add_window("main");
        shell_->add_window("session-1");
    }

    // Takes the registry over for good, so a test that still wants to query one builds a second.
    // Calling it again installs handlers for a new dispatcher, which is how a test swaps the
    // snapshot source halfway. Without a source, the inline command answers NOT_IMPLEMENTED.
    void install(CommandRegistry registry, LiveDeliverySnapshotSource snapshot = nullptr) {
        dispatcher_ = std::make_shared<const Dispatcher>(std::move(registry), std::move(snapshot), &runtime_);
        platform::shell::ShellHandlers handlers;
        handlers.on_ipc_call = Dispatcher::handler(dispatcher_);
        shell_->install_handlers(std::move(handlers));
    }

    void install_all() {
        CommandRegistry registry;
        app::register_commands(registry);
        install(std::move(registry));
    }

    // Throws on text that is not JSON, which fails the test, so each use also checks that the
    // answer is well formed.
    static nlohmann::json body_of(const IpcAnswer& answer) { return nlohmann::json::parse(answer.json); }

    // Members are destroyed from the last to the first: dispatcher, shell, runtime, then
    // directory. The dispatcher holds a plain pointer to the runtime, and the shell was created on
    // the directory's path, so keep this order.
    tovalo::testing::TempDir dir_;
    platform::async::Runtime runtime_{platform::async::Runtime::Options{2, 2, nullptr}};
    std::shared_ptr<FakeShell> shell_;
    std::shared_ptr<const Dispatcher> dispatcher_;
};

// Commands whose bodies already work here; every other name answers that it
// is not available.
// Commands that read their arguments before answering that they are not available.
bool decodes_arguments(std::string_view name) {
    // These two complain about their missing arguments instead of answering NOT_IMPLEMENTED, so
    // EveryNameFromMainIsAnswered expects another text from them while they are placeholders.
    return name == "agent_usage_history_command" || name == "set_activity_signal_consent_command";
}

TEST_F(DispatcherTest, EveryCommandHasABody) {
    CommandRegistry registry;
    app::register_commands(registry);
    EXPECT_TRUE(registry.missing().empty());
}

// Two subsystems registering one command would otherwise race on whose body
// the program gets; only a placeholder may be replaced, and only once.
TEST(CommandRegistryTest, EachNameTakesOneRealBody) {
    // Each body answers with its own text, so the answer tells which registration won.
    auto answering = [](std::string text) {
        return DirectBody([text](CommandContext&) { return IpcAnswer::resolved_raw(text); });
    };
    // Runs the registered body without a dispatcher. The null shell is enough because these bodies
    // ignore their context, and std::get holds because the name used is a Direct command.
    auto answer_of = [](const CommandRegistry& registry, std::string_view name) {
        CommandContext ctx{nullptr, name, "main", IpcJsonBody{"{}"}, {}};
        const CommandBody* body = registry.find(name);
        return body ? std::get<DirectBody>(*body)(ctx).json : std::string("none");
    };
    constexpr std::string_view kName = "path_join_command";

    struct Step {
        bool placeholder;
        std::string answer;
        bool accepted;
    };
    struct Case {
        std::string label;
        std::vector<Step> steps;
        bool placeholder_left;
    };
    // In the second case the placeholder "0" is accepted, the real "1" replaces it and "2" is
    // refused, so the body left answers "1" and is no placeholder. In the last one a placeholder
    // arriving after a real body is refused and "1" stays.
    const std::vector<Case> cases = {
        {"real then real", {{false, "1", true}, {false, "2", false}}, false},
        {"placeholder then real then real", {{true, "0", true}, {false, "1", true}, {false, "2", false}}, false},
        {"placeholder then placeholder", {{true, "0", true}, {true, "9", false}}, true},
        {"real then placeholder", {{false, "1", true}, {true, "0", false}}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        CommandRegistry registry;
        std::string kept;
        for (const auto& step : c.steps) {
            auto set = step.placeholder ? registry.set_placeholder(kName, answering(step.answer))
                                        : registry.set(kName, answering(step.answer));
            EXPECT_EQ(set.has_value(), step.accepted) << step.answer;
            // Only accepted steps move the expectation, so a refused registration that still
            // replaced the body would show below.
            if (set) kept = step.answer;
            if (!set) {
                EXPECT_EQ(set.error().to_string(), "Internal error: `path_join_command` has a body already");
            }
        }
        EXPECT_EQ(answer_of(registry, kName), kept);
        EXPECT_EQ(registry.is_placeholder(kName), c.placeholder_left);
    }
}

// A subsystem that registers its bodies deletes their placeholder lines, so the
// list keeps naming exactly the commands that are not built.
TEST(CommandRegistryTest, NoPlaceholderLineForABuiltCommand) {
    // One registry gets only what register_command_bodies adds, the other everything the program
    // registers. Comparing them shows a placeholder line that a real body has made superfluous.
    CommandRegistry placeholders;
    register_command_bodies(placeholders);
    CommandRegistry all;
    app::register_commands(all);
    for (const auto& info : command_table()) {
        // The inline command is answered from the snapshot source and has no body to look up.
        if (info.kind == CommandKind::Inline) continue;
        SCOPED_TRACE(info.name);
        EXPECT_TRUE(all.find(info.name));
        // A name with a real body must be absent from the first registry altogether, not merely
        // replaced in the second.
        if (!all.is_placeholder(info.name)) {
            EXPECT_EQ(placeholders.find(info.name), nullptr);
        }
    }
}

TEST_F(DispatcherTest, EveryNameFromMainIsAnswered) {
    install_all();
    // The registry of install_all now belongs to the dispatcher, so a second, equal one is built
    // to ask which names are placeholders.
    CommandRegistry built;
    app::register_commands(built);
    for (const auto& info : command_table()) {
        auto answer = shell_->call("main", std::string(info.name));
        // Checked for real bodies too: called without arguments they may fail, but they have to
        // answer.
        ASSERT_TRUE(answer) << info.name << " was not answered";
        // Real bodies are tested with their subsystems; here only the placeholders' answers.
        if (info.kind == CommandKind::Inline || !built.is_placeholder(info.name)) continue;
        ASSERT_FALSE(answer->ok) << info.name;
        if (decodes_arguments(info.name)) {
            // Called without arguments: refused before any work, naming a key and the command.
            EXPECT_NE(answer->json.find(fmt::format("for command `{}`", info.name)), std::string::npos) << answer->json;
            continue;
        }
        auto error = body_of(*answer);
        EXPECT_EQ(error["code"], "NOT_IMPLEMENTED") << info.name;
        EXPECT_EQ(error["message"], fmt::format("Not implemented: {} is not available yet.", info.name));
    }
}

TEST_F(DispatcherTest, SessionWindowsAreRefusedMainOnlyCommands) {
    install_all();
    std::size_t refused = 0;
    for (const auto& info : command_table()) {
        auto answer = shell_->call("session-1", std::string(info.name));
        ASSERT_TRUE(answer) << info.name;
        // A refusal is a bare JSON string, so the message is dumped with its quotes to compare it
        // with the raw answer text.
        const std::string refusal = nlohmann::json(window_not_allowed_message(info.name, "session-1")).dump();
        if (info.main_window_only) {
            ++refused;
            EXPECT_FALSE(answer->ok);
            EXPECT_EQ(answer->json, refusal);
        } else {
            // A shared command may still fail for reasons of its own, such as missing arguments,
            // so only this one refusal is ruled out, not failure as such.
            EXPECT_NE(answer->json, refusal) << info.name;
        }
    }
    // Guards the loop itself: if the table lost its main-only marks, nothing above would fail. The
    // number is the one the command table's own test expects.
    EXPECT_EQ(refused, 46u);

    // "devtools" is neither "main" nor a session label, so even a command open to session windows
    // is refused.
    auto other = shell_->call("devtools", "chat_load_command");
    ASSERT_TRUE(other);
    EXPECT_EQ(other->json, nlohmann::json(window_not_allowed_message("chat_load_command", "devtools")).dump());
}

TEST_F(DispatcherTest, UnknownNamesAreRefusedAndRunNoBody) {
    // Every table entry counts its runs.
    auto runs = std::make_shared<std::atomic<int>>(0);
    // Direct and Spawned entries all get a counting body, so a near miss that reached any of them
    // would show in `runs`. The counter is atomic and shared because spawned bodies run on the
    // runtime's threads.
    CommandRegistry registry;
    for (const auto& info : command_table()) {
        if (info.kind == CommandKind::Direct) {
            ASSERT_TRUE(registry.set(info.name, DirectBody([runs](CommandContext&) {
                ++*runs;
                return IpcAnswer::resolved_raw("null");
            })));
        } else if (info.kind == CommandKind::Spawned) {
            // The context comes by value, unlike a direct body's reference, since a coroutine can
            // go on after the dispatch call that started it has returned.
            ASSERT_TRUE(registry.set(info.name, SpawnedBody([runs](CommandContext) -> platform::async::Task<IpcAnswer> {
                ++*runs;
                co_return IpcAnswer::resolved_raw("null");
            })));
        }
    }
    install(std::move(registry));

    for (std::string name : {"", "CHAT_LOAD_COMMAND", "chat_load_command ", " chat_load_command", "chat_load",
                             "get_home_directory", "GET_HOME_DIRECTORY_COMMAND"}) {
        auto answer = shell_->call("main", name);
        ASSERT_TRUE(answer) << name;
        EXPECT_FALSE(answer->ok);
        EXPECT_EQ(answer->json, nlohmann::json(unknown_command_message(name)).dump());
        // The same name again, straight to the dispatcher: besides the refusal text seen through
        // the shell, dispatch itself has to report false.
        platform::shell::IpcCall call;
        call.command = name;
        call.window_label = "main";
        EXPECT_FALSE(dispatcher_->dispatch(shell_, call)) << name;
    }
    EXPECT_EQ(runs->load(), 0);

    // Two real names bring the counter to 2, which shows that the zero above comes from the
    // refusals and not from a counter that is never reached.
    ASSERT_TRUE(shell_->call("main", "chat_load_command"));
    ASSERT_TRUE(shell_->call("main", "get_home_directory_command"));
    EXPECT_EQ(runs->load(), 2);
}

TEST_F(DispatcherTest, InlineCommandAnswersTheSnapshotWhateverTheArguments) {
    install_all();
    // install_all passes no snapshot source, and the command still answers, with an error.
    auto none = shell_->call("main", "chat_live_timeline_delivery_observability_command");
    ASSERT_TRUE(none);
    EXPECT_FALSE(none->ok);
    EXPECT_EQ(body_of(*none)["code"], "NOT_IMPLEMENTED");

    CommandRegistry registry;
    app::register_commands(registry);
    // The second install replaces the handlers, this time with a source to ask.
    install(std::move(registry), [] { return Result<nlohmann::ordered_json>(nlohmann::ordered_json{{"deliveries", 3}}); });
    // An empty text, broken JSON and raw bytes all have to give the same answer as "{}", so this
    // command must not decode its payload at all.
    for (platform::shell::IpcBody body : {platform::shell::IpcBody(IpcJsonBody{"{}"}),
                                          platform::shell::IpcBody(IpcJsonBody{""}),
                                          platform::shell::IpcBody(IpcJsonBody{"not json"}),
                                          platform::shell::IpcBody(IpcRawBody{{1, 2, 3}})}) {
        auto answer = shell_->call("session-1", "chat_live_timeline_delivery_observability_command", body);
        ASSERT_TRUE(answer);
        EXPECT_TRUE(answer->ok);
        EXPECT_EQ(body_of(*answer), (nlohmann::json{{"deliveries", 3}}));
    }
}

TEST_F(DispatcherTest, ArgumentsAreDecodedBeforeTheWorkStarts) {
    auto worked = std::make_shared<std::atomic<int>>(0);
    // A scripted body stands where the placeholder is.
    CommandRegistry registry;
    register_command_bodies(registry);
    ASSERT_TRUE(registry.set("chat_resolve_command",
                             SpawnedBody([worked](CommandContext ctx) -> platform::async::Task<IpcAnswer> {
                                 // Each CO_ARG_TRY leaves the coroutine with the argument error
                                 // when decoding fails, so the counter below is reached only after
                                 // every argument was good.
                                 auto args = CO_ARG_TRY(CommandArgs::open(ctx));
                                 auto session = CO_ARG_TRY(args.string("sessionId"));
                                 auto count = CO_ARG_TRY(args.u64("count"));
                                 // A null and a missing `note` both come out empty and are
                                 // answered as "-", but a value of the wrong type is still an
                                 // error.
                                 auto note = CO_ARG_TRY(args.optional_string("note"));
                                 ++*worked;
                                 co_return answer_json(nlohmann::json{
                                     {"session", session}, {"count", count}, {"note", note.value_or("-")}});
                             })));
    install(std::move(registry));

    // An unknown key such as `extra` is ignored, while -1 and 1.5 are refused because `count` is
    // an unsigned integer. An array or a cut-off object fails as a whole, so those two messages
    // name no key.
    struct Case {
        std::string args;
        std::string expected_error; // empty: accepted
    } cases[] = {
        {R"({"sessionId":"s1","count":2})", ""},
        {R"({"sessionId":"s1","count":2,"note":null,"extra":true})", ""},
        {R"({"count":2})", "invalid args `sessionId` for command `chat_resolve_command`: missing field `sessionId`"},
        {R"({"sessionId":5,"count":2})", "invalid args `sessionId` for command `chat_resolve_command`"},
        {R"({"sessionId":"s1","count":-1})", "invalid args `count` for command `chat_resolve_command`"},
        {R"({"sessionId":"s1","count":1.5})", "invalid args `count` for command `chat_resolve_command`"},
        {R"({"sessionId":"s1","count":2,"note":7})", "invalid args `note` for command `chat_resolve_command`"},
        {R"([1,2])", "invalid args for command `chat_resolve_command`"},
        {R"({"sessionId":"s1")", "invalid args for command `chat_resolve_command`"},
    };
    int accepted = 0;
    for (const auto& c : cases) {
        auto answer = shell_->call("session-1", "chat_resolve_command", IpcJsonBody{c.args});
        ASSERT_TRUE(answer) << c.args;
        if (c.expected_error.empty()) {
            ++accepted;
            EXPECT_TRUE(answer->ok) << answer->json;
            EXPECT_EQ(body_of(*answer)["session"], "s1");
        } else {
            EXPECT_FALSE(answer->ok) << c.args;
            const auto message = body_of(*answer).get<std::string>();
            // Only the start is compared: it names the argument and the command, and the decoder's
            // own words after it stay free to change.
            EXPECT_TRUE(message.starts_with(c.expected_error)) << message;
        }
    }
    // Two of the nine cases are accepted, so the body got past its decoding twice; the seven
    // refusals must not have counted.
    EXPECT_EQ(worked->load(), accepted);

    // A raw body sent to another command is refused as well, and the counter has to stay where it
    // was.
    auto raw = shell_->call("main", "chat_outbox_submit_command", IpcRawBody{{1, 2}});
    ASSERT_TRUE(raw);
    EXPECT_FALSE(raw->ok);
    EXPECT_EQ(worked->load(), accepted);
}

// Paths and values from the page reach the texts of refusals: each is quoted
// cut to the cap of argument errors, so that a 64 KiB value does not come back
// as a 64 KiB refusal.
TEST_F(DispatcherTest, RefusalsQuoteOutsideInputCut) {
    install_all();
    // 65536 characters, so `path` has 65539: far more than the bound, which makes one uncut quote
    // enough to fail.
    const std::string word(64 * 1024, 'v');
    const std::string path = "/" + word + "/x";
    const std::string relative = word + "/x";
    // Two quoted values, their escapes and the fixed words of a refusal.
    const std::size_t bound = 4 * error::kQuotedInputLimit + 512;
    struct Case {
        std::string command;
        nlohmann::json args;
    };
    // Several commands come twice, with an oversized project directory and with the real temporary
    // one. In the second form the directory is valid, so the oversized slug or path is what the
    // command has to deal with.
    const std::vector<Case> cases = {
        {"create_directory_command", {{"path", path}}},
        {"create_directory_command", {{"path", relative}, {"projectDirectory", path}}},
        {"delete_skill_command", {{"projectDirectory", path}, {"slug", word}, {"scope", word}}},
        {"delete_skill_command", {{"projectDirectory", dir_.path().string()}, {"slug", word}, {"scope", "project"}}},
        {"get_disk_space_command", {{"path", path}}},
        {"get_git_status_snapshot_command", {{"projectDirectory", path}}},
        {"get_git_diff_detail_command", {{"projectDirectory", path}}},
        {"get_git_file_diff_patch_command", {{"projectDirectory", path}, {"path", relative}}},
        {"get_git_file_diff_patch_command", {{"projectDirectory", dir_.path().string()}, {"path", relative}}},
        {"list_git_worktrees_command", {{"projectDirectory", path}}},
        {"list_project_directory_tree_command", {{"projectDirectory", path}, {"directoryPath", path}}},
        {"list_project_directory_tree_command", {{"projectDirectory", dir_.path().string()}, {"directoryPath", relative}}},
        {"list_project_file_path_candidates_command", {{"projectDirectory", path}}},
        {"open_file_externally_command", {{"path", path}}},
        {"open_file_externally_command", {{"path", relative}, {"projectDirectory", dir_.path().string()}}},
        {"read_file_content_command", {{"path", path}}},
        {"read_file_content_command", {{"path", relative}, {"projectDirectory", dir_.path().string()}}},
        {"start_workspace_file_watch_command",
         {{"watchId", word}, {"path", path}, {"targetKind", "directory"}, {"projectDirectory", path}}},
        {"start_workspace_file_watch_command", {{"watchId", "w"}, {"path", path}, {"targetKind", word}}},
        {"validate_directory_command", {{"path", path}}},
        {"verify_skill_command", {{"projectDirectory", path}, {"slug", word}}},
        {"verify_skill_command", {{"projectDirectory", dir_.path().string()}, {"slug", word}}},
    };
    for (const auto& c : cases) {
        auto answer = shell_->call("main", c.command, IpcJsonBody{c.args.dump()});
        ASSERT_TRUE(answer) << c.command;
        // Only the size is judged here, whatever the refusal says. The failure text is itself cut,
        // so that a failing case does not print 64 KiB.
        EXPECT_LE(answer->json.size(), bound) << c.command << " " << c.args.dump().substr(0, 120) << ": "
                                              << answer->json.substr(0, 400);
    }
    // These two take their paths from headers and their content from a raw body, so they cannot
    // share the JSON cases above.
    for (const std::string command : {"write_binary_file_raw_command", "append_binary_file_raw_command"}) {
        for (const auto& [file, project] : {std::pair{path, std::string()}, std::pair{relative, dir_.path().string()},
                                            std::pair{path, path}}) {
            std::vector<std::pair<std::string, std::string>> headers{{"x-file-path", file}};
            // An empty project means that the header is left out, which is a different request
            // from one with an empty value.
            if (!project.empty()) headers.emplace_back("x-project-directory", project);
            auto answer = shell_->call("main", command, IpcRawBody{{1, 2, 3}}, headers);
            ASSERT_TRUE(answer) << command;
            EXPECT_LE(answer->json.size(), bound) << command << ": " << answer->json.substr(0, 400);
        }
    }
    // Here the command name is the oversized input, 65537 characters, and the refusal of an
    // unknown command quotes it.
    const std::string name = "x" + word;
    auto unknown = shell_->call("main", name);
    ASSERT_TRUE(unknown);
    EXPECT_FALSE(unknown->ok);
    EXPECT_LE(unknown->json.size(), bound) << unknown->json.substr(0, 400);
}

TEST_F(DispatcherTest, RawBodyCommandsReadTheirBytesAndHeaders) {
    // Scripted bodies stand where the placeholders are.
    CommandRegistry registry;
    register_command_bodies(registry);
    ASSERT_TRUE(registry.set("write_binary_file_raw_command",
                             SpawnedBody([](CommandContext ctx) -> platform::async::Task<IpcAnswer> {
                                 // The text is what a caller gets when the body is JSON instead of
                                 // bytes; the last call of this test expects it word for word.
                                 auto bytes = CO_ARG_TRY(raw_body(ctx, "Expected raw binary body"));
                                 // Asked for in mixed case while the call below sends
                                 // "x-file-path", so the lookup has to ignore case.
                                 auto path = ctx.header("X-File-Path");
                                 co_return answer_json(nlohmann::json{{"size", bytes.size()},
                                                                      {"path", path ? std::string(*path) : "-"}});
                             })));
    install(std::move(registry));

    // The bytes 0 and 255 would suffer if the body passed through a C string or UTF-8 text; the
    // size of 3 shows that none was lost.
    auto raw = shell_->call("session-1", "write_binary_file_raw_command", IpcRawBody{{0, 255, 7}},
                            {{"x-file-path", "/p/a.bin"}, {"x-project-directory", "/p"}});
    ASSERT_TRUE(raw);
    EXPECT_TRUE(raw->ok);
    EXPECT_EQ(body_of(*raw), (nlohmann::json{{"size", 3}, {"path", "/p/a.bin"}}));

    // A JSON body is not turned into bytes, even when it holds an array of numbers.
    auto json = shell_->call("session-1", "write_binary_file_raw_command", IpcJsonBody{R"({"data":[1]})"});
    ASSERT_TRUE(json);
    EXPECT_FALSE(json->ok);
    EXPECT_EQ(body_of(*json), "Expected raw binary body");
}

TEST_F(DispatcherTest, OwnCommandsDecodeTheirArguments) {
    install_all();
    auto missing = shell_->call("main", "set_app_language", IpcJsonBody{"{}"});
    ASSERT_TRUE(missing);
    // Argument errors are bare strings, unlike the objects with `code` and `message` that other
    // errors give, so the parsed answer is compared with a string.
    EXPECT_EQ(body_of(*missing), "invalid args `language` for command `set_app_language`: missing field `language`");

    auto typed = shell_->call("main", "set_window_background_color_command", IpcJsonBody{R"({"color":1})"});
    ASSERT_TRUE(typed);
    EXPECT_TRUE(body_of(*typed).get<std::string>().starts_with(
        "invalid args `color` for command `set_window_background_color_command`: invalid type"));

    // The null `context` is accepted as absent, so the refusal has to be about `stack`, whose
    // number is the only value of a wrong type.
    auto optional = shell_->call(
        "main", "log_client_error",
        IpcJsonBody{R"({"level":"ERROR","errorType":"x","message":"m","context":null,"stack":3})"});
    ASSERT_TRUE(optional);
    EXPECT_TRUE(body_of(*optional).get<std::string>().starts_with("invalid args `stack` for command `log_client_error`"));

    // `relPath` is present, so the message has to name `content`, the argument that is missing.
    auto decoded = shell_->call("main", "append_to_log_file", IpcJsonBody{R"({"relPath":"a.log"})"});
    ASSERT_TRUE(decoded);
    EXPECT_EQ(body_of(*decoded), "invalid args `content` for command `append_to_log_file`: missing field `content`");

    // The agent dispatch's model listing has its body: it reads its session id first.
    CommandRegistry built;
    app::register_commands(built);
    // A placeholder would answer NOT_IMPLEMENTED, so this makes clear that the refusal below comes
    // from the real body.
    EXPECT_FALSE(built.is_placeholder("list_chat_models"));
    auto models = shell_->call("main", "list_chat_models", IpcJsonBody{"{}"});
    ASSERT_TRUE(models);
    EXPECT_EQ(body_of(*models),
              "invalid args `appSessionId` for command `list_chat_models`: missing field `appSessionId`");
}

TEST_F(DispatcherTest, DirectBodiesAnswerOnTheDeliveringThreadSpawnedOnesOnTheRuntime) {
    auto direct_thread = std::make_shared<std::thread::id>();
    auto release = std::make_shared<std::promise<void>>();
    // A shared_future can be copied into the body's lambda, which a plain future cannot.
    auto released = release->get_future().share();
    auto spawned_thread = std::make_shared<std::thread::id>();
    // Scripted bodies stand where the placeholders are.
    CommandRegistry registry;
    register_command_bodies(registry);
    ASSERT_TRUE(registry.set("path_join_command", DirectBody([direct_thread](CommandContext&) {
        *direct_thread = std::this_thread::get_id();
        return IpcAnswer::resolved_raw("1");
    })));
    ASSERT_TRUE(registry.set("chat_load_command",
                             SpawnedBody([released, spawned_thread](CommandContext) -> platform::async::Task<IpcAnswer> {
                                 *spawned_thread = std::this_thread::get_id();
                                 // Holds the body until the test has seen dispatch return. The
                                 // limit of two seconds keeps a failing test from blocking a
                                 // runtime thread for good.
                                 released.wait_for(std::chrono::seconds(2));
                                 co_return IpcAnswer::resolved_raw("2");
                             })));
    install(std::move(registry));

    // A promise takes one value, so each call needs its own. The responder copies the pointer when
    // make_call runs, so `answered` has to be replaced before the second call is made, not after.
    auto answered = std::make_shared<std::promise<IpcAnswer>>();
    auto make_call = [&](std::string name) {
        platform::shell::IpcCall call;
        call.command = std::move(name);
        call.window_label = "main";
        call.responder = platform::shell::IpcResponder(call.command, [answered](IpcAnswer a) { answered->set_value(a); });
        return call;
    };

    auto direct_call = make_call("path_join_command");
    ASSERT_TRUE(dispatcher_->dispatch(shell_, direct_call));
    auto direct_answer = answered->get_future();
    // Waiting zero seconds asks whether the answer was there when dispatch returned, which holds
    // only if the body ran inside dispatch.
    ASSERT_EQ(direct_answer.wait_for(std::chrono::seconds(0)), std::future_status::ready);
    EXPECT_EQ(direct_answer.get().json, "1");
    EXPECT_EQ(*direct_thread, std::this_thread::get_id());

    answered = std::make_shared<std::promise<IpcAnswer>>();
    auto spawned_answer = answered->get_future();
    auto spawned_call = make_call("chat_load_command");
    ASSERT_TRUE(dispatcher_->dispatch(shell_, spawned_call));
    // dispatch returned while the body still waits.
    EXPECT_EQ(spawned_answer.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
    release->set_value();
    ASSERT_EQ(spawned_answer.wait_for(std::chrono::seconds(2)), std::future_status::ready);
    EXPECT_EQ(spawned_answer.get().json, "2");
    // Reading the id is free of a race, because the body wrote it before it answered and get()
    // above waited for that answer.
    EXPECT_NE(*spawned_thread, std::this_thread::get_id());
}

TEST_F(DispatcherTest, RegistryRefusesForeignNamesAndWrongKinds) {
    CommandRegistry registry;
    auto direct = DirectBody([](CommandContext&) { return IpcAnswer::resolved_raw("null"); });
    auto spawned = SpawnedBody([](CommandContext) -> platform::async::Task<IpcAnswer> {
        co_return IpcAnswer::resolved_raw("null");
    });
    // An unknown name is refused, then each kind of body under a name of the other kind, then any
    // body for the inline command, which is answered from the snapshot.
    EXPECT_FALSE(registry.set("no_such_command", direct));
    EXPECT_FALSE(registry.set("chat_load_command", direct));
    EXPECT_FALSE(registry.set("path_join_command", spawned));
    EXPECT_FALSE(registry.set("chat_live_timeline_delivery_observability_command", direct));
    // The refused attempts above must not have taken the names: both still accept a body of the
    // right kind.
    EXPECT_TRUE(registry.set("chat_load_command", spawned));
    EXPECT_TRUE(registry.set("path_join_command", direct));
}

TEST(IpcResponder, AnswersExactlyOnceAndADroppedCallIsRejected) {
    std::vector<IpcAnswer> answers;
    {
        // The inner scope matters: the responders are destroyed at its end, and after an answer
        // that must add no second one.
        platform::shell::IpcResponder responder("x_command", [&](IpcAnswer a) { answers.push_back(a); });
        // Copies share one answer, so resolving through the copy makes the later rejection through
        // the original return false.
        auto copy = responder;
        EXPECT_TRUE(copy.resolve_raw("1"));
        EXPECT_FALSE(responder.reject_message("late"));
        EXPECT_TRUE(responder.answered());
    }
    ASSERT_EQ(answers.size(), 1u);
    EXPECT_TRUE(answers[0].ok);

    answers.clear();
    {
        // Now both copies go away unanswered. The caller still has to hear back, once and not once
        // per copy, or a page would wait for ever on its call.
        platform::shell::IpcResponder responder("x_command", [&](IpcAnswer a) { answers.push_back(a); });
        auto copy = responder;
    }
    ASSERT_EQ(answers.size(), 1u);
    EXPECT_FALSE(answers[0].ok);
    EXPECT_EQ(answers[0].json, "\"IPC call `x_command` was dropped without an answer\"");
}

} // namespace
} // namespace tovalo::ipc

namespace tovalo::ipc {
namespace {

// A body that throws, directly, inside its task or before its task exists,
// answers its call with INTERNAL_ERROR and the exception's text, and the
// dispatcher goes on answering other calls.
TEST_F(DispatcherTest, BodiesThatThrowAreAnsweredWithAnInternalError) {
    CommandRegistry registry;
    register_command_bodies(registry);
    // The return type is spelled out because a lambda that only throws would be deduced as
    // returning void.
    ASSERT_TRUE(registry.set("path_join_command", DirectBody([](CommandContext&) -> IpcAnswer {
        throw std::runtime_error("direct body broke");
    })));
    ASSERT_TRUE(registry.set("chat_load_command",
                             SpawnedBody([](CommandContext) -> platform::async::Task<IpcAnswer> {
                                 throw std::runtime_error("spawned body broke");
                                 // Never reached, but its co_return is what makes the lambda a
                                 // coroutine, so the exception is thrown inside the task and not
                                 // by the call that creates it.
                                 co_return IpcAnswer::resolved_raw("1");
                             })));
    ASSERT_TRUE(registry.set("chat_outbox_submit_command",
                             SpawnedBody([](CommandContext) -> platform::async::Task<IpcAnswer> {
                                 // Without a co_ keyword this is a plain function that throws
                                 // before it returns a task. An int has no what(), hence the fixed
                                 // text "unknown exception" expected below.
                                 throw 42; // not a std::exception, and before any task exists
                             })));
    // A body that works, called last to show that the four failures before it did not stop the
    // dispatcher.
    ASSERT_TRUE(registry.set("get_database_path_command",
                             DirectBody([](CommandContext&) { return IpcAnswer::resolved_raw("\"fine\""); })));
    install(std::move(registry),
            [] () -> Result<nlohmann::json> { throw std::out_of_range("snapshot broke"); });

    struct Case {
        std::string command;
        std::string message;
    } cases[] = {
        {"path_join_command", "Internal error: direct body broke"},
        {"chat_load_command", "Internal error: spawned body broke"},
        {"chat_outbox_submit_command", "Internal error: unknown exception"},
        {"chat_live_timeline_delivery_observability_command", "Internal error: snapshot broke"},
    };
    // The four commands fail at different places: in a direct body, in a running task, while a
    // task is being created and in the snapshot source. The caller sees one form of error for all
    // of them.
    for (const auto& c : cases) {
        auto answer = shell_->call("main", c.command, IpcJsonBody{"{}"});
        ASSERT_TRUE(answer) << c.command;
        EXPECT_FALSE(answer->ok) << c.command;
        const auto body = body_of(*answer);
        EXPECT_EQ(body["code"], "INTERNAL_ERROR") << c.command;
        EXPECT_EQ(body["message"], c.message) << c.command;
    }
    auto still = shell_->call("main", "get_database_path_command", IpcJsonBody{"{}"});
    ASSERT_TRUE(still);
    EXPECT_TRUE(still->ok) << still->json;
    EXPECT_EQ(still->json, "\"fine\"");
}

// Outside input quoted into an argument error is cut short: an 8 MiB string
// in place of the arguments object gives an error of a few hundred bytes.
TEST_F(DispatcherTest, QuotedInputInArgumentErrorsIsCapped) {
    install_all();
    // A valid JSON string of 8 << 20 = 8388608 letters, so parsing succeeds and the refusal is
    // about the type, which is where the value gets quoted.
    const std::string huge = "\"" + std::string(8 << 20, 'a') + "\"";
    // Reading 8 MiB takes most of a second in a debug build, longer on a busy machine.
    constexpr auto kSlowInput = std::chrono::seconds(30);
    auto answer = shell_->call("main", "set_app_language", IpcJsonBody{huge}, {}, kSlowInput);
    ASSERT_TRUE(answer);
    EXPECT_FALSE(answer->ok);
    const auto message = body_of(*answer).get<std::string>();
    // The cap has to hold for the whole message, fixed words included, not just for the quoted
    // part.
    EXPECT_LT(message.size(), 400u);
    EXPECT_TRUE(message.starts_with("invalid args for command `set_app_language`: invalid type: string \"aaaa"))
        << message;
    // The ellipsis stands inside the closing quote, so a reader can tell a cut value from a whole
    // one.
    EXPECT_TRUE(message.ends_with("\u2026\", expected a map")) << message;

    // A key or a variant text is capped the same way.
    auto key = shell_->call("main", "set_app_language",
                            IpcJsonBody{"{\"" + std::string(1 << 20, 'k') + "\":1,\"" + std::string(1 << 20, 'k') +
                                        "\":2}"},
                           {}, kSlowInput);
    ASSERT_TRUE(key);
    // Both keys are the same text of 1 << 20 = 1048576 letters, so a refusal that quoted one uncut
    // would exceed the limit thousands of times over.
    EXPECT_LT(body_of(*key).get<std::string>().size(), 400u);
}

} // namespace
} // namespace tovalo::ipc
