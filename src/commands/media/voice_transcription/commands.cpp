/*
 * Connects the page's voice transcription calls to the code that does the work. A command opens
 * its arguments where it has some, awaits one operation and answers with that operation's record
 * as JSON text, or with its error through answer_serializable. Settings are read and written in
 * blocking jobs, while the provider check and the transcription are awaited directly. The commands
 * keep no state of their own and reach the application through the handle in their context.
 */
#include "commands/media/voice_transcription/commands.hpp"

#include "commands/media/voice_transcription/models.hpp"
#include "commands/media/voice_transcription/provider_check.hpp"
#include "commands/media/voice_transcription/settings.hpp"
#include "commands/media/voice_transcription/transcription.hpp"
#include "db_utils/registered_settings.hpp"
#include "db_utils/settings_repository.hpp"
#include "ipc/dispatcher.hpp"
#include "platform/async/runtime.hpp"
#include "platform/json/json.hpp"
#include "platform/shell/app_handle.hpp"

#include <nlohmann/json.hpp>

namespace tovalo::commands::media::voice_transcription {

namespace {

using ipc::CommandContext;
using platform::async::Task;
using platform::shell::IpcAnswer;

// The member when present and not null.
const nlohmann::json* voice_optional_member(const ipc::CommandArgs& args, std::string_view key) {
    const auto& object = args.object();
    const auto found = object.find(key);
    if (found == object.end() || found->is_null()) return nullptr;
    // Points into the object that args holds, so it must not outlive args.
    return &*found;
}

// There are three outcomes: an absent or null member gives an empty optional, a readable number
// gives its value, and anything else gives an argument error made for that key. A wrong type is
// thus not taken for a missing value.
ipc::ArgsResult<std::optional<std::uint64_t>> voice_optional_u64(const ipc::CommandArgs& args, std::string_view key) {
    const auto* member = voice_optional_member(args, key);
    if (!member) return std::optional<std::uint64_t>{};
    auto value = platform::json::read_u64(*member);
    if (!value) return std::unexpected(args.error_for(key, value.error().detail()));
    return std::optional<std::uint64_t>(*value);
}

// Reads a double and narrows it, so 0.2 arrives as the float nearest to it; absent and null count
// as not given, as in voice_optional_u64.
ipc::ArgsResult<std::optional<float>> voice_optional_float(const ipc::CommandArgs& args, std::string_view key) {
    const auto* member = voice_optional_member(args, key);
    if (!member) return std::optional<float>{};
    auto value = platform::json::read_f64(*member);
    if (!value) return std::unexpected(args.error_for(key, value.error().detail()));
    return std::optional<float>(static_cast<float>(*value));
}

Task<IpcAnswer> get_voice_transcription_settings_command(CommandContext ctx) {
    // The job captures this shared pointer by value, which keeps the handle alive until the job is
    // done.
    auto app = ctx.shell;
    auto resolved = co_await platform::async::spawn_blocking(
        [app] { return resolve_voice_transcription_settings(*app); });
    if (!resolved) co_return ipc::answer_serializable(std::move(resolved).error());
    co_return IpcAnswer::resolved_raw(to_json_text(*resolved));
}

Task<IpcAnswer> set_voice_transcription_settings_command(CommandContext ctx) {
    auto args = CO_ARG_TRY(ipc::CommandArgs::open(ctx));
    auto provider = CO_ARG_TRY(args.string("provider"));
    auto openai_model = CO_ARG_TRY(args.string("openaiModel"));
    auto gemini_model = CO_ARG_TRY(args.string("geminiModel"));
    auto settings = db_utils::registered_settings(*ctx.shell);
    if (!settings) co_return ipc::answer_serializable(std::move(settings).error());
    auto saved = co_await platform::async::spawn_blocking(
        [settings = std::move(*settings), provider = std::move(provider), openai_model = std::move(openai_model),
         gemini_model = std::move(gemini_model)] {
            return save_voice_transcription_settings(*settings, provider, openai_model, gemini_model);
        });
    if (!saved) co_return ipc::answer_serializable(std::move(saved).error());
    // The page gets the record that the save returned, which can differ from the three texts it
    // sent because settings are held in normalised form.
    co_return IpcAnswer::resolved_raw(to_json_text(*saved));
}

Task<IpcAnswer> check_voice_transcription_provider_command(CommandContext ctx) {
    auto args = CO_ARG_TRY(ipc::CommandArgs::open(ctx));
    // Accepted for the page's sake; the check does not depend on the session.
    (void)CO_ARG_TRY(args.optional_string("sessionId"));
    // Absent counts as false, so a plain check may be answered from the cache.
    const bool force_refresh = CO_ARG_TRY(args.optional_boolean("forceRefresh")).value_or(false);
    auto check = co_await check_voice_transcription_provider(ctx.shell, force_refresh);
    if (!check) co_return ipc::answer_serializable(std::move(check).error());
    co_return IpcAnswer::resolved_raw(to_json_text(*check));
}

Task<IpcAnswer> transcribe_audio_command(CommandContext ctx) {
    auto args = CO_ARG_TRY(ipc::CommandArgs::open(ctx));
    // The arguments are read in this order and the first bad one ends the command, so the order
    // decides which error the page sees when several are wrong. Duration, MIME type and file name
    // are required; the rest may be left out.
    TranscribeAudioRequest request;
    request.recording_id = CO_ARG_TRY(voice_optional_u64(args, "recordingId"));
    request.audio_data_base64 = CO_ARG_TRY(args.optional_string("audioDataBase64"));
    // Audio may come as base64 text, as bytes or in neither form; choosing between them is left to
    // transcribe_audio.
    request.audio_data = CO_ARG_TRY(args.optional_bytes("audioData"));
    request.duration_ms = CO_ARG_TRY(args.i64("durationMs"));
    request.mime_type = CO_ARG_TRY(args.string("mimeType"));
    request.filename = CO_ARG_TRY(args.string("filename"));
    request.language = CO_ARG_TRY(args.optional_string("language"));
    request.temperature = CO_ARG_TRY(voice_optional_float(args, "temperature"));
    request.model = CO_ARG_TRY(args.optional_string("model"));
    request.session_id = CO_ARG_TRY(args.optional_string("sessionId"));
    auto response = co_await transcribe_audio(ctx.shell, std::move(request));
    if (!response) co_return ipc::answer_serializable(std::move(response).error());
    co_return IpcAnswer::resolved_raw(to_json_text(*response));
}

} // namespace

void register_voice_transcription_commands(ipc::CommandRegistry& registry) {
    // The names are what the page calls, so they change only together with the page.
    MUST(registry.set("get_voice_transcription_settings_command",
                      ipc::SpawnedBody(get_voice_transcription_settings_command)));
    MUST(registry.set("set_voice_transcription_settings_command",
                      ipc::SpawnedBody(set_voice_transcription_settings_command)));
    MUST(registry.set("check_voice_transcription_provider_command",
                      ipc::SpawnedBody(check_voice_transcription_provider_command)));
    MUST(registry.set("transcribe_audio_command", ipc::SpawnedBody(transcribe_audio_command)));
}

} // namespace tovalo::commands::media::voice_transcription
