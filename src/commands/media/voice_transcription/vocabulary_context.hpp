// The personal vocabulary text of a transcription (the global vocabulary and
// the current project's) and the provider-aware context record that the
// remote API hands to a remote client.
#pragma once

#include "commands/media/voice_transcription/models.hpp"
#include "error/app_error.hpp"

#include <optional>
#include <string>

namespace tovalo::db_utils {
class SettingsRepository;
}
namespace tovalo::platform::shell {
class AppHandle;
}

namespace tovalo::commands::media::voice_transcription {

// "Global vocabulary:\n{}" and "Project vocabulary:\n{}" joined by a blank
// line; a project text equal to the global one is used once. None when both
// are blank.
Result<std::optional<std::string>> fetch_personal_vocabulary_content(
    const db_utils::SettingsRepository& settings, const std::optional<std::string>& project_directory);

// Trimmed; none when absent or blank.
std::optional<std::string> normalized_project_directory(const std::optional<std::string>& project_directory);

// The prompt for the provider of `provider_hint` ("google" meaning Gemini),
// or of the stored settings when the hint is absent or blank, with the
// vocabulary of the project.
Result<VoiceTranscriptionContext> voice_transcription_context(const db_utils::SettingsRepository& settings,
                                                              const std::optional<std::string>& provider_hint,
                                                              const std::optional<std::string>& project_directory);
Result<VoiceTranscriptionContext> voice_transcription_context(const platform::shell::AppHandle& app,
                                                              const std::optional<std::string>& provider_hint,
                                                              const std::optional<std::string>& project_directory);

} // namespace tovalo::commands::media::voice_transcription
