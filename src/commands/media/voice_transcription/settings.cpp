/*
 * Reads, validates and stores the dictation provider and its models, and works out which provider,
 * model and MIME type one transcription uses. Loading and saving both go through
 * build_voice_transcription_settings, so the settings they return hold only supported values. For
 * a single request, resolve_transcription_provider comes first and its result is passed to
 * resolve_transcription_model; both let a requested model override the settings. Saving also
 * empties the provider cache, which holds the outcomes of earlier checks.
 */
#include "commands/media/voice_transcription/settings.hpp"

#include "commands/media/voice_transcription/provider_cache.hpp"
#include "db_utils/registered_settings.hpp"
#include "db_utils/settings_repository.hpp"
#include "error/app_error.hpp"
#include "platform/text/ascii.hpp"
#include "platform/text/utf8.hpp"
#include "utils/text/unicode.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <array>
#include <utility>

namespace tovalo::commands::media::voice_transcription {

namespace {

// One list per provider, used for matching and for the error text. Another model added here must
// also be known to resolve_transcription_provider, which compares with the two defaults directly.
constexpr std::array<std::string_view, 1> kSupportedOpenAiTranscriptionModels = {kDefaultOpenAiTranscriptionModel};
constexpr std::array<std::string_view, 1> kSupportedGeminiTranscriptionModels = {kDefaultGeminiTranscriptionModel};

// Keys are lowercase and without the dot, because the lookup lowers the extension first. Two
// extensions may share one type, as m4a and mp4 do.
constexpr std::array<std::pair<std::string_view, std::string_view>, 8> kTranscriptionMimeTypes = {{
    {"wav", "audio/wav"},
    {"mp3", "audio/mpeg"},
    {"m4a", "audio/mp4"},
    {"mp4", "audio/mp4"},
    {"ogg", "audio/ogg"},
    {"aac", "audio/aac"},
    {"webm", "audio/webm"},
    {"flac", "audio/flac"},
}};

std::string ascii_lowercase_copy(std::string_view text) {
    std::string out(text);
    for (char& c : out) c = platform::text::ascii_lower(c);
    return out;
}

// Surrounding whitespace is ignored, but case is not, unlike in provider names. A blank model is
// refused, not replaced by the default. The error quotes the input as given, passed through
// cap_input, and lists the supported models.
template <std::size_t N>
Result<std::string> normalize_transcription_model(std::string_view model, std::string_view provider_label,
                                                  const std::array<std::string_view, N>& supported) {
    const std::string_view trimmed = utils::text::trim(model);
    for (const auto candidate : supported)
        if (trimmed == candidate) return std::string(trimmed);
    return Err(AppError::validation_error(fmt::format("Unsupported {} transcription model: {}. Supported models: {}",
                                                      provider_label, error::cap_input(model), fmt::join(supported, ", "))));
}

// The fallback stands in only for a setting that was never stored. A stored empty text is returned
// as it is, and a failed read is passed on as an error instead of being hidden by the default.
Result<std::string> setting_or(const db_utils::SettingsRepository& settings, std::string_view key,
                               std::string_view fallback) {
    auto stored = TRY(settings.get_setting(key));
    return stored ? std::move(*stored) : std::string(fallback);
}

} // namespace

Result<std::string> normalize_transcription_provider(std::string_view provider) {
    const std::string normalized = ascii_lowercase_copy(utils::text::trim(provider));
    // A blank name selects OpenAI, so an empty stored provider still resolves, whereas an empty
    // stored model fails validation.
    if (normalized.empty()) return std::string(kOpenAiProvider);
    if (normalized == kOpenAiProvider || normalized == kGeminiProvider) return normalized;
    return Err(AppError::validation_error(fmt::format("Unsupported transcription provider: {}", error::cap_input(normalized))));
}

Result<std::string> normalize_openai_transcription_model(std::string_view model) {
    return normalize_transcription_model(model, "OpenAI", kSupportedOpenAiTranscriptionModels);
}

Result<std::string> normalize_gemini_transcription_model(std::string_view model) {
    return normalize_transcription_model(model, "Gemini", kSupportedGeminiTranscriptionModels);
}

// All three values must be valid, including the model of the provider not selected. The first
// failure ends the check, in the order provider, OpenAI model, Gemini model.
Result<VoiceTranscriptionSettings> build_voice_transcription_settings(std::string_view provider,
                                                                      std::string_view openai_model,
                                                                      std::string_view gemini_model) {
    VoiceTranscriptionSettings out;
    out.provider = TRY(normalize_transcription_provider(provider));
    out.openai_model = TRY(normalize_openai_transcription_model(openai_model));
    out.gemini_model = TRY(normalize_gemini_transcription_model(gemini_model));
    return out;
}

Result<VoiceTranscriptionSettings> resolve_voice_transcription_settings(const db_utils::SettingsRepository& settings) {
    const std::string provider = TRY(setting_or(settings, kProviderSettingKey, kOpenAiProvider));
    const std::string openai_model = TRY(setting_or(settings, kOpenAiModelSettingKey, kDefaultOpenAiTranscriptionModel));
    const std::string gemini_model = TRY(setting_or(settings, kGeminiModelSettingKey, kDefaultGeminiTranscriptionModel));
    return build_voice_transcription_settings(provider, openai_model, gemini_model);
}

Result<VoiceTranscriptionSettings> resolve_voice_transcription_settings(const platform::shell::AppHandle& app) {
    // Kept in a local because the call below works on the repository it points to.
    auto settings = TRY(db_utils::registered_settings(app));
    return resolve_voice_transcription_settings(*settings);
}

Result<VoiceTranscriptionSettings> save_voice_transcription_settings(const db_utils::SettingsRepository& settings,
                                                                     std::string_view provider,
                                                                     std::string_view openai_model,
                                                                     std::string_view gemini_model) {
    // Everything is validated before the first write, so a rejected value leaves the stored
    // settings and the cache untouched. The normalised texts are stored, not the caller's.
    auto normalized = TRY(build_voice_transcription_settings(provider, openai_model, gemini_model));
    TRY(settings.set_setting(kProviderSettingKey, normalized.provider));
    TRY(settings.set_setting(kOpenAiModelSettingKey, normalized.openai_model));
    TRY(settings.set_setting(kGeminiModelSettingKey, normalized.gemini_model));
    // A changed provider or model must be probed afresh.
    clear_voice_transcription_provider_cache();
    return normalized;
}

// The requested model decides the provider: asking for the Gemini model selects Gemini even when
// the settings say OpenAI. A missing or blank request follows the settings, and an unknown model
// is an error, with no fallback.
Result<std::string> resolve_transcription_provider(const std::optional<std::string>& requested_model,
                                                   const VoiceTranscriptionSettings& settings) {
    if (!requested_model) return settings.provider;
    const std::string_view trimmed = utils::text::trim(*requested_model);
    if (trimmed.empty()) return settings.provider;
    if (trimmed == kDefaultGeminiTranscriptionModel) return std::string(kGeminiProvider);
    if (trimmed == kDefaultOpenAiTranscriptionModel) return std::string(kOpenAiProvider);
    return Err(AppError::validation_error(fmt::format("Unsupported transcription model: {}", error::cap_input(trimmed))));
}

Result<std::string> resolve_transcription_model(std::string_view provider,
                                                const std::optional<std::string>& requested_model,
                                                const VoiceTranscriptionSettings& settings) {
    // The provider is compared exactly, with no trimming or lowering, so callers should pass a
    // name that has already been normalised.
    const bool is_openai = provider == kOpenAiProvider;
    if (!is_openai && provider != kGeminiProvider)
        return Err(AppError::validation_error(fmt::format("Unsupported transcription provider: {}", error::cap_input(provider))));
    const std::string_view trimmed = requested_model ? utils::text::trim(*requested_model) : std::string_view{};
    // The requested model must belong to the given provider: the Gemini model together with OpenAI
    // is a validation error, not a switch of provider.
    if (!trimmed.empty())
        return is_openai ? normalize_openai_transcription_model(trimmed) : normalize_gemini_transcription_model(trimmed);
    return is_openai ? settings.openai_model : settings.gemini_model;
}

Result<std::string> get_mime_type_from_filename(std::string_view filename) {
    // The directory is cut off first, so that a dot in it is not taken for an extension:
    // "a.mp3/clip" has none. Of several dots the last one counts, so "memo.v2.WAV" gives "WAV",
    // which is then matched as "wav".
    std::string_view component = filename;
    if (const auto slash = component.find_last_of('/'); slash != std::string_view::npos)
        component = component.substr(slash + 1);
    std::string_view extension;
    // A lone leading dot names a hidden file, not an extension.
    if (const auto dot = component.find_last_of('.'); dot != std::string_view::npos && dot > 0)
        extension = component.substr(dot + 1);
    // An extension that is not UTF-8 counts as none.
    if (!platform::text::is_valid_utf8(extension)) extension = {};
    // Reached by "clip", "clip." and ".mp3" alike. Because invalid UTF-8 was dropped above, the
    // last error below can quote the extension as text.
    if (extension.empty()) return Err(AppError::validation_error("Audio file has no extension"));
    const std::string lowered = ascii_lowercase_copy(extension);
    for (const auto& [known, mime] : kTranscriptionMimeTypes)
        if (lowered == known) return std::string(mime);
    return Err(AppError::validation_error(
        fmt::format("Unsupported audio file extension for transcription: .{}", extension)));
}

} // namespace tovalo::commands::media::voice_transcription
