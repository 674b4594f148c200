/*
 * Connects the IPC command to the video analysis run: it unpacks the arguments, awaits the run and
 * turns the outcome into an answer. The command can be called by its name once the registration at
 * the end has put it into the registry.
 */
#include "commands/media/video_analysis/commands.hpp"

#include "commands/media/video_analysis/run.hpp"
#include "ipc/dispatcher.hpp"
#include "platform/async/runtime.hpp"

namespace tovalo::commands::media::video_analysis {

namespace {

platform::async::Task<ipc::IpcAnswer> start_video_analysis_run_command(ipc::CommandContext ctx) {
    auto args = CO_ARG_TRY(ipc::CommandArgs::open(ctx));
    auto session_id = CO_ARG_TRY(args.string("sessionId"));
    auto project_directory = CO_ARG_TRY(args.string("projectDirectory"));
    auto video_path = CO_ARG_TRY(args.string("videoPath"));
    auto prompt = CO_ARG_TRY(args.string("prompt"));
    const auto duration_ms = CO_ARG_TRY(args.i64("durationMs"));
    // Narrowed from double because the run takes the rate as a float.
    const auto frame_rate = static_cast<float>(CO_ARG_TRY(args.f64("framerate")));
    auto response = co_await start_video_analysis_run(ctx.shell, std::move(session_id), std::move(project_directory),
                                                      std::move(video_path), std::move(prompt), duration_ms,
                                                      frame_rate);
    // Failures go out through the serializer, while the success below is already JSON text and is
    // passed on raw, so it is not encoded a second time.
    if (!response) co_return ipc::answer_serializable(std::move(response).error());
    co_return ipc::IpcAnswer::resolved_raw(chunks::to_json_text(*response));
}

} // namespace

void register_video_analysis_commands(ipc::CommandRegistry& registry) {
    MUST(registry.set("start_video_analysis_run", ipc::SpawnedBody(start_video_analysis_run_command)));
}

} // namespace tovalo::commands::media::video_analysis
