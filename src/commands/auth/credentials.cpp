/*
 * Serves the status, store and removal commands of the API keys with three bodies shared by all
 * services. The service is a parameter of each body, and bind turns a body and a service into a
 * handler the registry can hold. Both changing commands write to the secret store first and drop
 * the voice transcription provider cache after that.
 */
#include "commands/auth/credentials.hpp"

#include "commands/media/voice_transcription/provider_cache.hpp"
#include "ipc/dispatcher.hpp"
#include "platform/async/runtime.hpp"
#include "secure_storage/secure_storage.hpp"
#include "utils/text/unicode.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace tovalo::commands::auth::credentials {

namespace {

using media::voice_transcription::clear_voice_transcription_provider_cache;

// The service bound to each command name.
template <platform::async::Task<ipc::IpcAnswer> (*Body)(ipc::CommandContext, ApiKeyService)>
ipc::SpawnedBody bind(ApiKeyService service) {
    // The service is captured by value, since the handler outlives this call. Its string views
    // stay valid because the constants passed in point at string literals.
    return ipc::SpawnedBody([service](ipc::CommandContext ctx) { return Body(std::move(ctx), service); });
}

} // namespace

platform::async::Task<ipc::IpcAnswer> api_key_status(ipc::CommandContext ctx, ApiKeyService service) {
    auto store = secure_storage::registered_store(*ctx.shell);
    // A failed read is answered as an error and not as "configured": false, so the page can tell a
    // store that could not be read from a key that was not set.
    auto stored = secure_storage::load_secret(store.get(), service.secret_name);
    if (!stored) co_return ipc::answer_serializable(std::move(stored).error());
    const bool configured = stored->has_value();
    co_return ipc::answer_json(nlohmann::json{{"configured", configured}});
}

platform::async::Task<ipc::IpcAnswer> store_api_key(ipc::CommandContext ctx, ApiKeyService service) {
    auto args = CO_ARG_TRY(ipc::CommandArgs::open(ctx));
    const std::string api_key = CO_ARG_TRY(args.string("apiKey"));
    // The view points into api_key, which must stay alive until the save is done.
    const std::string_view trimmed = utils::text::trim(api_key);
    // Input such as "   " trims to nothing and is refused before the store is touched, so a key
    // saved earlier stays in place.
    if (trimmed.empty()) {
        co_return ipc::answer_serializable(AppError::validation_error(fmt::format("{} cannot be empty", service.label)));
    }
    auto store = secure_storage::registered_store(*ctx.shell);
    if (auto saved = secure_storage::save_secret(store.get(), service.secret_name, trimmed); !saved) {
        co_return ipc::answer_serializable(std::move(saved).error());
    }
    // Reached only after a successful save; a failed one returns above and leaves the cache alone.
    clear_voice_transcription_provider_cache();
    co_return ipc::answer_null();
}

platform::async::Task<ipc::IpcAnswer> delete_api_key(ipc::CommandContext ctx, ApiKeyService service) {
    auto store = secure_storage::registered_store(*ctx.shell);
    if (auto deleted = secure_storage::delete_secret(store.get(), service.secret_name); !deleted) {
        co_return ipc::answer_serializable(std::move(deleted).error());
    }
    clear_voice_transcription_provider_cache();
    co_return ipc::answer_null();
}

void register_credential_commands(ipc::CommandRegistry& registry) {
    // Name and service are paired by hand, and a wrong pairing would still compile.
    MUST(registry.set("get_openai_api_key_status_command", bind<api_key_status>(kOpenAi)));
    MUST(registry.set("set_openai_api_key_command", bind<store_api_key>(kOpenAi)));
    MUST(registry.set("delete_openai_api_key_command", bind<delete_api_key>(kOpenAi)));
    MUST(registry.set("get_gemini_api_key_status_command", bind<api_key_status>(kGemini)));
    MUST(registry.set("set_gemini_api_key_command", bind<store_api_key>(kGemini)));
    MUST(registry.set("delete_gemini_api_key_command", bind<delete_api_key>(kGemini)));
}

} // namespace tovalo::commands::auth::credentials
