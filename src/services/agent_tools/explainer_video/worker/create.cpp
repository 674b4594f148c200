/*
 * Prepares a video job from a tool call, runs it, and ends it when the calling run ends. create
 * resolves route, settings, timeline row and video folder in that order, builds the VideoJob,
 * publishes it and passes it to supervise. There run_job lets the private worker turn finish
 * before production starts, while watch_parent waits for the parent run's end. The job and the
 * cancel flag are shared by both sides, and supervise sets the flag and releases the folder
 * whichever side ends first.
 */
#include "services/agent_tools/explainer_video/worker/create.hpp"

#include "db_utils/settings_repository.hpp"
#include "platform/async/runtime.hpp"
#include "platform/shell/app_handle.hpp"
#include "services/agent_tools/explainer_video/worker/blocking.hpp"
#include "services/agent_tools/tool_calls/app_handle.hpp"
#include "services/agent_tools/worker_core/runtime.hpp"
#include "services/agent_tools/worker_core/saved/saved.hpp"
#include "utils/ids/uuid.hpp"

#include <chrono>

namespace tovalo::services::agent_tools::explainer_video::worker {

using platform::async::Task;

namespace {


// A stop signal that never fires: the worker is stopped by dropping its run.
worker_core::StopSignal never() {
    for (;;) co_await platform::async::sleep(std::chrono::hours(24));
}

// Both ids are needed to name the parent run. With either one absent the signal waits forever, so
// only the job's own run can end the race.
worker_core::StopSignal watch_parent(std::optional<std::string> session_id, std::optional<std::string> run_id) {
    if (!session_id || !run_id) co_return co_await never();
    co_await worker_core::parent_run_ended(std::move(*session_id), std::move(*run_id));
    co_return std::string(kParentRunEnded);
}

// Fits a run that yields a text into one that yields nothing but success or an error. The text
// travels through the shared string, which supervise reads only after success.
Task<std::expected<void, std::string>> keep_outcome(Task<RunOutcome> run, std::shared_ptr<std::string> text) {
    auto outcome = co_await std::move(run);
    if (!outcome) co_return std::unexpected(std::move(outcome).error());
    *text = std::move(*outcome);
    co_return std::expected<void, std::string>{};
}

// A failed worker turn returns here, so produce starts only after job->finish could report a
// narrated draft.
Task<RunOutcome> run_job(std::shared_ptr<platform::shell::AppHandle> app, worker_core::WorkerSettings settings,
                         std::shared_ptr<VideoJob> job, std::shared_ptr<encoding::CancelFlag> cancel) {
    auto turn = co_await worker_core::run(std::move(app), settings, job, never());
    if (!turn) co_return std::unexpected(std::move(turn).error());
    co_return co_await job->produce(std::move(cancel));
}

agents::reply_style::ReplyStyle reply_style_of(const platform::shell::AppHandle& app) {
    auto settings = app.try_state<db_utils::SettingsRepository>();
    return settings ? agents::reply_style::current(*settings) : agents::reply_style::ReplyStyle::Ste;
}

} // namespace

Task<CreateOutcome> supervise(std::shared_ptr<VideoJob> job, Task<RunOutcome> run,
                              std::shared_ptr<encoding::CancelFlag> cancel) {
    auto text = std::make_shared<std::string>();
    const auto& route = job->route();
    auto ended = co_await worker_core::run_until(keep_outcome(std::move(run), text),
                                                 watch_parent(route.session_id, route.active_run_id));
    // Set after success too; by then nothing reads it for a finished encode, and after a lost race
    // it tells an abandoned one to stop.
    cancel->store(true);
    // A commit still running on the blocking pool holds the job's lock; the
    // folder is let go there, never on this thread.
    co_await platform::async::spawn_blocking([job] { (void)job->release_drafts(); });
    // The facts are copied from the job after the race, so they show how far it came.
    if (!ended) co_return std::unexpected(CreateFailure{std::move(ended).error(), job->failure_facts()});
    co_return std::move(*text);
}

Task<CreateOutcome> create(const route::AppToolRouting& routing, VideoCall call, std::shared_ptr<media::VideoMedia> media) {
    // Failures up to the opening of the folder carry no facts, because no job has been built yet.
    auto fail = [](std::string reason) { return std::unexpected(CreateFailure{std::move(reason), std::nullopt}); };
    auto route = co_await routing.resolve();
    if (!route) co_return fail(std::move(route).error());
    auto settings = co_await worker_core::WorkerSettings::of_tool_call(routing, *route);
    if (!settings) co_return fail(std::move(settings).error());
    const bool claude = std::holds_alternative<worker_core::WorkerSettings::Claude>(settings->agent);
    auto row = co_await worker_core::tool_row::ToolRow::for_tool_call(claude, routing, *route);
    if (!row) co_return fail(std::move(row).error());
    auto app = required_app_handle();
    if (!app) co_return fail(app.error().to_string());
    auto root = worker_core::saved::documents_root(**app);
    if (!root) co_return fail(std::move(root).error());
    // A call with a video path reopens that saved video for a new revision; without one, a fresh
    // id names a new video.
    auto drafts = co_await on_blocking_pool(
        [root = *root, session = route->session_id, path = call.video_path,
         title = call.title]() -> std::expected<storage::VideoDrafts, std::string> {
            if (path) return storage::VideoDrafts::open_saved(root, *path);
            return storage::VideoDrafts::new_video(root, session, utils::ids::new_v4_uuid(), title);
        });
    if (!drafts) co_return fail(std::move(drafts).error());
    const auto style = co_await platform::async::spawn_blocking([app = *app] { return reply_style_of(*app); });
    const auto engine = claude ? tovalo::runtime::ChatAgent::Claude : tovalo::runtime::ChatAgent::Codex;
    auto job = std::make_shared<VideoJob>(*route, call, std::move(*drafts), engine, style, std::move(*row),
                                          std::move(media));
    // Published before the worker turn starts, so the timeline shows the job from its Starting
    // phase.
    co_await job->publish();
    auto cancel = std::make_shared<encoding::CancelFlag>(false);
    co_return co_await supervise(job, run_job(*app, *settings, job, cancel), cancel);
}

} // namespace tovalo::services::agent_tools::explainer_video::worker
