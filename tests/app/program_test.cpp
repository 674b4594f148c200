/*
 * Tests the program's start from its arguments to the running shell and back to its exit code. The
 * desktop shell is replaced through RunOptions: a run_shell function receives the assembled setup,
 * inspects it and returns the exit code. Other tests cover the helper process check, the login
 * shell's PATH, the .env file, the log filter and the fatal start-up errors. Much of what they
 * touch belongs to the whole process, such as environment variables, working directory, log filter
 * and global app handle, so it is put back afterwards or changed only in a death test's child.
 */
#include "agents/codex/app_server/registry/client_lifecycle.hpp"
#include "agents/codex/turns/send/outbox_send/execution.hpp"
#include "app/environment.hpp"
#include "app/program.hpp"

#include "api_clients/server_proxy_slot.hpp"
#include "auth/token_manager.hpp"
#include "chat/entrypoints/send/outbox_start_interrupt.hpp"
#include "chat/outbox/service/drain/program_services.hpp"
#include "chat/session_messages/stored/queue.hpp"
#include "platform/log/log.hpp"
#include "platform/process/search_path.hpp"
#include "remote_api/handlers/namespace_dispatchers.hpp"
#include "runtime/app_state.hpp"
#include "services/agent_tools/html_document/document_folder_explainers.hpp"
#include "services/agent_tools/html_document/sweep.hpp"
#include "services/agent_tools/runtime/app_tool_runtime.hpp"
#include "services/agent_tools/runtime/mobile_alerts.hpp"
#include "services/device_link_client/relay_client.hpp"
#include "services/history/history_sequencer.hpp"
#include "services/mobile/availability_power.hpp"
#include "support/fake_shell.hpp"
#include "support/temp_dir.hpp"
#include "utils/statics/process_statics.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <thread>
#include <fstream>
#include <sys/stat.h>
#include <unistd.h>

namespace tovalo::app {
namespace {

using testing::FakeShell;
using testing::TempDir;

// Restores one environment variable when the test ends.
class EnvVar {
public:
    // Copies the value, because the pointer from getenv may become invalid with the next setenv.
    // An unset variable stays nullopt, which differs from one set to an empty string.
    explicit EnvVar(const char* name) : name_(name) {
        if (const char* v = std::getenv(name)) old_ = v;
    }
    // A variable that did not exist before is removed again instead of being left behind empty.
    ~EnvVar() {
        if (old_) ::setenv(name_, old_->c_str(), 1);
        else ::unsetenv(name_);
    }
    void set(const std::string& value) { ::setenv(name_, value.c_str(), 1); }
    void unset() { ::unsetenv(name_); }

private:
    // Only the pointer is kept, so the name must outlive this object; string literals and
    // constants do.
    const char* name_;
    std::optional<std::string> old_;
};

// Moves the process into another working directory for the length of a scope. Declare it after the
// TempDir it enters: destruction runs in reverse, so the process has left the folder before the
// TempDir is destroyed.
class Cwd {
public:
    // The member initializer reads the old directory before the body changes it; the other way
    // round, the destructor would return to the new one.
    explicit Cwd(const std::filesystem::path& dir) : old_(std::filesystem::current_path()) {
        std::filesystem::current_path(dir);
    }
    ~Cwd() { std::filesystem::current_path(old_); }

private:
    std::filesystem::path old_;
};

std::filesystem::path write_script(const std::filesystem::path& path, const std::string& body) {
    // The stream is a temporary that closes at the end of this statement. The script is therefore
    // complete, and no longer open for writing, when it is made executable and started; Linux
    // refuses to execute a file that is open for writing.
    std::ofstream(path) << "#!/bin/sh\n" << body;
    ::chmod(path.c_str(), 0755);
    return path;
}

// Copies the pointers and not the texts, so the strings must outlive the vector. The tests pass
// literals.
std::vector<const char*> argv_of(std::initializer_list<const char*> args) { return std::vector<const char*>(args); }

// The program's run ends the process's runtime, as its exit must; the tests
// that come after in this process need it, so these runs leave it running.
RunOptions keeping_the_runtime(RunOptions options) {
    options.end_runtime = [] {};
    return options;
}

int run_in_tests_process(RunOptions options) { return run(keeping_the_runtime(std::move(options))); }

int program_main_in_tests_process(std::span<const char* const> args, RunOptions options) {
    return program_main(args, keeping_the_runtime(std::move(options)));
}

// An argument counts only if it begins with "--type=", equals sign included, and comes after the
// program's name. What follows the sign may be anything, even nothing, and other arguments may
// come before it.
TEST(WebviewHelper, RecognisesOnlyTheTypeArgument) {
    struct Case {
        std::vector<const char*> args;
        bool helper;
    } cases[] = {
        {argv_of({"tovalo", "--type=renderer"}), true},
        {argv_of({"tovalo", "--flag", "--type="}), true},
        {argv_of({"tovalo", "a", "b", "--type=anything at all"}), true},
        {argv_of({"tovalo", "-type=x"}), false},
        {argv_of({"tovalo", "--type"}), false},
        {argv_of({"tovalo", "--kind=x", "--types=x", "x--type=y"}), false},
        {argv_of({"--type=x"}), false}, // the program's own name is not an argument
        {argv_of({"tovalo"}), false},
    };
    for (const auto& c : cases) EXPECT_EQ(is_webview_helper_process(c.args), c.helper) << c.args.back();
}

// The helper must return before start-up does anything. Each possible step would leave a trace
// here: the .env file would set its variable, the log capture would hold text, and the shell would
// set its flag and make the exit code 7.
TEST(ProgramMain, HelperProcessRunsNothingAndEndsWithZero) {
    TempDir dir;
    std::ofstream(dir.path() / ".env") << "TOVALO_TEST_FROM_DOTENV=1\n";
    EnvVar from_dotenv("TOVALO_TEST_FROM_DOTENV");
    // load_dotenv leaves variables that are already set alone, so only an unset one can show
    // whether the file was read.
    from_dotenv.unset();
    // The .env file lies in this folder, so a start-up that looked for one from the working
    // directory would find it.
    Cwd cwd(dir.path());
    bool shell_ran = false;
    RunOptions options;
    options.run_shell = [&](platform::shell::DesktopShellSetup) {
        shell_ran = true;
        return 7;
    };
    platform::log::capture_start();
    const auto args = argv_of({"tovalo", "--type=gpu-process"});
    EXPECT_EQ(program_main_in_tests_process(args, options), 0);
    EXPECT_EQ(platform::log::capture_take(), "");
    EXPECT_FALSE(shell_ran);
    EXPECT_EQ(std::getenv("TOVALO_TEST_FROM_DOTENV"), nullptr);
}

// The counterpart of the helper test: arguments that merely resemble "--type=" must lead to a
// normal start that reaches run_shell.
TEST(ProgramMain, LookalikeArgumentsStartTheApplication) {
    TempDir dir;
    EnvVar shell("SHELL");
    // A full start may ask the login shell for its PATH. This script runs the command it gets as
    // third argument with /bin/sh, so the result does not depend on the profile of whoever runs
    // the tests.
    shell.set(write_script(dir.path() / "fake-shell", "exec /bin/sh -c \"$3\"\n").string());
    for (const char* arg : {"-type=x", "--type", "--kind=x"}) {
        bool shell_ran = false;
        RunOptions options;
        options.run_shell = [&](platform::shell::DesktopShellSetup) {
            shell_ran = true;
            return 0;
        };
        // An empty function replaces the registration of the shared state, which this test does
        // not need, as its run_shell never uses the setup.
        options.register_state = [](platform::shell::Shell&) {};
        const auto args = argv_of({"tovalo", arg});
        EXPECT_EQ(program_main_in_tests_process(args, options), 0);
        EXPECT_TRUE(shell_ran) << arg;
    }
}

// The script demands -l as first argument and exits with 3 otherwise, so the path proves that a
// login shell was asked for. It also prints a greeting before it runs the command, as profiles
// often do, and that line must not end up in the result.
TEST(LoginShellPath, TakesThePathThatTheLoginShellSets) {
    TempDir dir;
    EnvVar shell("SHELL");
    shell.set(write_script(dir.path() / "login",
                           "[ \"$1\" = -l ] || exit 3\n"
                           "echo 'Welcome back'\n"
                           "PATH=/opt/login/bin:/usr/bin; export PATH\n"
                           "exec /bin/sh -c \"$3\"\n")
                  .string());
    EXPECT_EQ(read_login_shell_path(), "/opt/login/bin:/usr/bin");

    EnvVar path("PATH");
    // A copy as std::string, because a bare pointer into the environment would follow a later
    // change and the comparison would prove nothing.
    const std::string before = std::getenv("PATH");
    adopt_login_shell_path();
    EXPECT_EQ(platform::process::search_path(), "/opt/login/bin:/usr/bin");
    // Children get it; the program's own environment, which other threads read, stays.
    EXPECT_EQ(std::getenv("PATH"), before);
    // The search path provider is process-wide and EnvVar does not cover it. Putting in one
    // without a value keeps /opt/login/bin away from later tests.
    platform::process::provide_search_path([] { return std::optional<std::string>(); });
}

// Covers a shell that exits with an error, one that succeeds without output, one that does not
// exist and one that hangs. The result is nullopt for each of them, and the environment's PATH is
// the same at the end.
TEST(LoginShellPath, FailuresLeavePathUnchanged) {
    TempDir dir;
    EnvVar shell("SHELL");
    EnvVar path("PATH");
    const std::string before = std::getenv("PATH");

    shell.set(write_script(dir.path() / "failing", "exit 1\n").string());
    EXPECT_EQ(read_login_shell_path(), std::nullopt);
    adopt_login_shell_path();
    // With nothing to adopt, the search path is still the PATH of the environment.
    EXPECT_EQ(platform::process::search_path(), before);

    shell.set(write_script(dir.path() / "silent", "exit 0\n").string());
    // The script exits with 0 but never runs the command it was given. Success alone is therefore
    // not enough; a path must have been printed.
    EXPECT_EQ(read_login_shell_path(), std::nullopt);

    // No script is written under this name, so the shell cannot be started at all.
    shell.set((dir.path() / "missing").string());
    EXPECT_EQ(read_login_shell_path(), std::nullopt);

    // A login shell that hangs (with a child holding the pipe) is cut off at
    // the limit: one that was waited for would give its path after 30 s.
    shell.set(write_script(dir.path() / "hanging", "sleep 30 & sleep 30\n"
                                                   "PATH=/late/bin; export PATH\n"
                                                   "exec /bin/sh -c \"$3\"\n")
                  .string());
    EXPECT_EQ(read_login_shell_path(std::chrono::milliseconds(300)), std::nullopt);
    EXPECT_EQ(std::getenv("PATH"), before);
}

// The search starts in a/b, which has no .env file, and climbs two folders to the one that has.
// The last two lines of the file are no valid assignments, one lacking an equals sign and one
// having a name that begins with a digit; neither may stop the loading.
TEST(Dotenv, LoadsTheNearestFileWithoutOverridingSetVariables) {
    TempDir dir;
    std::ofstream(dir.path() / ".env") << "# comment\n"
                                          "TOVALO_T_PLAIN=plain value # trailing\n"
                                          "export TOVALO_T_EXPORTED=yes\n"
                                          "TOVALO_T_DOUBLE=\"a \\\"b\\\" # c\"\n"
                                          "TOVALO_T_SINGLE='x $y'\n"
                                          "TOVALO_T_KEEP=from-file\n"
                                          "not a line\n"
                                          "1BAD=x\n";
    std::filesystem::create_directories(dir.path() / "a" / "b");
    EnvVar plain("TOVALO_T_PLAIN"), exported("TOVALO_T_EXPORTED"), dbl("TOVALO_T_DOUBLE"), single("TOVALO_T_SINGLE"),
        keep("TOVALO_T_KEEP");
    // These four must be absent, so that the values checked below can only come from the file.
    plain.unset();
    exported.unset();
    dbl.unset();
    single.unset();
    // The file gives this variable another value, and the one from the environment has to win.
    keep.set("from-environment");

    auto loaded = load_dotenv(dir.path() / "a" / "b");
    ASSERT_TRUE(loaded);
    EXPECT_EQ(*loaded, dir.path() / ".env");
    // Without quotes, a # after white space begins a comment, and the space before it is dropped
    // as well.
    EXPECT_STREQ(std::getenv("TOVALO_T_PLAIN"), "plain value");
    EXPECT_STREQ(std::getenv("TOVALO_T_EXPORTED"), "yes");
    // Inside double quotes the backslash escapes the inner quotes, and # is ordinary text.
    EXPECT_STREQ(std::getenv("TOVALO_T_DOUBLE"), "a \"b\" # c");
    // Single quotes keep the text literally, so $y is not replaced by a variable.
    EXPECT_STREQ(std::getenv("TOVALO_T_SINGLE"), "x $y");
    EXPECT_STREQ(std::getenv("TOVALO_T_KEEP"), "from-environment");
}

// Runs the program three times with the same log calls and changes only the filter variable, so
// the difference in the output comes from the filter alone. Each capture begins before the run and
// is taken after it, so it also holds what the run itself logs.
TEST(Logging, DefaultFilterShowsTheProgramsInfoAndTheVariableReplacesIt) {
    EnvVar filter(kLogFilterEnv.data()); // a literal: NUL-terminated
    // Mixes the program's own targets with a foreign one, and the levels info, warning and debug.
    // This separates a rule for targets from a rule for levels: by default "own info" passes while
    // "foreign info" does not, but "foreign warning" does.
    auto log_three = [](platform::shell::DesktopShellSetup) {
        LOG_INFO("app::setup_handlers", "own info");
        LOG_INFO("tovalo::platform", "platform info");
        LOG_INFO("hyper::client", "foreign info");
        LOG_WARN("hyper::client", "foreign warning");
        LOG_DEBUG("app::setup_handlers", "own debug");
        return 0;
    };
    RunOptions options;
    options.run_shell = log_three;
    options.register_state = [](platform::shell::Shell&) {};

    filter.unset();
    platform::log::capture_start();
    EXPECT_EQ(run_in_tests_process(options), 0);
    std::string out = platform::log::capture_take();
    EXPECT_NE(out.find("own info"), std::string::npos) << out;
    EXPECT_NE(out.find("platform info"), std::string::npos) << out;
    EXPECT_NE(out.find("foreign warning"), std::string::npos) << out;
    EXPECT_EQ(out.find("foreign info"), std::string::npos) << out;
    EXPECT_EQ(out.find("own debug"), std::string::npos) << out;

    // None of the calls above logs an error, so the output must be completely empty. Had the
    // variable been added to the default filter instead of replacing it, "own info" would still
    // appear.
    filter.set("error");
    platform::log::capture_start();
    EXPECT_EQ(run_in_tests_process(options), 0);
    out = platform::log::capture_take();
    EXPECT_EQ(out, "");

    // A bare level applies to all targets, so the foreign info line and the program's debug line
    // now both show.
    filter.set("debug");
    platform::log::capture_start();
    EXPECT_EQ(run_in_tests_process(options), 0);
    out = platform::log::capture_take();
    EXPECT_NE(out.find("foreign info"), std::string::npos) << out;
    EXPECT_NE(out.find("own debug"), std::string::npos) << out;

    // EnvVar restores the variable but not the filter already derived from it. Without a new
    // initialisation, later tests would go on logging at debug level.
    filter.unset();
    platform::log::init_from_env(kLogFilterEnv);
}

// Answers a request with the name of its method. The request is taken by value, so the coroutine's
// frame owns it and it stays valid if the caller's object goes first.
platform::async::Task<remote_api::handlers::DispatchResult> scripted_system_namespace(
    remote_api::RpcRequest request, std::shared_ptr<platform::shell::AppHandle>) {
    co_return nlohmann::json(request.method);
}

// Follows one run from the assembled setup to the emptied state. Nearly all checks sit inside
// run_shell, because the services exist only while the shell runs; what must hold after the stop
// is checked once run has returned.
TEST(Run, HandsTheAssembledSetupToTheShell) {
    TempDir dir;
    auto shell = FakeShell::create(dir.path());
    auto main = shell->add_window("main");
    // Starts the window minimized, so that bringing it to the front has a visible effect to check.
    main->minimized = true;
    // The app handle, the file lock manager and the background preferences are single objects of
    // the process. They are reset before the run so that earlier tests leave nothing in them, and
    // again at the end for the tests that follow.
    platform::shell::reset_global_app_handle_for_tests();
    utils::statics::reset_file_lock_manager_for_tests();
    utils::statics::reset_bg_prefs_for_tests();
    // The set-up hook runs the real critical phase, which reads the migration rules.
    std::filesystem::create_directories(dir.path() / "resources/migrations");
    std::ofstream(dir.path() / "resources/migrations/migration_rules.json") << R"({"migrations": []})";

    RunOptions options;
    // Only this one of the namespaces is filled in. The others stay empty, and the checks on the
    // dispatchers below rely on that.
    options.remote_dispatchers.system = &scripted_system_namespace;
    options.run_shell = [&](platform::shell::DesktopShellSetup setup) {
        EXPECT_EQ(setup.context.product_name, "Tovalo Preview");
        EXPECT_EQ(setup.context.version, "2.0.60");
        EXPECT_EQ(setup.context.identifier, "app.tovalo.preview");
        EXPECT_EQ(setup.context.asset_protocol_scope, std::vector<std::string>{"$APPCACHE/media-previews/**"});
        // The pages' HTTP fetch reaches the two regional product servers, over https only.
        EXPECT_EQ(setup.context.http_fetch_allow,
                  (std::vector<std::string>{"https://eu.api.tovalo.app", "https://us.api.tovalo.app"}));
        const auto& csp = setup.context.content_security_policy;
        EXPECT_NE(csp.find("object-src 'none'"), std::string::npos);
        // The semicolon belongs to the searched text: it ends the directive, so a further script
        // source after 'wasm-unsafe-eval' would make the check fail.
        EXPECT_NE(csp.find("script-src 'self' 'wasm-unsafe-eval';"), std::string::npos) << csp;
        EXPECT_EQ(csp.find("unsafe-inline' 'wasm"), std::string::npos) << csp;
        EXPECT_EQ(csp.find("googleapis.com https://*.gstatic"), std::string::npos) << csp;
        EXPECT_NE(csp.find("frame-src 'self' zel-document: http://*.localhost:* "), std::string::npos) << csp;
        EXPECT_TRUE(setup.handlers.on_close_requested);
        EXPECT_TRUE(setup.handlers.on_exit_requested);
        // A repeated termination signal no longer waits for the page.
        EXPECT_TRUE(setup.handlers.on_forced_exit_requested);
        // This function returns an int, and a failing ASSERT macro returns without a value, which
        // would not compile here. So the size is checked with EXPECT, and the if keeps windows[0]
        // from being read when the list is empty.
        EXPECT_EQ(setup.context.windows.size(), 1u);
        if (setup.context.windows.size() == 1) {
            const auto& w = setup.context.windows[0];
            EXPECT_EQ(w.label, "main");
            EXPECT_EQ(w.page, "index.html");
            EXPECT_EQ(w.title, "Tovalo Preview");
            EXPECT_FALSE(w.visible);
            EXPECT_TRUE(w.maximized);
            EXPECT_EQ(w.width, 1200);
            EXPECT_EQ(w.height, 800);
            EXPECT_EQ(w.min_width, 480);
            EXPECT_EQ(w.min_height, 400);
        }
        // Goes through the setup in the order a shell uses it: first the state, then the handlers,
        // then the set-up hook, and the second launch at the end, when the program is already
        // running.
        setup.register_state(*shell);
        shell->install_handlers(setup.handlers);
        EXPECT_TRUE(setup.setup_hook(shell));
        setup.on_second_instance(shell, {"tovalo", "--ignored"}, "/");
        // What the running program holds.
        [&] {
            // The checks have a lambda of their own that returns nothing, so ASSERT_TRUE may leave
            // it early. The outer function still returns its exit code then.
            EXPECT_TRUE(shell->try_state<runtime::AppState>());
            EXPECT_TRUE(shell->try_state<auth::TokenManager>());
            EXPECT_TRUE(shell->try_state<services::mobile::MobileAvailabilityPower>());
            auto slot = shell->try_state<api_clients::ServerProxyClientSlot>();
            ASSERT_TRUE(slot);
            // The slot is registered from the start but holds no client yet, so whoever reads it
            // must expect a null pointer.
            EXPECT_EQ(slot->get(), nullptr);
            // The outbox's drain services are the program's own, not the placeholder.
            EXPECT_TRUE(std::dynamic_pointer_cast<chat::outbox::service::drain::ProgramOutboxDrainServices>(
                shell->try_state<chat::outbox::service::drain::OutboxDrainServices>()));
            // So is the interrupter of a running turn before an outbox start.
            EXPECT_TRUE(std::dynamic_pointer_cast<chat::entrypoints::send::ProgramOutboxStartInterrupter>(
                shell->try_state<chat::entrypoints::send::OutboxStartInterrupter>()));
            // A queued message for a Codex session starts a real Codex turn.
            EXPECT_TRUE(std::dynamic_pointer_cast<agents::codex::turns::send::outbox_send::execution::CodexAppServerOutboxTurnStarter>(
                shell->try_state<agents::codex::turns::send::outbox_send::CodexOutboxTurnStarter>()));
            EXPECT_TRUE(std::dynamic_pointer_cast<chat::session_messages::stored::queue::StoredSessionMessageQueueFollower>(
                shell->try_state<chat::session_messages::stored::queue::SessionMessageQueueFollower>()));
            // The document folders are swept at start-up and listed for the explainers by their own storage.
            EXPECT_TRUE(std::dynamic_pointer_cast<services::agent_tools::html_document::DocumentFolderSweep>(
                shell->try_state<services::agent_tools::html_document::UnpublishedDocumentSweep>()));
            EXPECT_TRUE(std::dynamic_pointer_cast<services::agent_tools::html_document::DocumentFolderExplainers>(
                shell->try_state<services::agent_tools::html_document::SavedExplainers>()));
            // The device link client is the relay client, made by the registered factory.
            EXPECT_TRUE(std::dynamic_pointer_cast<services::device_link_client::RelayDeviceLinkClientFactory>(
                shell->try_state<services::device_link_client::DeviceLinkClientFactory>()));
            // The remote API's namespaces are the ones the program handed over, and no other.
            auto dispatchers = shell->try_state<remote_api::handlers::NamespaceDispatchers>();
            ASSERT_TRUE(dispatchers);
            EXPECT_TRUE(dispatchers->system);
            EXPECT_FALSE(dispatchers->session);
            EXPECT_FALSE(dispatchers->run);
            EXPECT_FALSE(dispatchers->files);
            // The Codex app-server registry is the program's one process-wide registry.
            EXPECT_EQ(shell->try_state<agents::codex::app_server::registry::CodexAppServerRegistry>(),
                      agents::codex::app_server::registry::client_lifecycle::process_codex_app_server_registry());
            // The agents' app tools and the automatic mobile alert are the program's.
            auto tools = services::agent_tools::set_app_tool_runtime(nullptr);
            EXPECT_TRUE(std::dynamic_pointer_cast<services::agent_tools::DesktopAppToolRuntime>(tools));
            // Works like the call above: the old notifier comes back and none stays installed.
            auto alerts = services::agent_tools::mobile_notifications::install_async_agent_message_notifier(nullptr);
            EXPECT_TRUE(std::dynamic_pointer_cast<services::agent_tools::mobile_notifications::DesktopAsyncAgentMessageNotifier>(
                alerts));
            EXPECT_NE(platform::log::capture_peek().find("INFO app::auth::token_manager: TokenManager initialized"), std::string::npos) << log;

            EXPECT_EQ(platform::shell::global_app_handle(), shell);
            // The set-up hook painted the window; the second launch brought it to the front.
            EXPECT_NE(platform::log::capture_peek().find("Another instance tried to launch. Focusing existing window."), std::string::npos);
            // The whole list is compared, so an extra call, a lost one or another order fails.
            EXPECT_EQ(main->calls, (std::vector<std::string>{"set_background_color", "show", "unminimize", "set_focus"}));
            EXPECT_TRUE(main->visible);
            EXPECT_FALSE(main->minimized);

            // The installed IPC handler is the dispatcher.
            auto answer = shell->call("main", "get_database_path_command");
            ASSERT_TRUE(answer);
            EXPECT_TRUE(answer->ok);
            // The answer is JSON text, so the path arrives as a quoted string with escapes and has
            // to be parsed before it is compared.
            EXPECT_EQ(nlohmann::json::parse(answer->json), (dir.path() / "data" / "appdata.db").string());
            auto unknown = shell->call("main", "no_such_command");
            // An unknown command still gets an answer, one marked as failed, so the page is not
            // left waiting for it.
            ASSERT_TRUE(unknown);
            EXPECT_FALSE(unknown->ok);
        }();
        // Any value other than 0 would do; run must pass it on unchanged, and a plain success
        // could not be mistaken for it.
        return 3;
    };
    // Begins before the run, so that the checks inside can peek at messages of the set-up hook.
    // Peeking leaves the capture going; it is taken and discarded after the run.
    platform::log::capture_start();
    EXPECT_EQ(run_in_tests_process(options), 3);
    (void)platform::log::capture_take();
    // Once the shell has stopped, the handle and the services in its state let
    // go of each other.
    EXPECT_EQ(platform::shell::global_app_handle(), shell);
    // The test and the global handle both still hold the shell, so it is alive here. The lookups
    // come back empty because its state was cleared, not because the shell is gone.
    EXPECT_FALSE(shell->try_state<runtime::AppState>());
    EXPECT_FALSE(shell->try_state<services::history::HistoryStateSequencer>());
    EXPECT_FALSE(shell->try_state<remote_api::handlers::NamespaceDispatchers>());

    platform::shell::reset_global_app_handle_for_tests();
    utils::statics::reset_file_lock_manager_for_tests();
    utils::statics::reset_bg_prefs_for_tests();
}

// The tests for start-up errors that end the process. EXPECT_EXIT runs the statement in a child
// and compares its exit code and its error output with what is expected.
class FatalStartup : public ::testing::Test {
protected:
    // In this style the child starts the test program anew instead of continuing from a bare fork.
    // The code under test starts threads, and a fork copies only the calling one, so locks held by
    // others could stay locked for good.
    void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

// A context can fail in two ways, by a returned error and by an exception. Both must end with 101
// and put their own message on the error output.
TEST_F(FatalStartup, AFailedContextEndsWith101) {
    EXPECT_EXIT(build_context_on_thread([]() -> Result<platform::shell::ShellContext> {
                    return Err(AppError::config_error("no assets"));
                }),
                ::testing::ExitedWithCode(101),
                "the generated shell context failed during its creation: Configuration error: no assets");

    RunOptions options;
    // The exception is thrown on the context's thread, where leaving the thread function uncaught
    // would call std::terminate. Exit code 101 shows that it is caught and reported.
    options.build_context = []() -> Result<platform::shell::ShellContext> {
        throw std::runtime_error("embedded assets are corrupt");
    };
    options.run_shell = [](platform::shell::DesktopShellSetup) { return 0; };
    // Calls run directly, without the wrapper that keeps the runtime: this happens in a child
    // process that ends anyway.
    EXPECT_EXIT(run(options), ::testing::ExitedWithCode(101), "embedded assets are corrupt");
}

TEST_F(FatalStartup, TheContextIsBuiltOnItsOwnThreadWithAnEightMebibyteStack) {
    // Both variables are written on the other thread and read here. That works without a lock
    // because the function returns the finished context, so the callable is done by then.
    std::size_t stack = 0;
    std::thread::id builder;
    auto context = build_context_on_thread([&]() -> Result<platform::shell::ShellContext> {
        pthread_attr_t attr;
        // Reads the attributes of the running thread, so the test sees the stack it really got and
        // not just the size that was asked for. The call is an extension to POSIX, and the
        // attributes it fills must be destroyed again.
        pthread_getattr_np(pthread_self(), &attr);
        pthread_attr_getstacksize(&attr, &stack);
        pthread_attr_destroy(&attr);
        builder = std::this_thread::get_id();
        return build_generated_context();
    });
    EXPECT_EQ(stack, kContextThreadStackBytes);
    EXPECT_NE(builder, std::this_thread::get_id());
    EXPECT_EQ(context.windows.size(), 1u);
}

TEST_F(FatalStartup, RegisteringOneSharedTypeTwiceIsFatal) {
    // The death test's child runs this test again from its start and ends in
    // _exit: a folder of its own would be left behind, so it takes the one
    // the test made, named in its environment.
    constexpr const char* kFolder = "TOVALO_TEST_FATAL_STARTUP_FOLDER";
    std::optional<TempDir> made;
    // In the parent the variable is unset, so a folder is made and later removed by its owner. The
    // child finds the variable, makes none and uses the parent's path.
    if (!std::getenv(kFolder)) made.emplace();
    const std::filesystem::path root = made ? made->path() : std::filesystem::path(std::getenv(kFolder));
    EnvVar folder(kFolder);
    // Must come before the first EXPECT_EXIT, because the child inherits the environment as it is
    // at that moment.
    folder.set(root.string());
    // The first registration succeeds and the second is refused at AppState, which the message
    // names.
    EXPECT_EXIT(
        {
            auto shell = FakeShell::create(root);
            register_shared_state(*shell);
            register_shared_state(*shell);
        },
        ::testing::ExitedWithCode(101), "state for type 'AppState' is already being managed");
    // Here a single type is taken beforehand and registration happens once. The message now names
    // ServerProxyClientSlot, so the check covers more than AppState, and a type added by other
    // code counts too.
    EXPECT_EXIT(
        {
            auto shell = FakeShell::create(root);
            shell->manage(std::make_shared<api_clients::ServerProxyClientSlot>());
            register_shared_state(*shell);
        },
        ::testing::ExitedWithCode(101), "state for type 'ServerProxyClientSlot' is already being managed");
}

} // namespace
} // namespace tovalo::app
