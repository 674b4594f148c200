#include "commands/media/audio/native_recording/commands.hpp"

#include "commands/media/audio/native_recording/audio_input_device.hpp"
#include "commands/media/audio/native_recording/backend.hpp"
#include "commands/media/audio/native_recording/native_recording.hpp"
#include "ipc/dispatcher.hpp"
#include "platform/async/runtime.hpp"
#include "platform/shell/app_handle.hpp"

#include <fmt/format.h>

#include <exception>

namespace tovalo::commands::media::audio::native_recording {

namespace {

using ipc::CommandContext;
using platform::async::Task;
using platform::shell::IpcAnswer;

// A plain function, not a coroutine: g++ 12 mishandles lambdas that capture
// by move inside a coroutine body.
Task<Result<std::string>> on_blocking_pool(std::function<Result<std::string>()> body) {
    return platform::async::spawn_blocking([body = std::move(body)] { return body(); });
}

std::function<Result<std::string>()> start_body(std::shared_ptr<platform::shell::AppHandle> app,
                                                std::optional<std::string> device_id) {
    return [app = std::move(app), device_id = std::move(device_id)]() -> Result<std::string> {
        auto response = TRY(start_native_audio_recording(app, device_id));
        return to_json_text(response);
    };
}

std::function<Result<std::string>()> stop_body(std::shared_ptr<platform::shell::AppHandle> app) {
    return [app = std::move(app)]() -> Result<std::string> {
        auto response = TRY(stop_native_audio_recording(*app));
        return recording::to_json_text(response);
    };
}

std::function<Result<std::string>()> cancel_body(std::shared_ptr<platform::shell::AppHandle> app) {
    return [app = std::move(app)]() -> Result<std::string> {
        TRY(cancel_native_audio_recording(*app));
        return std::string("null");
    };
}

std::function<Result<std::string>()> list_devices_body(std::shared_ptr<platform::shell::AppHandle> app) {
    return [app = std::move(app)]() -> Result<std::string> {
        const NativeAudioBackend backend = native_audio_backend(*app);
        auto devices = TRY(list_audio_input_devices(*backend.host));
        return to_json_text(devices);
    };
}

Task<IpcAnswer> start_command(CommandContext ctx) {
    auto args = CO_ARG_TRY(ipc::CommandArgs::open(ctx));
    auto device_id = CO_ARG_TRY(args.optional_string("deviceId"));
    co_return co_await run_audio_command("start native audio recording", start_body(ctx.shell, std::move(device_id)));
}

Task<IpcAnswer> stop_command(CommandContext ctx) {
    co_return co_await run_audio_command("stop native audio recording", stop_body(ctx.shell));
}

Task<IpcAnswer> cancel_command(CommandContext ctx) {
    co_return co_await run_audio_command("cancel native audio recording", cancel_body(ctx.shell));
}

Task<IpcAnswer> list_devices_command(CommandContext ctx) {
    co_return co_await run_audio_command("list audio input devices", list_devices_body(ctx.shell));
}

} // namespace

Task<IpcAnswer> run_audio_command(std::string label, std::function<Result<std::string>()> body) {
    std::optional<Result<std::string>> outcome;
    std::string failure;
    try {
        auto finished = co_await on_blocking_pool(std::move(body));
        outcome.emplace(std::move(finished));
    } catch (const std::exception& e) {
        failure = e.what();
    } catch (...) {
        failure = "unknown failure";
    }
    if (!outcome)
        co_return ipc::answer_serializable(
            AppError::internal_error(fmt::format("Audio command task failed ({}): {}", label, failure)));
    if (!*outcome) co_return ipc::answer_serializable(std::move(outcome->error()));
    co_return IpcAnswer::resolved_raw(std::move(**outcome));
}

void register_native_recording_commands(ipc::CommandRegistry& registry) {
    MUST(registry.set("start_native_audio_recording_command", ipc::SpawnedBody(start_command)));
    MUST(registry.set("stop_native_audio_recording_command", ipc::SpawnedBody(stop_command)));
    MUST(registry.set("cancel_native_audio_recording_command", ipc::SpawnedBody(cancel_command)));
    MUST(registry.set("list_audio_input_devices_command", ipc::SpawnedBody(list_devices_command)));
}

} // namespace tovalo::commands::media::audio::native_recording
