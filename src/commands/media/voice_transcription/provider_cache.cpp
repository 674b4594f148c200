/*
 * Remembers for a limited time whether a transcription provider worked, so that repeated checks
 * need not ask it again. Outcomes are stored with the moment they expire in one map for the whole
 * process, and a mutex guards access to it. An expired entry goes when it is looked up; no timer
 * removes it. Reading and writing must use the same key function, as the provider prefix keeps
 * equal model names apart.
 */
#include "commands/media/voice_transcription/provider_cache.hpp"

#include "platform/async/runtime.hpp"
#include "utils/text/characters.hpp"
#include "utils/text/unicode.hpp"

#include <fmt/format.h>

#include <map>
#include <mutex>

namespace tovalo::commands::media::voice_transcription {

namespace {

using ProviderCacheInstant = std::chrono::steady_clock::time_point;

struct CachedTranscriptionProviderStatus {
    bool ok = false;
    std::optional<std::string> error;
    ProviderCacheInstant expires_at;
};

struct TranscriptionProviderStatusCache {
    std::mutex mutex;
    // std::less<> lets a string_view be looked up without building a string.
    std::map<std::string, CachedTranscriptionProviderStatus, std::less<>> entries;
};

TranscriptionProviderStatusCache& provider_status_cache() {
    // Never destroyed: a transcription may still finish while the process exits.
    static auto* cache = new TranscriptionProviderStatusCache();
    return *cache;
}

ProviderCacheInstant provider_cache_now() { return platform::async::Runtime::global().clock().monotonic_now(); }

void remember_provider_status(std::string_view key, CachedTranscriptionProviderStatus status) {
    auto& cache = provider_status_cache();
    std::lock_guard lock(cache.mutex);
    // A newer outcome replaces the older one along with its expiry, so a success wipes out an
    // earlier failure.
    cache.entries.insert_or_assign(std::string(key), std::move(status));
}

} // namespace

std::string marked_failure(std::string_view sentence) { return fmt::format("{}: {}", kProviderUnavailable, sentence); }

std::string openai_status_key(std::string_view model) { return fmt::format("openai:{}", model); }
std::string gemini_status_key(std::string_view model) { return fmt::format("gemini:{}", model); }

std::optional<ProviderOutcome> cached_provider_status(std::string_view key) {
    const auto now = provider_cache_now();
    auto& cache = provider_status_cache();
    std::lock_guard lock(cache.mutex);
    auto found = cache.entries.find(key);
    if (found == cache.entries.end()) return std::nullopt;
    // A success stored at second 1000 is served up to and including second 1900; the first lookup
    // after that removes it.
    if (now > found->second.expires_at) {
        cache.entries.erase(found);
        return std::nullopt;
    }
    // The outer optional says whether anything is known, the inner value whether the provider
    // worked, so callers must test both.
    if (found->second.ok) return ProviderOutcome{};
    if (found->second.error) return std::unexpected(*found->second.error);
    return std::unexpected(marked_failure("Transcription provider unavailable."));
}

void remember_provider_success(std::string_view key) {
    remember_provider_status(key, {true, std::nullopt, provider_cache_now() + kProviderSuccessLifetime});
}

void remember_provider_failure(std::string_view key, std::string text) {
    remember_provider_status(key, {false, std::move(text), provider_cache_now() + kProviderFailureLifetime});
}

void forget_provider_status(std::string_view key) {
    auto& cache = provider_status_cache();
    std::lock_guard lock(cache.mutex);
    if (auto found = cache.entries.find(key); found != cache.entries.end()) cache.entries.erase(found);
}

void clear_voice_transcription_provider_cache() {
    auto& cache = provider_status_cache();
    std::lock_guard lock(cache.mutex);
    cache.entries.clear();
}

std::string trim_error_body(std::string_view text) {
    const std::string_view trimmed = utils::text::trim(text);
    // Exactly 500 characters pass unchanged; 620 come back as 503, the first 500 and three dots.
    if (utils::text::char_count(trimmed) <= 500) return std::string(trimmed);
    return fmt::format("{}...", utils::text::first_chars(trimmed, 500));
}

} // namespace tovalo::commands::media::voice_transcription
