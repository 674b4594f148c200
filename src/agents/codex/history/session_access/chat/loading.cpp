/*
 * Reads saved Codex history in three stages: lease an app-server into a ChatHistoryReader, build a
 * ProtocolWindowSource from the reader and the registered settings, and give that source to the
 * protocol builder for the window or page wanted. The reader's history mode steers the later
 * stages: in Legacy mode a rollout path has to be there, in any other mode none is put into the
 * source. The reader stays a local of the load's coroutine, so the lease lasts until the builder
 * has answered. The load for an empty session skips these stages and answers from the live overlay
 * and the run status. A step that fails ends the load with its error; nothing is retried here.
 */
#include "agents/codex/history/session_access/chat/loading.hpp"

#include "agents/codex/app_server/client.hpp"
#include "agents/codex/app_server/client/conversation/threads.hpp"
#include "agents/codex/app_server/registry/client_lifecycle.hpp"
#include "agents/codex/app_server/registry/leases.hpp"
#include "agents/codex/auth/service.hpp"
#include "agents/codex/history/timeline/protocol/chat_window.hpp"
#include "agents/codex/history/timeline/protocol/page_before.hpp"
#include "agents/codex/history/timeline/protocol/pagination.hpp"
#include "agents/codex/history/timeline/protocol/window.hpp"
#include "chat/entrypoints/handlers/timeline/timeline.hpp"
#include "chat/runs/live_timeline/overlay/recording/reduction.hpp"
#include "db_utils/live_timeline_overlay_repository/repository.hpp"
#include "db_utils/registered_settings.hpp"
#include "db_utils/settings_repository.hpp"
#include "platform/async/runtime.hpp"
#include "platform/log/log.hpp"
#include "platform/shell/app_handle.hpp"
#include "platform/sql/sql.hpp"
#include "runtime/codex_profile_id.hpp"
#include "utils/text/unicode.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <utility>

namespace tovalo::agents::codex::history::session_access::chat::loading {

using platform::async::Task;
namespace protocol = timeline::protocol;

namespace {

using LoadingInstant = std::chrono::steady_clock::time_point;

// Goes through the runtime's clock, not steady_clock::now(), so both ends of a measured span have
// to come from here to be comparable.
LoadingInstant loading_now() { return platform::async::Runtime::global().clock().monotonic_now(); }

std::uint64_t loading_ms_since(LoadingInstant since) {
    const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(loading_now() - since).count();
    // The clamp has to come before the cast: an elapsed time of -1 cast to unsigned would be
    // logged as 18446744073709551615. Fractions are cut off, so 1.9 ms counts as 1.
    return static_cast<std::uint64_t>(std::max<std::int64_t>(elapsed, 0));
}

// Sets neither the mode, the probe time nor the exact path: a fresh reader stands at Paginated, 0
// and none until the caller fills these in.
ChatHistoryReader reader_of(app_server::registry::LeasedCodexAppServer leased,
                            auth::owned_runtime::AppOwnedCodexRuntime runtime) {
    ChatHistoryReader reader;
    reader.lease = std::move(leased.lease);
    reader.client = std::move(leased.client);
    // Copied before the runtime is moved on the next line; in the other order the id would be read
    // from a moved-from object.
    reader.runtime_profile_id = runtime.storage_profile_id;
    reader.runtime = std::move(runtime);
    return reader;
}

// Asks the app-server how the thread's history is read and how long that took.
Task<Result<void>> probe_history_mode(ChatHistoryReader& reader, const std::string& thread_id) {
    // The reader and the thread id are held by reference across the request, so the caller has to
    // keep both alive until this task is done. On an error the reader is left as it was, with no
    // time recorded.
    const auto started = loading_now();
    auto mode = co_await reader.client->thread_history_mode(thread_id);
    if (!mode) co_return Err(std::move(mode).error());
    reader.mode_probe_ms = loading_ms_since(started);
    reader.history_mode = *mode;
    co_return Result<void>{};
}

// Legacy alone means the file; any other mode counts as read by id. The source, the path check and
// the log all ask here, so they cannot disagree about a thread.
bool reads_exact_file(const ChatHistoryReader& reader) {
    return reader.history_mode == CodexThreadHistoryMode::Legacy;
}

// What every protocol window of this load reads with.
Task<Result<protocol::ProtocolWindowSource>> window_source(const std::shared_ptr<platform::shell::AppHandle>& app,
                                                           const ChatHistoryReader& reader, std::string app_session_id,
                                                           std::string thread_id, std::string timeline_target_id,
                                                           std::uint64_t page_size) {
    auto settings = db_utils::registered_settings(*app);
    if (!settings) co_return Err(std::move(settings).error());
    // Needs the session id, which is moved into the source below, so this call has to stay ahead
    // of it. What it returns goes into the source unchecked.
    auto project_directory =
        co_await ::tovalo::chat::entrypoints::handlers::timeline::load_chat_project_directory(app, app_session_id);
    // The source shares the client but does not hold the lease. The caller therefore keeps the
    // reader until the protocol call made with this source has finished.
    co_return protocol::ProtocolWindowSource{
        .app = app,
        .runtime = reader.runtime,
        .client = reader.client,
        .thread_id = std::move(thread_id),
        .app_session_id = std::move(app_session_id),
        .settings = std::move(*settings),
        .timeline_target_id = std::move(timeline_target_id),
        .profile_id = reader.runtime_profile_id,
        .project_directory = std::move(project_directory),
        .exact_rollout_path = reads_exact_file(reader) ? reader.exact_rollout_path : std::nullopt,
        .page_size = page_size,
    };
}

// A thread read from its exact file cannot be read without knowing the file.
Result<void> require_source_of(const ChatHistoryReader& reader, std::string_view thread_id) {
    if (!reads_exact_file(reader)) return {};
    // Only the error matters here; the path itself is dropped, because window_source copies it
    // from the reader.
    TRY(required_exact_rollout_path(reader.exact_rollout_path, thread_id));
    return {};
}

} // namespace

// The header only declares the lease class and the mode enum, so these members are defined here:
// destroying the unique_ptr needs the whole lease type, and the initial mode needs the enum's
// values. The unique_ptr also makes a reader move-only, which leaves one owner for each lease.
ChatHistoryReader::ChatHistoryReader() : history_mode(CodexThreadHistoryMode::Paginated) {}
ChatHistoryReader::ChatHistoryReader(ChatHistoryReader&&) noexcept = default;
ChatHistoryReader& ChatHistoryReader::operator=(ChatHistoryReader&&) noexcept = default;
ChatHistoryReader::~ChatHistoryReader() = default;

// With the flag set, "  /a/b.jsonl " gives "/a/b.jsonl" and "   " gives none. With the flag clear
// the result is none whatever the path holds.
std::optional<std::string> rollout_path_for_history_mode(bool history_mode_needs_file,
                                                         const std::optional<std::string>& path) {
    if (!history_mode_needs_file || !path) return std::nullopt;
    const auto trimmed = utils::text::trim(*path);
    if (trimmed.empty()) return std::nullopt;
    return std::string(trimmed);
}

Result<std::string> required_exact_rollout_path(const std::optional<std::string>& exact_rollout_path,
                                                std::string_view conversation_id) {
    if (exact_rollout_path) return *exact_rollout_path;
    // fmt::runtime turns off the compile-time check of the format text, so kExactRolloutPathNeeded
    // has to keep to the single argument given here; a second placeholder would throw when the
    // error is built.
    return Err(AppError::codex_source_error(fmt::format(fmt::runtime(kExactRolloutPathNeeded), conversation_id)));
}

std::uint64_t history_open_lease_ms(std::uint64_t lease_step_ms, std::uint64_t mode_probe_ms) {
    // A step of 120 ms with a 45 ms probe gives 75. The comparison guards the unsigned
    // subtraction: 45 - 60 would wrap to a huge number, and gives 0 instead.
    return lease_step_ms > mode_probe_ms ? lease_step_ms - mode_probe_ms : 0;
}

// Only builds the error and measures nothing. The seconds come from the constant, so the text
// follows when the limit is changed.
AppError codex_thread_history_page_load_timed_out(std::string_view thread_id) {
    return AppError::external_service_error(
        fmt::format("Codex thread history page load timed out after {} seconds for thread '{}'",
                    kThreadHistoryPageLoadTimeLimit.count(), thread_id));
}

// The first branch that matches returns, so a profile id wins over a rollout path given with it.
// The session branch sets no path; if its probe answers Legacy, the lease still succeeds and the
// load is refused afterwards by require_source_of.
Task<Result<ChatHistoryReader>> lease_chat_history_reader(std::shared_ptr<platform::shell::AppHandle> app,
                                                          std::string app_session_id, std::string thread_id,
                                                          std::optional<std::string> profile_id,
                                                          std::optional<std::string> rollout_path) {
    using app_server::registry::client_lifecycle::lease_codex_app_server_for_runtime;
    if (profile_id) {
        // Parsed first, so a malformed id is turned down before a runtime is resolved or an
        // app-server leased.
        auto profile = ProfileId::parse(*profile_id);
        if (!profile) co_return Err(std::move(profile).error());
        auto runtime = auth::owned_runtime::AppOwnedCodexRuntime::for_profile(*app, profile->as_str());
        if (!runtime) co_return Err(std::move(runtime).error());
        auto leased = co_await lease_codex_app_server_for_runtime(app_server::registry::codex_app_server_registry(*app),
                                                                  *runtime);
        if (!leased) co_return Err(std::move(leased).error());
        // The runtime was only lent to the lease call and may be moved now that the call has
        // finished. From here the reader owns the lease, so a failed probe releases it on return.
        auto reader = reader_of(std::move(*leased), std::move(*runtime));
        auto probed = co_await probe_history_mode(reader, thread_id);
        if (!probed) co_return Err(std::move(probed).error());
        // A thread read by id ignores whatever path the link names.
        reader.exact_rollout_path = rollout_path_for_history_mode(reads_exact_file(reader), rollout_path);
        co_return reader;
    }
    if (rollout_path) {
        // Only the file is read, so whose home the app-server runs in does not matter.
        auto runtime = co_await auth::resolve_storage_neutral_agent_chat_codex_runtime(app);
        if (!runtime) co_return Err(std::move(runtime).error());
        auto leased = co_await lease_codex_app_server_for_runtime(app_server::registry::codex_app_server_registry(*app),
                                                                  *runtime);
        if (!leased) co_return Err(std::move(leased).error());
        auto reader = reader_of(std::move(*leased), std::move(*runtime));
        // Set by hand because no probe runs in this branch. Left at Paginated, the reader would
        // have its path withheld from the source and the thread would be read by id.
        reader.history_mode = CodexThreadHistoryMode::Legacy;
        reader.exact_rollout_path = std::move(rollout_path);
        co_return reader;
    }
    auto session = co_await app_server::registry::client_lifecycle::lease_codex_app_server_for_agent_chat_session(
        app, app_session_id);
    if (!session) co_return Err(std::move(session).error());
    // The session lease comes as another type that also carries its runtime. Repacking it lets
    // reader_of build the reader in all three branches.
    app_server::registry::LeasedCodexAppServer leased;
    leased.client = std::move(session->client);
    leased.lease = std::move(session->lease);
    auto reader = reader_of(std::move(leased), std::move(session->runtime));
    auto probed = co_await probe_history_mode(reader, thread_id);
    if (!probed) co_return Err(std::move(probed).error());
    co_return reader;
}

Task<Result<ChatLoadResult>> build_codex_app_server_chat_window_result(
    RestartHistorySourceGuard guard, std::shared_ptr<platform::shell::AppHandle> app, std::string app_session_id,
    std::string thread_id, std::string timeline_target_id, std::optional<std::string> rollout_path,
    std::optional<std::string> profile_id, std::uint64_t page_size) {
    const auto started = loading_now();
    // The session and thread ids are passed as copies, since the source, the path check and the
    // log line still need them.
    auto reader = co_await lease_chat_history_reader(app, app_session_id, thread_id, std::move(profile_id),
                                                     std::move(rollout_path));
    if (!reader) co_return Err(std::move(reader).error());
    // The probe ran inside the timed lease step, so its time is taken off here; otherwise the log
    // would count it twice, in lease_ms and in mode_probe_ms.
    const auto lease_ms = history_open_lease_ms(loading_ms_since(started), reader->mode_probe_ms);
    auto source = co_await window_source(app, *reader, app_session_id, thread_id, std::move(timeline_target_id),
                                         page_size);
    if (!source) co_return Err(std::move(source).error());

    // Started after the source is built, so the time spent on settings and the project directory
    // appears in neither lease_ms nor window_ms.
    const auto window_started = loading_now();
    if (auto needed = require_source_of(*reader, thread_id); !needed) co_return Err(std::move(needed).error());
    // The guard is given up only here; the returns above drop it with the coroutine.
    auto window = co_await protocol::build_protocol_chat_window_result(std::move(guard), std::move(*source));
    // Written for failed windows too, with ok=false, but not for a load that ended before the
    // window was asked for. The path check above and the way readers are leased mean that
    // "exact-path" goes with "rollout" and "paginated" with "indexed".
    LOG_INFO(kChatLoadingLogTarget,
             "codex_history_open: app_session_id='{}' mode={} source={} lease_ms={} mode_probe_ms={} window_ms={} "
             "ok={}",
             app_session_id, reads_exact_file(*reader) ? "exact-path" : "paginated",
             reader->exact_rollout_path ? "rollout" : "indexed", lease_ms, reader->mode_probe_ms,
             loading_ms_since(window_started), window.has_value());
    co_return window;
}

Task<Result<ChatLoadResult>> build_codex_app_server_anchored_window_result(
    RestartHistorySourceGuard guard, std::shared_ptr<platform::shell::AppHandle> app, std::string app_session_id,
    std::string thread_id, std::optional<std::string> child_thread_id, std::optional<std::string> rollout_path,
    std::optional<std::string> profile_id, std::uint64_t page_size, ChatTimelinePlace anchor) {
    auto reader = co_await lease_chat_history_reader(app, app_session_id, thread_id, std::move(profile_id),
                                                     std::move(rollout_path));
    if (!reader) co_return Err(std::move(reader).error());
    // Has to run before the source is built, because the thread id named in the error is moved
    // away there. It also spares a load that cannot succeed the reading of settings and project
    // directory.
    if (auto needed = require_source_of(*reader, thread_id); !needed) co_return Err(std::move(needed).error());
    // Taken as a copy before the session id is moved; the child thread id is still needed for the
    // window call.
    std::string target = child_thread_id ? *child_thread_id : app_session_id;
    auto source = co_await window_source(app, *reader, std::move(app_session_id), std::move(thread_id),
                                         std::move(target), page_size);
    if (!source) co_return Err(std::move(source).error());
    // Computed in its own statement because the next one moves the source, and C++ does not fix
    // the order in which call arguments are evaluated.
    auto token = protocol::pagination::history_source_token(source->profile_id, source->exact_rollout_path);
    auto window = co_await protocol::window::build_protocol_anchored_window_result(
        std::move(guard), std::move(*source), std::move(anchor), std::move(token), std::move(child_thread_id));
    co_return window;
}

Task<Result<ChatLoadResult>> build_empty_codex_app_server_chat_load_result(
    std::shared_ptr<platform::shell::AppHandle> app, std::string app_session_id) {
    auto pool = app->try_state<platform::sql::Pool>();
    if (!pool) co_return Err(db_utils::database_not_ready());
    // The session id is passed twice, as the session and as the timeline target, which selects the
    // main timeline.
    auto reconciled = co_await ::tovalo::chat::runs::live_timeline::overlay::recording::reduction::
        reconcile_live_timeline_overlay_for_current_run(
            app, db_utils::live_timeline_overlay_repository::LiveTimelineOverlayRepository(std::move(pool)),
            app_session_id, app_session_id, {});
    if (!reconciled) co_return Err(std::move(reconciled).error());
    // Starts from no rows. Whatever rows come back with the run status are counted as loaded and
    // help decide the load state.
    auto main = protocol::with_active_run_status({}, reconciled->active_run);

    ChatLoadResult result;
    result.boundary_token = "empty";
    result.loaded_entries = main.rows.size();
    // Has to be worked out before the rows, overlay and run are moved into the result below. One
    // of the three is enough for Ready: a session without rows or overlay blocks but with an
    // active run is not Empty.
    const bool nothing = main.rows.empty() && reconciled->overlay.blocks.empty() && !main.active_run;
    result.load_state = nothing ? ::tovalo::chat::contracts::ChatLoadState::Empty
                                : ::tovalo::chat::contracts::ChatLoadState::Ready;
    result.storage_format = ::tovalo::chat::contracts::ChatStorageFormat::Indexed;
    result.has_older_entries = false;
    result.timeline = std::move(main.rows);
    result.live_overlay = std::move(reconciled->overlay);
    result.active_run = std::move(main.active_run);
    co_return result;
}

Task<Result<ChatTimelinePageResult>> build_codex_app_server_chat_page_before_result(
    std::shared_ptr<platform::shell::AppHandle> app, std::string app_session_id, std::string thread_id,
    std::optional<std::string> rollout_path, std::optional<std::string> profile_id,
    CodexChatPageBeforeRequest request) {
    auto reader = co_await lease_chat_history_reader(app, app_session_id, thread_id, std::move(profile_id),
                                                     std::move(rollout_path));
    if (!reader) co_return Err(std::move(reader).error());
    if (auto needed = require_source_of(*reader, thread_id); !needed) co_return Err(std::move(needed).error());
    // The fallback reads the session id, so the target is settled before that id is moved into the
    // source.
    std::string target = request.timeline_target_id ? *request.timeline_target_id : app_session_id;
    auto source = co_await window_source(app, *reader, std::move(app_session_id), std::move(thread_id),
                                         std::move(target), request.page_size);
    if (!source) co_return Err(std::move(source).error());
    // The page builder takes its own request type, so the source serves here as a carrier whose
    // fields are copied over one by one. The cursor and the boundary token pass through unread,
    // and the time limit on a page is left to the caller.
    auto page = co_await protocol::build_protocol_chat_page_before_result(protocol::ProtocolPageBeforeRequest{
        .app = source->app,
        .client = source->client,
        .settings = source->settings,
        .app_session_id = source->app_session_id,
        .thread_id = source->thread_id,
        .profile_id = source->profile_id,
        .project_directory = source->project_directory,
        .exact_rollout_path = source->exact_rollout_path,
        .timeline_target_id = source->timeline_target_id,
        .page_size = request.page_size,
        .before_cursor = std::move(request.before_cursor),
        .expected_boundary_token = std::move(request.expected_boundary_token),
    });
    co_return page;
}

} // namespace tovalo::agents::codex::history::session_access::chat::loading
