// The voice transcription choice: the provider and each provider's model in
// three rows of app_settings, their defaults and normalisation, and the rules
// that pick the provider, model and MIME type of one request.
#pragma once

#include "commands/media/voice_transcription/models.hpp"
#include "error/app_error.hpp"

#include <optional>
#include <string>
#include <string_view>

namespace tovalo::db_utils {
class SettingsRepository;
}
namespace tovalo::platform::shell {
class AppHandle;
}

namespace tovalo::commands::media::voice_transcription {

inline constexpr std::string_view kProviderSettingKey = "voice.transcription.provider";
inline constexpr std::string_view kOpenAiModelSettingKey = "voice.transcription.openai_model";
inline constexpr std::string_view kGeminiModelSettingKey = "voice.transcription.gemini_model";

inline constexpr std::string_view kOpenAiProvider = "openai";
inline constexpr std::string_view kGeminiProvider = "gemini";
inline constexpr std::string_view kDefaultOpenAiTranscriptionModel = "gpt-4o-transcribe";
inline constexpr std::string_view kDefaultGeminiTranscriptionModel = "gemini-flash-latest";

// Trimmed and ASCII lower-cased; blank is "openai". VALIDATION_ERROR
// "Unsupported transcription provider: {}" otherwise.
Result<std::string> normalize_transcription_provider(std::string_view provider);
// Trimmed, then an exact match of the provider's supported models; the
// refusal quotes the value as passed.
Result<std::string> normalize_openai_transcription_model(std::string_view model);
Result<std::string> normalize_gemini_transcription_model(std::string_view model);

// Provider, then OpenAI model, then Gemini model; the first failure wins.
Result<VoiceTranscriptionSettings> build_voice_transcription_settings(std::string_view provider,
                                                                      std::string_view openai_model,
                                                                      std::string_view gemini_model);
// The stored rows with their defaults, normalised: an invalid stored value is
// reported, never replaced by the default.
Result<VoiceTranscriptionSettings> resolve_voice_transcription_settings(const db_utils::SettingsRepository& settings);
Result<VoiceTranscriptionSettings> resolve_voice_transcription_settings(const platform::shell::AppHandle& app);
// Writes the three rows in order and then empties the provider cache.
Result<VoiceTranscriptionSettings> save_voice_transcription_settings(const db_utils::SettingsRepository& settings,
                                                                     std::string_view provider,
                                                                     std::string_view openai_model,
                                                                     std::string_view gemini_model);

// The provider a request uses: the settings' one unless it names a model.
Result<std::string> resolve_transcription_provider(const std::optional<std::string>& requested_model,
                                                   const VoiceTranscriptionSettings& settings);
Result<std::string> resolve_transcription_model(std::string_view provider,
                                                const std::optional<std::string>& requested_model,
                                                const VoiceTranscriptionSettings& settings);

// The MIME type an audio file name's extension implies.
Result<std::string> get_mime_type_from_filename(std::string_view filename);

} // namespace tovalo::commands::media::voice_transcription
