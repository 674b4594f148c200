/*
 * Decides whether the bridge may run, starts and stops it, and passes browser commands and status
 * questions to it. Permission combines environment variables, the app's identity and a stored
 * setting. A start builds the bridge, then its server, and fills the process-wide slot last; a
 * stop empties the slot first and then takes both down. Both hold the slot's lock from beginning
 * to end, so they never overlap. Commands and status questions fetch their own reference to the
 * bridge from the slot.
 */
#include "services/browser/lifecycle/lifecycle.hpp"

#include "db_utils/connection_manager.hpp"
#include "db_utils/settings_repository.hpp"
#include "platform/async/runtime.hpp"
#include "platform/async/sync.hpp"
#include "platform/log/log.hpp"
#include "platform/shell/app_handle.hpp"
#include "runtime/program_leaving.hpp"
#include "services/browser/bridge/native_host.hpp"
#include "services/browser/bridge/paths.hpp"
#include "services/browser/command_queue/bridge.hpp"
#include "services/browser/diagnostics/diagnostics.hpp"
#include "services/browser/socket_server/socket_server.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <nlohmann/json.hpp>

#include <cstdlib>
#include <mutex>

namespace tovalo::services::browser::lifecycle {

namespace async = platform::async;
using command_queue::BrowserBridge;
using nlohmann::json;

namespace {

constexpr std::string_view kLogTarget = "app::services::browser::lifecycle";

// Guards g_timings. It is a plain mutex, so it is held just for a copy and never across a
// co_await.
std::mutex g_timings_lock;
BridgeTimings g_timings;

// Only the exact text "1" counts: unset, empty, "true" and "01" are all false. The name is copied
// into a string because getenv needs a terminating zero, which a string_view does not promise.
bool variable_is_one(std::string_view name) {
    const char* value = std::getenv(std::string(name).c_str());
    return value && std::string_view(value) == "1";
}

// A plain function, not a coroutine body: see the spawn_blocking pitfall in docs/architecture.md.
async::Task<Result<std::optional<bool>>> read_switch_on_pool(std::shared_ptr<db_utils::SettingsRepository> settings) {
    // The lambda owns a reference, which keeps the repository alive while the pool runs it. The
    // result has two layers: an error when the read fails, and an empty optional when it gives no
    // value.
    return async::spawn_blocking([settings = std::move(settings)] { return settings->get_bool_setting(kBridgeEnabledKey); });
}

// `text` in single quotes for a POSIX shell.
std::string shell_quoted(const std::string& text) {
    std::string quoted = "'";
    for (const char c : text) {
        // A single quote cannot be escaped inside single quotes, so the quoting is closed, an
        // escaped quote added and the quoting opened again: it's becomes 'it'\''s'.
        if (c == '\'') quoted += "'\\''";
        else quoted.push_back(c);
    }
    quoted.push_back('\'');
    return quoted;
}

AppError external(std::string_view text) { return AppError::external_service_error(std::string(text)); }

} // namespace

// Takes effect at the next start; a bridge already running keeps the timings it was started with.
void set_bridge_timings(const BridgeTimings& timings) {
    std::lock_guard lock(g_timings_lock);
    g_timings = timings;
}

BridgeTimings bridge_timings() {
    std::lock_guard lock(g_timings_lock);
    return g_timings;
}

// Either the running app has the owning identifier, or the owner variable vouches for the process.
// The variable works without an app handle too.
bool owned_by_this_app() {
    if (platform::shell::global_app_handle() && platform::shell::kAppIdentifier == kOwningAppIdentifier) return true;
    return variable_is_one(kOwnerVariable);
}

// The disable variable is looked at first and wins over everything else. A missing app, ownership
// or settings repository means "off", not an error; only a failed read of the setting is an error.
async::Task<Result<bool>> browser_bridge_enabled() {
    if (variable_is_one(kDisableVariable)) co_return false;
    auto app = platform::shell::global_app_handle();
    if (!app) co_return false;
    if (!owned_by_this_app()) co_return false;
    auto settings = app->try_state<db_utils::SettingsRepository>();
    if (!settings) co_return false;
    auto stored = co_await read_switch_on_pool(std::move(settings));
    if (!stored) co_return Err(std::move(stored).error());
    // A setting that was never stored counts as off.
    co_return *stored && **stored;
}

// Names only the steps still needed, in the order to carry them out: first the stored setting,
// then the environment for the next start.
async::Task<std::string> browser_bridge_switch_on_advice() {
    std::vector<std::string> steps;
    auto app = platform::shell::global_app_handle();
    auto settings = app ? app->try_state<db_utils::SettingsRepository>() : nullptr;
    bool switched_on = false;
    if (settings) {
        auto stored = co_await read_switch_on_pool(settings);
        // A failed read counts as not switched on, so the advice then includes the database step.
        switched_on = stored && *stored && **stored;
    }
    if (!switched_on) {
        // With an app the real path is known and quoted literally. Without one the text uses
        // double quotes, so that the user's shell expands XDG_DATA_HOME or its fallback; the
        // doubled braces are fmt's escape for single ones.
        const std::string database =
            app ? shell_quoted((app->directories().local_data / db_utils::kDatabaseFileName).string())
                : fmt::format("\"${{XDG_DATA_HOME:-$HOME/.local/share}}/{}/{}\"", platform::shell::kAppIdentifier,
                              db_utils::kDatabaseFileName);
        steps.push_back(fmt::format("with Tovalo stopped, run: sqlite3 {} \"{}\"", database, kSwitchOnStatement));
    }
    const bool owner = owned_by_this_app();
    const bool disabled = variable_is_one(kDisableVariable);
    // Both conditions share one step, because both concern the same start: "start Tovalo with A=1
    // set and B not set to 1".
    if (!owner || disabled) {
        std::vector<std::string> start;
        if (!owner) start.push_back(fmt::format("{}=1 set", kOwnerVariable));
        if (disabled) start.push_back(fmt::format("{} not set to 1", kDisableVariable));
        steps.push_back(fmt::format("start Tovalo with {}", fmt::join(start, " and ")));
    }
    // Empty text when nothing is left to do.
    co_return fmt::format("{}", fmt::join(steps, "; then "));
}

// Can be called again at any time: the lock makes a second caller wait, and it then gets the
// bridge the first one started.
async::Task<Result<std::shared_ptr<BrowserBridge>>> start_browser_bridge() {
    auto& runtime = command_queue::browser_bridge_runtime();
    auto guard = co_await runtime.lock.lock();
    // Whoever asks (a settings change, the deferred start-up, a retry): a
    // bridge started now would outlive the exit and leave its socket behind.
    // Looked at under the slot's lock, which the exit's stop takes after the
    // leaving is recorded: a start either runs before that stop, and is
    // stopped by it, or sees the record.
    if (tovalo::runtime::program_leaving())
        co_return Err(AppError::application_error(std::string(kStoppedForExitText)));
    if (runtime.running) co_return runtime.running->bridge;
    const BridgeTimings timings = bridge_timings();
    // The null clock selects the system clock for wall-clock times.
    auto bridge = BrowserBridge::create(nullptr, timings.long_poll_wait);
    auto server = co_await socket_server::start_browser_bridge_server(
        bridge, socket_server::ServerTimings{timings.identity_check, timings.request_wait});
    // The slot is still empty here, so a failed start leaves nothing registered and a later call
    // tries again.
    if (!server) co_return Err(std::move(server).error());
    // A failed installation is only logged and does not stop the start: the server is already up,
    // and a host installed earlier may still reach it.
    if (auto installed = bridge::install_browser_native_messaging_host(); !installed)
        LOG_WARN(kLogTarget, "Failed to install Chrome native messaging host: {}", installed.error().to_string());
    // Filled last, so whoever finds a bridge in the slot finds one whose server has started.
    runtime.running = command_queue::RunningBrowserBridge{std::move(*server), bridge};
    co_return bridge;
}

namespace {

// With the slot's lock held.
async::Task<Result<void>> stop_running_bridge(command_queue::BrowserBridgeRuntime& runtime) {
    // Stopping when nothing runs is a success, so callers need not check first.
    if (!runtime.running) co_return Result<void>{};
    // The local copy keeps the server and the bridge alive through the waits below.
    auto running = std::move(*runtime.running);
    // Needed after the move: a moved-from optional still holds a value, and the next start would
    // return its null bridge. Since it comes before the stop, the slot is empty even when stopping
    // the server fails.
    runtime.running.reset();
    // Polls woken by the shutdown must not answer: their connections close without a reply.
    running.server->refuse_replies();
    // Comes before the server's stop, so that waiting callers and polls are released while the
    // server still exists.
    co_await running.bridge->shutdown();
    auto stopped = co_await running.server->stop();
    co_return stopped;
}

} // namespace

async::Task<Result<void>> stop_browser_bridge() {
    auto& runtime = command_queue::browser_bridge_runtime();
    auto guard = co_await runtime.lock.lock();
    auto stopped = co_await stop_running_bridge(runtime);
    co_return stopped;
}

// `enabled` is the caller's word; the stored setting is not read here. The disable variable and
// ownership still apply, and if one of the three conditions fails, a running bridge is stopped.
async::Task<Result<void>> sync_browser_bridge_runtime(std::shared_ptr<platform::shell::AppHandle>, bool enabled) {
    if (!variable_is_one(kDisableVariable) && enabled && owned_by_this_app()) {
        auto started = co_await start_browser_bridge();
        if (!started) co_return Err(std::move(started).error());
        // The returned reference can be dropped, because the slot holds its own.
        co_return Result<void>{};
    }
    auto stopped = co_await stop_browser_bridge();
    co_return stopped;
}

// The two flags are independent: a bridge may still run just after the setting was switched off.
// If the setting cannot be read, the whole status becomes that error.
async::Task<Result<json>> status_with_runtime_flags(json status, bool running) {
    auto enabled = co_await browser_bridge_enabled();
    if (!enabled) co_return Err(std::move(enabled).error());
    if (status.is_object()) {
        status["enabled"] = *enabled;
        status["running"] = running;
    }
    co_return status;
}

async::Task<Result<json>> call_user_browser_with_timeout(std::string action, json arguments,
                                                         std::chrono::milliseconds wait) {
    // Asked on every call, so a switch turned off refuses commands even while the bridge is still
    // running.
    auto enabled = co_await browser_bridge_enabled();
    if (!enabled) co_return Err(std::move(enabled).error());
    if (!*enabled) co_return Err(external(kDisabledText));
    // This reference keeps the bridge object alive if a stop empties the slot during the wait
    // below; the stop's shutdown then fails the waiting command.
    auto bridge = co_await command_queue::current_browser_bridge();
    if (!bridge) co_return Err(external(kNotRunningText));
    auto answer = co_await bridge->submit_command(std::move(action), std::move(arguments), wait);
    co_return answer;
}

async::Task<Result<json>> browser_bridge_status() {
    auto bridge = co_await command_queue::current_browser_bridge();
    if (!bridge) {
        auto inactive = co_await inactive_browser_bridge_status();
        co_return inactive;
    }
    json snapshot = co_await bridge->status();
    // `true` reflects the lookup above and is not checked again, so a stop during these waits does
    // not show.
    auto status = co_await status_with_runtime_flags(std::move(snapshot), true);
    co_return status;
}

async::Task<Result<json>> inactive_browser_bridge_status() {
    auto enabled = co_await browser_bridge_enabled();
    if (!enabled) co_return Err(std::move(enabled).error());
    json diagnostics = diagnostics::browser_bridge_diagnostics();
    std::vector<std::string> findings = diagnostics::diagnostic_findings(diagnostics);
    // Appended before the join so that the summary contains it too. The list then has at least two
    // entries, as diagnostic_findings never returns an empty one.
    findings.emplace_back(*enabled ? "Desktop browser bridge is enabled but has not started in this app run."
                                   : "Desktop browser bridge is disabled in Settings > Connections.");
    // Joined before the reply is built, because `findings` is moved into it.
    const std::string summary = diagnostics::join_findings(findings);
    // Without a bridge there is no queue and no client to ask about, so the counts are fixed at 0
    // and the client fields at null.
    co_return json{
        {"ok", true},
        {"enabled", *enabled},
        {"running", false},
        {"pendingCommandCount", 0},
        {"inFlightCommandCount", 0},
        {"lastClientSeenAt", nullptr},
        {"lastClientLabel", nullptr},
        {"nativeHostName", bridge::kNativeHostName},
        {"ipcEndpoint", bridge::describe_ipc_endpoint()},
        {"diagnostics", std::move(diagnostics)},
        {"diagnosticFindings", std::move(findings)},
        {"diagnosticSummary", summary},
    };
}

} // namespace tovalo::services::browser::lifecycle
