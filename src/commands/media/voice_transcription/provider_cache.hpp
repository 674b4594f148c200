// The cache of voice transcription provider outcomes (TRANSCRIPTION_PROVIDER_STATUS_CACHE):
// per status key ("openai:{model}" or "gemini:{model}") a success for 900 s or
// a failure text for 300 s, on the global runtime's monotonic clock. The
// provider check and the Gemini transcriptions read and write it; a stored or
// removed API key and a saved voice setting change what a check would find,
// so those commands empty it and the next check is made afresh.
#pragma once

#include <chrono>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace tovalo::commands::media::voice_transcription {

// Every provider failure text begins with this marker, ": " and a sentence.
inline constexpr std::string_view kProviderUnavailable = "VOICE_TRANSCRIPTION_PROVIDER_UNAVAILABLE";
inline constexpr std::chrono::seconds kProviderSuccessLifetime{900};
inline constexpr std::chrono::seconds kProviderFailureLifetime{300};

// Success, or the failure text shown to the user.
using ProviderOutcome = std::expected<void, std::string>;

// "{marker}: {sentence}".
std::string marked_failure(std::string_view sentence);

std::string openai_status_key(std::string_view model);
std::string gemini_status_key(std::string_view model);

// Nothing when no entry is held or it has expired (and is then removed).
std::optional<ProviderOutcome> cached_provider_status(std::string_view key);
void remember_provider_success(std::string_view key);
void remember_provider_failure(std::string_view key, std::string text);
void forget_provider_status(std::string_view key);
// Empties TRANSCRIPTION_PROVIDER_STATUS_CACHE.
void clear_voice_transcription_provider_cache();

// Trimmed; past 500 characters its first 500 and "...".
std::string trim_error_body(std::string_view text);

} // namespace tovalo::commands::media::voice_transcription
