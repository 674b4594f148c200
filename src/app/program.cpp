/*
 * Starts, runs and ends the desktop program. program_main turns away webview helper processes,
 * arranges for the login shell's PATH and hands over to run, which sets up logging and tracing,
 * builds the shell context on a thread of its own and fills a DesktopShellSetup with callbacks. By
 * default the shell's shared state comes from register_shared_state, and its IPC handler wraps the
 * dispatcher that build_dispatcher makes from the registered commands. Once the shell returns, run
 * ends the runtime first and clears the handle's state second. A startup step that fails for good
 * ends in fatal_exit.
 */
#include "app/program.hpp"

#include "agents/codex/app_server/registry/client_lifecycle.hpp"
#include "agents/codex/command_output/staged.hpp"
#include "agents/codex/commands/registration.hpp"
#include "agents/codex/turns/send/outbox_send/execution.hpp"
#include "agents/codex/turns/watched_threads/registry.hpp"
#include "agents/codex/turns/watched_threads/window_claims.hpp"
#include "agents/dispatch/commands.hpp"
#include "agents/reply_style/commands.hpp"
#include "api_clients/server_proxy_slot.hpp"
#include "app/environment.hpp"
#include "app_setup/device_link/connection.hpp"
#include "app_setup/server_url/production_origins.hpp"
#include "auth/token_manager.hpp"
#include "chat/approvals/commands.hpp"
#include "chat/context_usage/commands.hpp"
#include "chat/entrypoints/ipc_commands/live_timeline.hpp"
#include "chat/entrypoints/ipc_commands/run_commands.hpp"
#include "chat/entrypoints/ipc_commands/timeline_commands.hpp"
#include "chat/entrypoints/send/outbox_start_interrupt.hpp"
#include "chat/outbox/commands.hpp"
#include "chat/outbox/service/drain/program_services.hpp"
#include "chat/runs/stream_events/stream_events.hpp"
#include "chat/session_messages/stored/queue.hpp"
#include "commands/application/main_window.hpp"
#include "commands/application/register.hpp"
#include "commands/auth/register.hpp"
#include "commands/maintenance/register.hpp"
#include "commands/filesystem/commands.hpp"
#include "commands/filesystem/html_preview/commands.hpp"
#include "commands/filesystem/html_preview/protocol.hpp"
#include "commands/media/audio/native_recording/commands.hpp"
#include "commands/media/ffmpeg/commands.hpp"
#include "commands/media/images/commands.hpp"
#include "commands/media/video_analysis/persistence/commands.hpp"
#include "commands/media/video_utils/commands.hpp"
#include "commands/media/register.hpp"
#include "commands/media/voice_transcription/commands.hpp"
#include "commands/project/sessions/commands.hpp"
#include "commands/project/skills/commands.hpp"
#include "commands/settings/register.hpp"
#include "commands/web_page/commands.hpp"
#include "ipc/command_bodies.hpp"
#include "platform/async/runtime.hpp"
#include "platform/keyring/kernel_keyring.hpp"
#include "platform/log/log.hpp"
#include "platform/shell/app_handle.hpp"
#include "remote_api/desktop_command_handler/desktop_command_handler.hpp"
#include "runtime/app_state.hpp"
#include "runtime/tracing.hpp"
#include "services/activity_signal/commands.hpp"
#include "services/agent_tools/html_document/document_folder_explainers.hpp"
#include "services/agent_tools/html_document/sweep.hpp"
#include "services/agent_tools/html_document/worker/explainer_document_creator.hpp"
#include "services/agent_tools/runtime/app_tool_runtime.hpp"
#include "services/device_link_client/relay_client.hpp"
#include "services/explainers/commands.hpp"
#include "services/external/skill_repositories/commands.hpp"
#include "services/mobile/availability_power.hpp"
#include "setup_handlers/setup_app.hpp"
#include "setup_handlers/shutdown.hpp"
#include "usage_history/commands.hpp"

#include <nlohmann/json.hpp>

#include <cstdio>
#include <cstring>
#include <exception>
#include <filesystem>
#include <pthread.h>
#include <unistd.h>

namespace tovalo::app {

namespace {
constexpr std::string_view kLogTarget = "app";
}

// Ends the process at once and does not return, so callers need no path after it. The streams are
// flushed by hand because _exit leaves buffered output unwritten.
void fatal_exit(std::string_view message) {
    // A string_view need not end in a null character, so the length is passed along as the
    // precision.
    std::fprintf(stderr, "%.*s\n", static_cast<int>(message.size()), message.data());
    std::fflush(stderr);
    std::fflush(stdout);
    // _exit: other threads may still run; static destructors must not race them.
    ::_exit(kFatalExitStatus);
}

// Two objects under one type would leave it open which one a lookup means, so a second
// registration is treated as a programming error and not as a recoverable one.
void fatal_already_managed(std::string_view type_name) {
    fatal_exit(fmt::format("state for type '{}' is already being managed", type_name));
}

// Has no failing path of its own; it returns a Result because build_context_on_thread takes
// builders that may fail, such as one supplied through RunOptions.
Result<platform::shell::ShellContext> build_generated_context() {
    platform::shell::ShellContext context;
    // One window with the default settings.
    context.windows.push_back(platform::shell::WindowConfig{});
    // The adjacent literals join into one string, so each directive but the last has to end with a
    // semicolon and a space. A fetch directive that is not listed falls back to default-src.
    // Inline code is allowed for styles but not for scripts, so a page that relies on an inline
    // script will not run it.
    context.content_security_policy =
        "default-src 'self' blob:; "
        "object-src 'none'; "
        "base-uri 'none'; "
        "connect-src 'self' ipc: http://ipc.localhost https:; "
        "style-src 'self' 'unsafe-inline' https://fonts.googleapis.com; "
        // The pages are embedded: no downloaded or inline script.
        "script-src 'self' 'wasm-unsafe-eval'; "
        // The document preview servers listen on loopback ports of their own.
        "frame-src 'self' zel-document: http://*.localhost:* asset: http://asset.localhost; "
        "font-src 'self' data: https://fonts.gstatic.com; "
        "img-src 'self' blob: data: asset: http://asset.localhost; "
        "media-src 'self' blob: asset: http://asset.localhost; "
        "worker-src 'self' blob:; "
        "child-src 'self' blob: asset: http://asset.localhost";
    // The asset protocol's scope has this single entry, so media meant for the pages through that
    // protocol has to be placed below this folder.
    context.asset_protocol_scope = {"$APPCACHE/media-previews/**"};
    // The pages' HTTP fetch reaches the two regional product servers only.
    context.http_fetch_allow.assign(app_setup::server_url::kProductionOrigins.begin(),
                                    app_setup::server_url::kProductionOrigins.end());
    return context;
}

namespace {

// What the context thread and its creator share. It lives on the creator's stack, which works only
// because the creator joins the thread before it reads the results or returns. After the join
// either context is set or failure says why not.
struct ContextJob {
    std::function<Result<platform::shell::ShellContext>()> build;
    // Stays empty on failure, and that emptiness is what the creator tests.
    std::optional<platform::shell::ShellContext> context;
    std::string failure;
};

// The thread's entry, with the signature that pthread_create demands. Results go back through the
// job, so the returned pointer is unused.
void* context_thread_main(void* arg) {
    auto* job = static_cast<ContextJob*>(arg);
    // No exception may leave a thread's entry function, as that would terminate the program
    // without the message that fatal_exit prints. Errors and exceptions are therefore both turned
    // into text in failure.
    try {
        auto built = job->build();
        if (built) {
            job->context = std::move(*built);
        } else {
            job->failure = built.error().to_string();
        }
    } catch (const std::exception& e) {
        job->failure = e.what();
    } catch (...) {
        job->failure = "unknown error";
    }
    return nullptr;
}

} // namespace

// Runs the builder on a thread with a chosen stack size, for which std::thread has no setting,
// hence pthreads. The caller waits for the thread, so this is about stack space and not about
// doing work in parallel. It returns a finished context or ends the program.
platform::shell::ShellContext build_context_on_thread(std::function<Result<platform::shell::ShellContext>()> build) {
    ContextJob job{std::move(build), std::nullopt, {}};
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setstacksize(&attr, kContextThreadStackBytes);
    pthread_t thread;
    const int rc = pthread_create(&thread, &attr, &context_thread_main, &job);
    pthread_attr_destroy(&attr);
    // pthread_create returns its error number instead of setting errno, so rc goes to strerror.
    // Going on is impossible, because the thread handle is not valid after a failure and must not
    // be joined.
    if (rc != 0) fatal_exit(fmt::format("unable to create thread with 8MiB stack: {}", std::strerror(rc)));
    // Linux limits a thread name to 15 characters; this one has 14, and a longer one would be
    // refused.
    pthread_setname_np(thread, "tovalo-context");
    // The join also makes the thread's writes to the job visible here, so the job needs no lock.
    pthread_join(thread, nullptr);
    if (!job.context) {
        fatal_exit(fmt::format("the generated shell context failed during its creation: {}", job.failure));
    }
    return std::move(*job.context);
}

// Puts the program's services into the handle, where other code finds them by type. The template
// argument is the type they are looked up by, often an interface, while the object passed in is
// the implementation: get_server_proxy_client, for instance, asks for ServerProxyClientSlot.
// Changing a template argument therefore breaks the lookups that use the old type, although the
// code here still compiles.
void register_shared_state(platform::shell::AppHandle& handle,
                           remote_api::handlers::NamespaceDispatchers remote_dispatchers) {
    auto app_state = runtime::AppState::create_default();
    // Without the application state nothing else is registered; the program ends with the error's
    // text.
    if (!app_state) fatal_exit(app_state.error().to_string());
    manage_once<runtime::AppState>(handle, std::move(*app_state), "AppState");
    // The kernel keyring holds the app token and the user's API keys.
    auto secrets = std::make_shared<platform::keyring::KernelKeyring>();
    // The store registered here and the TokenManager below are given the same keyring object.
    manage_once<platform::keyring::SecretStore>(handle, secrets, "SecretStore");
    manage_once<auth::TokenManager>(handle, auth::TokenManager::create(secrets), "TokenManager");
    manage_once<services::mobile::MobileAvailabilityPower>(
        handle, std::make_shared<services::mobile::MobileAvailabilityPower>(), "MobileAvailabilityPower");
    // The slot is registered empty, before any client exists. get_server_proxy_client tells the
    // two cases apart: no slot is an internal error, an empty slot asks the user to select a
    // region and log in.
    manage_once<api_clients::ServerProxyClientSlot>(handle, std::make_shared<api_clients::ServerProxyClientSlot>(),
                                                    "ServerProxyClientSlot");
    manage_once<services::device_link_client::DeviceLinkClientFactory>(
        handle,
        std::make_shared<services::device_link_client::RelayDeviceLinkClientFactory>(
            &remote_api::desktop_command_handler::dispatch_remote_command),
        "DeviceLinkClientFactory");
    manage_once<chat::outbox::service::drain::OutboxDrainServices>(
        handle, std::make_shared<chat::outbox::service::drain::ProgramOutboxDrainServices>(), "OutboxDrainServices");
    manage_once<chat::entrypoints::send::OutboxStartInterrupter>(
        handle, std::make_shared<chat::entrypoints::send::ProgramOutboxStartInterrupter>(), "OutboxStartInterrupter");
    manage_once<chat::session_messages::stored::queue::SessionMessageQueueFollower>(
        handle, std::make_shared<chat::session_messages::stored::queue::StoredSessionMessageQueueFollower>(),
        "SessionMessageQueueFollower");
    manage_once<agents::codex::app_server::registry::CodexAppServerRegistry>(
        handle, agents::codex::app_server::registry::client_lifecycle::process_codex_app_server_registry(),
        "CodexAppServerRegistry");
    manage_once<agents::codex::command_output::staged::CommandOutputStageCleanup>(
        handle, std::make_shared<agents::codex::command_output::staged::SystemCommandOutputStageCleanup>(),
        "CommandOutputStageCleanup");
    manage_once<services::agent_tools::html_document::UnpublishedDocumentSweep>(
        handle, std::make_shared<services::agent_tools::html_document::DocumentFolderSweep>(),
        "UnpublishedDocumentSweep");
    // The registry gets a weak pointer because the handle will own the registry; a strong one
    // would form a cycle that keeps both alive. weak_from_this gives a usable pointer only if the
    // handle is already owned by a shared_ptr, so this function must not be called on a handle on
    // the stack.
    manage_once<agents::codex::turns::watched_threads::WatchedThreads>(
        handle,
        std::make_shared<agents::codex::turns::watched_threads::WatchedThreadRegistry>(handle.weak_from_this()),
        "WatchedThreads");
    manage_once<agents::codex::turns::watched_threads::window_claims::WindowWatchClaims>(
        handle, std::make_shared<agents::codex::turns::watched_threads::window_claims::ProgramWindowWatchClaims>(),
        "WindowWatchClaims");
    manage_once<agents::codex::turns::send::outbox_send::CodexOutboxTurnStarter>(
        handle, std::make_shared<agents::codex::turns::send::outbox_send::execution::CodexAppServerOutboxTurnStarter>(),
        "CodexOutboxTurnStarter");
    // The explainers list the saved explainer documents and have the document
    // worker write them.
    manage_once<services::agent_tools::html_document::SavedExplainers>(
        handle, std::make_shared<services::agent_tools::html_document::DocumentFolderExplainers>(), "SavedExplainers");
    manage_once<services::agent_tools::html_document::ExplainerDocumentCreator>(
        handle,
        std::make_shared<services::agent_tools::html_document::worker::DocumentWorkerExplainerCreator>(
            services::agent_tools::html_document::worker::private_worker_runner()),
        "ExplainerDocumentCreator");
    // The outbox, the goal run and both agents' run code reach the session
    // commands' chat-settings services through the shared state.
    if (!commands::project::sessions::register_session_services(handle)) {
        // A false answer is taken as a second registration and ends the program, so that it never
        // runs on without these services.
        fatal_already_managed("session chat settings services");
    }
    // Moves out of this function's own copy of the dispatchers; the caller's object is untouched.
    manage_once<remote_api::handlers::NamespaceDispatchers>(
        handle, std::make_shared<remote_api::handlers::NamespaceDispatchers>(std::move(remote_dispatchers)),
        "NamespaceDispatchers");
    // The agents' app tools and the automatic mobile alert are process-wide.
    services::agent_tools::install_desktop_app_tools(&app_setup::device_link::initialize_connection);
}

// Collects the commands of the different areas in one registry. A new area has to be added here,
// and before build_dispatcher moves the registry away, or the pages can't call its commands.
void register_commands(ipc::CommandRegistry& registry) {
    ipc::register_command_bodies(registry);
    commands::application::register_application_commands(registry);
    commands::auth::register_auth_commands(registry);
    commands::maintenance::register_maintenance_commands(registry);
    usage_history::register_usage_history_commands(registry);
    agents::codex::commands::register_codex_commands(registry);
    chat::context_usage::register_context_usage_commands(registry);
    chat::approvals::register_approval_commands(registry);
    chat::outbox::register_outbox_commands(registry);
    chat::entrypoints::ipc_commands::register_live_timeline_commands(registry);
    chat::entrypoints::ipc_commands::register_chat_run_commands(registry);
    chat::entrypoints::ipc_commands::register_chat_timeline_commands(registry);
    services::activity_signal::register_activity_signal_commands(registry);
    commands::filesystem::register_filesystem_commands(registry);
    commands::filesystem::html_preview::register_html_preview_commands(registry);
    commands::project::sessions::register_session_commands(registry);
    commands::project::skills::register_project_skill_commands(registry);
    commands::web_page::register_web_page_commands(registry);
    commands::media::audio::native_recording::register_native_recording_commands(registry);
    commands::media::voice_transcription::register_voice_transcription_commands(registry);
    commands::media::images::register_pasted_image_commands(registry);
    commands::media::video_analysis::persistence::register_video_analysis_entry_commands(registry);
    commands::media::ffmpeg::register_remux_commands(registry);
    commands::media::video_utils::register_video_utils_commands(registry);
    commands::media::register_media_commands(registry);
    services::external::skill_repositories::register_external_skill_repository_commands(registry);
    commands::settings::register_settings_commands(registry);
    agents::reply_style::register_reply_style_commands(registry);
    agents::dispatch::register_agent_dispatch_commands(registry);
    services::explainers::register_explainer_commands(registry);
}

// Passed to the dispatcher as a function and not as a value, so each call takes a new snapshot
// instead of repeating the one from startup.
static Result<nlohmann::ordered_json> live_delivery_snapshot_json() {
    return chat::runs::stream_events::to_ordered_json(chat::runs::stream_events::live_delivery_observability_snapshot());
}

// The registry is filled first and then moved into a dispatcher held as const, so the set of
// commands is fixed from here on and nothing can be added through the returned pointer.
std::shared_ptr<const ipc::Dispatcher> build_dispatcher() {
    ipc::CommandRegistry registry;
    register_commands(registry);
    return std::make_shared<const ipc::Dispatcher>(std::move(registry), live_delivery_snapshot_json);
}

// Runs in the instance that is already open. Failing to focus the window is only logged, since the
// running program is not affected by it.
void on_second_instance(const std::shared_ptr<platform::shell::Shell>& shell) {
    LOG_INFO(kLogTarget, "Another instance tried to launch. Focusing existing window.");
    if (auto focused = commands::application::focus_main_window(*shell); !focused) {
        LOG_WARN(kLogTarget, "Could not focus the main window: {}", focused.error().to_string());
    }
}

// Runs the program from logging to exit and returns the shell's status. The callbacks in options
// replace single steps, and an empty one selects the built-in step, except that without run_shell
// no shell is started and the status is 0. Options are taken by value because their callbacks are
// moved out.
int run(RunOptions options) {
#ifndef NDEBUG
    // Development builds only: the file's variables choose programs, folders
    // and the browser bridge's allowed origins.
    {
        std::error_code ec;
        auto cwd = std::filesystem::current_path(ec);
        // The result is ignored, as having no .env file is normal. This comes before the log
        // setup, so the file can also supply the variable that the log filter is read from.
        if (!ec) load_dotenv(cwd);
    }
#endif
    platform::log::init_from_env(kLogFilterEnv);
    // Must stay a named local: the guard lives until run returns, which covers the shutdown steps
    // at the end. An unnamed temporary would be destroyed at the end of this statement.
    runtime::TracingGuard tracing = runtime::initialize_tracing();

    // A builder from the options runs on the same thread and under the same failure rules as the
    // built-in one.
    auto build = options.build_context ? std::move(options.build_context) : &build_generated_context;
    platform::shell::ShellContext context = build_context_on_thread(std::move(build));

    platform::shell::DesktopShellSetup setup;
    setup.context = std::move(context);
    // A supplied register_state replaces the whole default registration, and remote_dispatchers is
    // then not used. Otherwise the lambda owns the dispatchers, and because its captures are
    // const, it passes a copy to register_shared_state.
    setup.register_state = options.register_state
                               ? std::move(options.register_state)
                               : std::function<void(platform::shell::Shell&)>(
                                     [remote_dispatchers = std::move(options.remote_dispatchers)](
                                         platform::shell::Shell& shell) { register_shared_state(shell, remote_dispatchers); });
    setup.setup_hook = &setup_handlers::setup_app;
    setup.handlers.on_ipc_call = ipc::Dispatcher::handler(build_dispatcher());
    setup.handlers.on_close_requested = &setup_handlers::shutdown::handle_close_requested;
    setup.handlers.on_exit_requested = &setup_handlers::shutdown::handle_exit_requested;
    setup.handlers.on_forced_exit_requested = &setup_handlers::shutdown::handle_forced_exit_requested;
    // Adds to the setup in place, so it has to run before the setup is moved into run_shell, like
    // the assignments around it.
    commands::filesystem::html_preview::protocol::register_scheme(setup);
    // The second instance's other arguments are dropped; only the shell is needed to bring the
    // window forward.
    setup.on_second_instance = [](const std::shared_ptr<platform::shell::Shell>& shell, std::vector<std::string>,
                                  std::string) { on_second_instance(shell); };

    int status = options.run_shell ? options.run_shell(std::move(setup)) : 0;
    // The exit, in one order. The shell has stopped: its shutdown started no
    // new work once the program was leaving, stopped the services and waited
    // for the sends under way. Next the runtime ends: its workers and its
    // blocking pool are joined, and nothing queued or asleep on it runs again.
    // Only then are the services and the handle they hold destroyed (each
    // joins the threads of its own, as the database pool does), then the
    // trace export (`tracing`, its spans exported and its thread joined), and
    // last, once main returns, the process-wide state: no thread that could
    // reach it runs any more.
    if (options.end_runtime) {
        // A supplied end_runtime takes the place of the global shutdown and so has to meet the
        // same condition: no task may still be running on the runtime when it returns, because the
        // state is cleared next.
        options.end_runtime();
    } else {
        platform::async::Runtime::global().shutdown();
    }
    // Skipped when there is no global handle. The tracing guard is still alive at this point, so
    // services can write spans while they are being destroyed.
    if (auto handle = platform::shell::global_app_handle()) handle->clear_state();
    return status;
}

// The helper test comes first, so a helper process neither asks for the login shell's PATH nor
// opens logs or a window. The PATH is arranged before run, so that it is in place for the child
// processes that the application starts.
int program_main(std::span<const char* const> args, RunOptions options) {
    // The webview engine's helper processes run nothing of the application:
    // WebKitGTK starts its own helpers, so there is no entry to hand over to.
    if (is_webview_helper_process(args)) return 0;
    adopt_login_shell_path();
    return run(std::move(options));
}

} // namespace tovalo::app
