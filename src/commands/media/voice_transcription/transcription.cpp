/*
 * Turns one dictation into text: transcribe_audio obtains and checks the audio, has a blocking
 * worker read the provider, model and prompt from the database, then awaits one of two provider
 * coroutines. A request with too little audio or a bad duration or temperature is refused before
 * settings are read or a provider is contacted. Only the Gemini coroutine consults and updates the
 * shared provider status here, which lets a remembered failure answer at once. Removing a stopped
 * recording from its cache is the last step, after success, so a failed attempt can be repeated
 * with the same recording id.
 */
#include "commands/media/voice_transcription/transcription.hpp"

#include "commands/media/audio/stopped_audio_cache/stopped_audio_cache.hpp"
#include "commands/media/voice_transcription/provider_cache.hpp"
#include "commands/media/voice_transcription/provider_check.hpp"
#include "commands/media/voice_transcription/providers/endpoints.hpp"
#include "commands/media/voice_transcription/providers/gemini.hpp"
#include "commands/media/voice_transcription/providers/openai.hpp"
#include "commands/media/voice_transcription/settings.hpp"
#include "commands/media/voice_transcription/transcription_prompt.hpp"
#include "commands/media/voice_transcription/vocabulary_context.hpp"
#include "db_utils/registered_settings.hpp"
#include "db_utils/session_repository.hpp"
#include "db_utils/settings_repository.hpp"
#include "error/app_error.hpp"
#include "platform/async/runtime.hpp"
#include "platform/encoding/base64.hpp"
#include "platform/log/log.hpp"
#include "platform/shell/app_handle.hpp"
#include "secure_storage/secure_storage.hpp"
#include "utils/sessions/identifiers.hpp"
#include "utils/text/unicode.hpp"

#include <fmt/format.h>

#include <cmath>

namespace tovalo::commands::media::voice_transcription {

namespace {

constexpr std::string_view kTranscriptionLogTarget = "app::commands::media::voice_transcription";

// What the database gives a transcription: where it goes and its prompt.
struct PreparedTranscription {
    // Resolved before the other two fields, because the model, the prompt budget and the branch
    // taken in transcribe_audio all follow from it.
    std::string provider;
    std::string model;
    // Never empty: when no prompt section can be built, it holds the plain default instructions.
    std::string prompt;
};

// Renders an optional for the log so that an absent value and a present one stay apart: no value
// gives None, while the text None gives Some("None"). The debug format also escapes control
// characters, so a newline in a value cannot split the log entry.
std::string transcription_debug_text(const std::optional<std::string>& value) {
    return value ? fmt::format("Some({:?})", *value) : std::string("None");
}

// Does the synchronous database reads of a request in one go, which is why transcribe_audio runs
// it through spawn_blocking instead of on its own coroutine. Each TRY returns the first failure,
// so the caller gets either all three fields or an error.
Result<PreparedTranscription> prepare_transcription(const platform::shell::AppHandle& app,
                                                    const std::optional<std::string>& model,
                                                    const std::optional<std::string>& session_id) {
    auto settings_repository = TRY(db_utils::registered_settings(app));
    const auto settings = TRY(resolve_voice_transcription_settings(*settings_repository));
    PreparedTranscription out;
    out.provider = TRY(resolve_transcription_provider(model, settings));
    out.model = TRY(resolve_transcription_model(out.provider, model, settings));

    std::optional<std::string> project;
    // A missing and a blank session id are treated alike: no session lookup, and only the global
    // vocabulary goes into the prompt.
    const std::string_view session = session_id ? utils::text::trim(*session_id) : std::string_view{};
    if (!session.empty()) {
        // No registered repository, an unknown session or a blank directory leaves the project
        // unset and the transcription goes on. A lookup that fails with an error does end it.
        if (auto sessions = app.try_state<db_utils::SessionRepository>()) {
            const auto found = TRY(sessions->get_session_by_id(utils::sessions::base_session_id(session)));
            if (found) {
                // A view into the found session, which ends with this block; the project therefore
                // takes its own copy of the text.
                const std::string_view directory = utils::text::trim(found->project_directory);
                if (!directory.empty()) project = std::string(directory);
            }
        }
    }
    const auto vocabulary = TRY(fetch_personal_vocabulary_content(*settings_repository, project));
    auto prompt = transcription_prompt::build_transcription_prompt(
        vocabulary, transcription_prompt::prompt_budget_for(out.provider));
    // A missing prompt means the budget could not hold the section tags. The plain instructions
    // take its place, so the provider still gets its rules.
    out.prompt = prompt ? std::move(*prompt) : std::string(transcription_prompt::default_transcription_prompt());
    return out;
}

// Builds the upload, reads the key and sends, in that order. The parameters are taken by value so
// that the coroutine frame owns them while it is suspended. Unlike the Gemini path, nothing here
// looks up or records a provider status, so each call makes its own attempt.
platform::async::Task<Result<std::string>> transcribe_with_openai_provider(
    std::shared_ptr<platform::keyring::SecretStore> store, std::string model, std::vector<std::uint8_t> audio,
    std::string filename, std::string mime_type, std::optional<std::string> language, std::optional<float> temperature,
    std::string prompt) {
    // The upload limit is checked before any key is read or connection made.
    auto form = providers::openai::build_form(model, audio, filename, temperature, mime_type, language, prompt);
    if (!form) co_return Err(std::move(form).error());
    // The form is complete, so the raw bytes are not needed during the upload. Clearing alone
    // would keep the capacity; shrink_to_fit asks for the memory back before the network wait.
    audio.clear();
    audio.shrink_to_fit();
    auto key = secure_storage::load_secret(store.get(), kOpenAiKeySecret);
    // The result has two layers: an error means that the store could not be read, an empty
    // optional that no key is saved. Each gets its own message, and both must be ruled out before
    // the double dereference below.
    if (!key)
        co_return Err(AppError::external_service_error(
            marked_failure("The OpenAI key could not be read. Check Settings > API Keys.")));
    if (!*key)
        co_return Err(AppError::external_service_error(marked_failure("Add an OpenAI API key in Settings > API Keys.")));
    const auto client = providers::openai_transcription_client();
    auto sent = co_await client.send_transcription(std::move(**key), std::move(*form));
    if (!sent) co_return Err(AppError::external_service_error(std::move(sent).error()));
    co_return std::move(*sent);
}

// Checks the remembered status, then the key, then makes the request. It takes no language or file
// name, as the Gemini call uses neither.
platform::async::Task<Result<std::string>> transcribe_with_gemini_provider(
    std::shared_ptr<platform::keyring::SecretStore> store, std::string model, std::vector<std::uint8_t> audio,
    std::string mime_type, std::optional<float> temperature, std::string prompt) {
    const std::string status_key = gemini_status_key(model);
    // Three cases: no entry and a remembered success both go on, while a remembered failure is
    // returned without reading the key or contacting the provider.
    if (auto cached = cached_provider_status(status_key); cached && !*cached)
        co_return Err(AppError::external_service_error(std::move(*cached).error()));
    auto key = secure_storage::load_secret(store.get(), kGeminiKeySecret);
    // A store that cannot be read is reported but not remembered, so the next attempt reads it
    // again. A missing key, below, is remembered and blocks later attempts for this status key
    // while the entry lasts.
    if (!key) co_return Err(std::move(key).error());
    if (!*key) {
        co_return remember_transcription_result(
            status_key, Err(AppError::external_service_error(fmt::format(
                            "{}: Gemini transcription needs a Gemini API key. Add it in Settings > API Keys.",
                            kProviderUnavailable))));
    }
    auto text = co_await providers::gemini::transcribe_with_gemini(std::move(**key), model, std::move(audio),
                                                                    std::move(mime_type), std::move(prompt), temperature);
    // The error is reworded before it is remembered, so the text kept for blocked attempts is
    // built from the same marked message that this caller receives. The provider's own text is
    // passed through trim_error_body first.
    if (!text) {
        text = Err(AppError::external_service_error(fmt::format(
            "{}: Gemini transcription failed. Add or verify the Gemini API key in Settings > API Keys. Details: {}",
            kProviderUnavailable, trim_error_body(text.error().to_string()))));
    }
    co_return remember_transcription_result(status_key, std::move(text));
}

} // namespace

// The first source present decides, and its failure is final: with a recording id and bytes both
// given, a recording that fails to load is an error and the bytes are not tried.
Result<std::vector<std::uint8_t>> resolve_transcription_audio_data(std::optional<std::uint64_t> recording_id,
                                                                   const std::optional<std::string>& audio_data_base64,
                                                                   std::optional<std::vector<std::uint8_t>> audio_data) {
    if (recording_id) return commands::media::audio::stopped_audio_cache::load_stopped_native_audio(*recording_id);
    if (audio_data_base64) {
        const std::string_view trimmed = utils::text::trim(*audio_data_base64);
        // Blank text falls through to the raw bytes, but text that is present and does not decode
        // is refused even when bytes were also sent.
        if (!trimmed.empty()) {
            auto decoded = platform::encoding::base64_decode(trimmed);
            if (!decoded)
                return Err(AppError::validation_error(
                    fmt::format("Invalid base64 audio data: {}", decoded.error().detail())));
            return std::move(*decoded);
        }
    }
    // An empty vector passes here; the minimum size check in validate_transcription_request then
    // refuses it.
    if (audio_data) return std::move(*audio_data);
    return Err(AppError::validation_error("No audio data was provided"));
}

// Reports the first broken rule in the order size, duration, temperature. The bounds are
// inclusive: 1,024 bytes pass and 1,023 do not, and temperatures of exactly 0 and 1 are accepted.
// No temperature at all is valid too.
Result<void> validate_transcription_request(std::size_t audio_bytes, std::int64_t duration_ms,
                                            std::optional<float> temperature) {
    if (audio_bytes < kMinimumTranscriptionAudioBytes)
        return Err(AppError::validation_error(fmt::format(
            "Audio data too small: {} bytes (minimum {} bytes required)", audio_bytes, kMinimumTranscriptionAudioBytes)));
    if (duration_ms <= 0) return Err(AppError::validation_error("Duration must be greater than 0"));
    // A NaN fails both comparisons and so counts as outside.
    if (temperature && !(*temperature >= 0.0f && *temperature <= 1.0f))
        return Err(AppError::validation_error("Temperature must be between 0 and 1"));
    return {};
}

// Hands the outcome back unchanged, so that a caller can record and return it in one expression.
Result<std::string> remember_transcription_result(const std::string& status_key, Result<std::string> outcome) {
    if (outcome) {
        remember_provider_success(status_key);
    } else {
        remember_provider_failure(status_key, outcome.error().detail());
    }
    return outcome;
}

platform::async::Task<Result<TranscriptionResponse>> transcribe_audio(std::shared_ptr<platform::shell::AppHandle> app,
                                                                      TranscribeAudioRequest request) {
    // Moves the bytes out of the request, so from here on the audio is reached only through this
    // result.
    auto audio = resolve_transcription_audio_data(request.recording_id, request.audio_data_base64,
                                                  std::move(request.audio_data));
    if (!audio) co_return Err(std::move(audio).error());
    if (auto valid = validate_transcription_request(audio->size(), request.duration_ms, request.temperature); !valid)
        co_return Err(std::move(valid).error());

    // The lambda owns copies: the shared pointer keeps the app handle alive on the worker, and the
    // model and session id are copied because the request is still read afterwards.
    auto prepared = co_await platform::async::spawn_blocking(
        [app, model = request.model, session_id = request.session_id] {
            return prepare_transcription(*app, model, session_id);
        });
    if (!prepared) co_return Err(std::move(prepared).error());
    auto mime_type = get_mime_type_from_filename(request.filename);
    if (!mime_type) co_return Err(std::move(mime_type).error());

    // Must stay ahead of the provider calls, which move the audio away and would leave its size
    // meaningless. Only metadata is logged, not the prompt or the audio.
    LOG_INFO(kTranscriptionLogTarget,
             "Transcribing audio: provider={}, file={}, size={} bytes, duration={}ms, mime_type={}, language={}, "
             "model={}, session_id={}",
             prepared->provider, request.filename, audio->size(), request.duration_ms, request.mime_type,
             transcription_debug_text(request.language), prepared->model,
             transcription_debug_text(request.session_id));

    auto store = secure_storage::registered_store(*app);
    // Starts as the refusal, so a provider that matches neither branch below ends in an error
    // instead of an empty transcript.
    Result<std::string> text = Err(AppError::validation_error(
        fmt::format("Unsupported transcription provider: {}", error::cap_input(prepared->provider))));
    if (prepared->provider == kOpenAiProvider) {
        text = co_await transcribe_with_openai_provider(std::move(store), prepared->model, std::move(*audio),
                                                        request.filename, std::move(*mime_type), request.language,
                                                        request.temperature, prepared->prompt);
    } else if (prepared->provider == kGeminiProvider) {
        text = co_await transcribe_with_gemini_provider(std::move(store), prepared->model, std::move(*audio),
                                                        std::move(*mime_type), request.temperature, prepared->prompt);
    }
    // Leaving here keeps a stopped recording in its cache for another attempt; the removal below
    // is reached only with a transcript in hand.
    if (!text) co_return Err(std::move(text).error());
    if (request.recording_id) commands::media::audio::stopped_audio_cache::remove_stopped_native_audio(*request.recording_id);
    co_return TranscriptionResponse{std::move(*text)};
}

} // namespace tovalo::commands::media::voice_transcription
