/*
 * Finds out whether the configured transcription provider can be used now. The settings name the
 * provider and model, and the matching check looks in the cache, then loads the API key and sends
 * a small test request. The outcome is remembered for later checks, except for Gemini key
 * problems. An unusable provider is reported inside the returned record, while a failure to
 * resolve the settings fails the call.
 */
#include "commands/media/voice_transcription/provider_check.hpp"

#include "commands/media/voice_transcription/providers/endpoints.hpp"
#include "commands/media/voice_transcription/providers/gemini.hpp"
#include "commands/media/voice_transcription/providers/openai.hpp"
#include "commands/media/voice_transcription/providers/probe_wav.hpp"
#include "commands/media/voice_transcription/settings.hpp"
#include "platform/async/runtime.hpp"
#include "platform/shell/app_handle.hpp"
#include "secure_storage/secure_storage.hpp"

#include <fmt/format.h>

namespace tovalo::commands::media::voice_transcription {

namespace {

platform::async::Task<ProviderOutcome> probe_openai_provider(std::shared_ptr<platform::keyring::SecretStore> store,
                                                             std::string model) {
    auto key = secure_storage::load_secret(store.get(), kOpenAiKeySecret);
    // The result has two layers: the outer one says whether the store could be read, the inner one
    // whether a key is stored. The user is told which of the two went wrong.
    if (!key) co_return std::unexpected(marked_failure("The OpenAI key could not be read. Check Settings > API Keys."));
    if (!*key) co_return std::unexpected(marked_failure("Add an OpenAI API key in Settings > API Keys."));
    // A generated sound goes out in a real transcription request, so key, model and service are
    // tested together.
    const auto probe = providers::provider_probe::build_transcription_probe_wav();
    auto form = providers::openai::build_form(model, probe, providers::provider_probe::kProbeFilename, std::nullopt,
                                              providers::provider_probe::kProbeMimeType, std::nullopt, "");
    if (!form) co_return std::unexpected(form.error().to_string());
    const auto client = providers::openai_transcription_client();
    auto sent = co_await client.send_transcription(std::move(**key), std::move(*form));
    if (!sent) co_return std::unexpected(std::move(sent).error());
    co_return ProviderOutcome{};
}

} // namespace

platform::async::Task<ProviderOutcome> check_openai_provider(std::shared_ptr<platform::keyring::SecretStore> store,
                                                             std::string model, bool force_refresh) {
    const std::string key = openai_status_key(model);
    // The old outcome must go before the lookup, or a forced check would be answered with it. The
    // new outcome is stored whether or not the check was forced.
    if (force_refresh) forget_provider_status(key);
    if (auto cached = cached_provider_status(key)) co_return std::move(*cached);
    auto outcome = co_await probe_openai_provider(std::move(store), std::move(model));
    if (outcome) {
        remember_provider_success(key);
    } else {
        // This covers each failure of the probe, a missing key included, so the same text is
        // answered for 300 s unless a check is forced or the cache is emptied.
        remember_provider_failure(key, outcome.error());
    }
    co_return outcome;
}

platform::async::Task<ProviderOutcome> check_gemini_provider(std::shared_ptr<platform::keyring::SecretStore> store,
                                                             std::string model, bool force_refresh) {
    const std::string key = gemini_status_key(model);
    if (force_refresh) forget_provider_status(key);
    if (auto cached = cached_provider_status(key)) co_return std::move(*cached);
    auto api_key = secure_storage::load_secret(store.get(), kGeminiKeySecret);
    // Key problems return without being remembered, so the next check looks at the store again;
    // the OpenAI check does remember them.
    if (!api_key)
        co_return std::unexpected(fmt::format("{}: Gemini transcription key status could not be checked. Details: {}",
                                              kProviderUnavailable, trim_error_body(api_key.error().to_string())));
    if (!*api_key)
        co_return std::unexpected(fmt::format(
            "{}: Gemini transcription needs a Gemini API key. Add it in Settings > API Keys.", kProviderUnavailable));
    auto probed = co_await providers::gemini::probe_gemini_transcription_provider(std::move(**api_key), model);
    if (!probed) {
        std::string failure = fmt::format(
            "{}: Gemini transcription preflight failed. Add or verify the Gemini API key in Settings > API Keys. "
            "Details: {}",
            kProviderUnavailable, trim_error_body(probed.error().to_string()));
        // The full sentence is stored, so a cached failure reads the same as the fresh one.
        remember_provider_failure(key, failure);
        co_return std::unexpected(std::move(failure));
    }
    remember_provider_success(key);
    co_return ProviderOutcome{};
}

platform::async::Task<Result<VoiceTranscriptionProviderCheck>> check_voice_transcription_provider(
    std::shared_ptr<platform::shell::AppHandle> app, bool force_refresh) {
    auto settings = co_await platform::async::spawn_blocking(
        [app] { return resolve_voice_transcription_settings(*app); });
    if (!settings) co_return Err(std::move(settings).error());
    auto store = secure_storage::registered_store(*app);

    VoiceTranscriptionProviderCheck check;
    check.provider = settings->provider;
    // A provider other than Gemini takes the OpenAI model and the OpenAI check.
    const bool gemini = settings->provider == kGeminiProvider;
    check.model = gemini ? settings->gemini_model : settings->openai_model;
    ProviderOutcome outcome;
    if (gemini) {
        outcome = co_await check_gemini_provider(std::move(store), check.model, force_refresh);
    } else {
        outcome = co_await check_openai_provider(std::move(store), check.model, force_refresh);
    }
    check.available = outcome.has_value();
    // The text becomes part of a successful answer: available false with a message is a finding,
    // not a command error.
    if (!outcome) check.issue_message = std::move(outcome).error();
    check.can_use_gemini = !gemini;
    check.can_use_openai_billing = settings->provider == kOpenAiProvider;
    co_return check;
}

} // namespace tovalo::commands::media::voice_transcription
