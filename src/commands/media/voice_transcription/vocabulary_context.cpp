/*
 * Gathers the stored personal vocabulary and builds from it the prompt for a provider, either one
 * hinted by the caller or the one in the settings. Global and project vocabulary are joined into
 * one labelled text, which transcription requests also fetch from here. That text then goes
 * through the same budget and prompt builder as a request, so both arrive at the same prompt for
 * the same provider and project.
 */
#include "commands/media/voice_transcription/vocabulary_context.hpp"

#include "commands/media/voice_transcription/settings.hpp"
#include "commands/media/voice_transcription/transcription_prompt.hpp"
#include "db_utils/registered_settings.hpp"
#include "db_utils/settings_repository.hpp"
#include "platform/text/ascii.hpp"
#include "utils/text/unicode.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <vector>

namespace tovalo::commands::media::voice_transcription {

// Either read failing ends the call, so a partial vocabulary is never returned. Global "abc" and
// project "def" give "Global vocabulary:\nabc\n\nProject vocabulary:\ndef". The global part comes
// first, so a tight prompt budget cuts the project part first.
Result<std::optional<std::string>> fetch_personal_vocabulary_content(
    const db_utils::SettingsRepository& settings, const std::optional<std::string>& project_directory) {
    const auto global = TRY(settings.get_project_personal_vocabulary(std::nullopt));
    std::optional<runtime::PersonalVocabulary> project;
    if (project_directory) project = TRY(settings.get_project_personal_vocabulary(project_directory));

    std::vector<std::string> parts;
    const std::string_view global_text = utils::text::trim(global.content);
    if (!global_text.empty()) parts.push_back(fmt::format("Global vocabulary:\n{}", global_text));
    if (project) {
        const std::string_view project_text = utils::text::trim(project->content);
        // Compared after trimming: a project text equal to the global one would only spend prompt
        // bytes twice.
        if (!project_text.empty() && project_text != global_text)
            parts.push_back(fmt::format("Project vocabulary:\n{}", project_text));
    }
    // No vocabulary is an empty optional rather than an empty string, which
    // voice_transcription_context relies on for its flag.
    if (parts.empty()) return std::optional<std::string>{};
    return std::optional<std::string>(fmt::format("{}", fmt::join(parts, "\n\n")));
}

// Turns a blank directory into none, so that fetch_personal_vocabulary_content skips the project
// read.
std::optional<std::string> normalized_project_directory(const std::optional<std::string>& project_directory) {
    if (!project_directory) return std::nullopt;
    const std::string_view trimmed = utils::text::trim(*project_directory);
    if (trimmed.empty()) return std::nullopt;
    return std::string(trimmed);
}

// A hint that is not blank wins and the stored choice is not read; an unsupported hint is an
// error, not a reason to use the settings.
Result<VoiceTranscriptionContext> voice_transcription_context(const db_utils::SettingsRepository& settings,
                                                              const std::optional<std::string>& provider_hint,
                                                              const std::optional<std::string>& project_directory) {
    std::string provider;
    const std::string_view hint = provider_hint ? utils::text::trim(*provider_hint) : std::string_view{};
    if (!hint.empty()) {
        std::string lowered(hint);
        for (char& c : lowered) c = platform::text::ascii_lower(c);
        // Accepts "google" as another name for Gemini: " Google " is trimmed and lowered to
        // "google" and becomes "gemini". Other names go through the usual normalisation.
        provider = lowered == "google" ? std::string(kGeminiProvider) : TRY(normalize_transcription_provider(lowered));
    } else {
        // Resolves the whole stored choice, so an invalid stored model is reported here too,
        // although only the provider is used.
        provider = TRY(resolve_voice_transcription_settings(settings)).provider;
    }
    const auto vocabulary = TRY(fetch_personal_vocabulary_content(settings, normalized_project_directory(project_directory)));
    auto prompt = transcription_prompt::build_transcription_prompt(vocabulary,
                                                                   transcription_prompt::prompt_budget_for(provider));
    VoiceTranscriptionContext context;
    context.prompt = prompt ? std::move(*prompt) : std::string(transcription_prompt::default_transcription_prompt());
    // Says that vocabulary is stored, even where the budget cut part of it from the prompt.
    context.has_personal_vocabulary = vocabulary.has_value();
    return context;
}

Result<VoiceTranscriptionContext> voice_transcription_context(const platform::shell::AppHandle& app,
                                                              const std::optional<std::string>& provider_hint,
                                                              const std::optional<std::string>& project_directory) {
    auto settings = TRY(db_utils::registered_settings(app));
    return voice_transcription_context(*settings, provider_hint, project_directory);
}

} // namespace tovalo::commands::media::voice_transcription
