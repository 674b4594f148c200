// Whether the configured speech-to-text provider can be used right now: a
// stored key and a provider that accepts the silent test recording, with the
// outcome kept in the provider cache.
#pragma once

#include "commands/media/voice_transcription/models.hpp"
#include "commands/media/voice_transcription/provider_cache.hpp"
#include "error/app_error.hpp"
#include "platform/async/task_fwd.hpp"

#include <memory>
#include <string>

namespace tovalo::platform::keyring {
class SecretStore;
}
namespace tovalo::platform::shell {
class AppHandle;
}

namespace tovalo::commands::media::voice_transcription {

inline constexpr std::string_view kOpenAiKeySecret = "openai_api_key";
inline constexpr std::string_view kGeminiKeySecret = "gemini_api_key";

// Every outcome is remembered, the missing and unreadable key included.
platform::async::Task<ProviderOutcome> check_openai_provider(std::shared_ptr<platform::keyring::SecretStore> store,
                                                             std::string model, bool force_refresh);
// Key failures are not remembered, so a key stored later is probed at once.
platform::async::Task<ProviderOutcome> check_gemini_provider(std::shared_ptr<platform::keyring::SecretStore> store,
                                                             std::string model, bool force_refresh);

// The check of the stored provider and model; fails only when the settings
// cannot be resolved.
platform::async::Task<Result<VoiceTranscriptionProviderCheck>> check_voice_transcription_provider(
    std::shared_ptr<platform::shell::AppHandle> app, bool force_refresh);

} // namespace tovalo::commands::media::voice_transcription
