/*
 * Picks the product server in two independent ways: from environment variables, synchronously, or
 * from the settings database, on the blocking pool. The settings path tries the stored selection
 * through a normalizer, then maps the saved legal region to a production origin and writes that
 * origin back, so a later run finds a selection. Both paths answer with an optional and turn
 * failures into log lines or silence, so a caller sees only a server or nothing. Trimming happens
 * before a value is judged empty or compared.
 */
#include "app_setup/server_url/server_url.hpp"

#include "app_setup/server_url/production_origins.hpp"
#include "app_setup/server_url/server_url_rules.hpp"
#include "db_utils/settings_repository.hpp"
#include "platform/async/runtime.hpp"
#include "platform/log/log.hpp"
#include "platform/text/utf8.hpp"
#include "utils/text/unicode.hpp"

#include <array>
#include <cstdlib>

namespace tovalo::app_setup::server_url {

namespace {

constexpr std::string_view kLogTarget = "app::app_setup::server_url";
constexpr std::string_view kE2eVariable = "TOVALO_E2E_SERVER_URL";
constexpr std::string_view kServerVariable = "SERVER_URL";

#ifdef NDEBUG
constexpr bool kDebugBuild = false;
#else
constexpr bool kDebugBuild = true;
#endif

// Changes only the bytes A to Z, whatever the locale, so multi-byte UTF-8 sequences pass through
// untouched.
std::string ascii_lower(std::string_view text) {
    std::string out(text);
    for (auto& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

std::optional<std::string> env_value(std::string_view name) {
    // getenv needs a terminated string, which a string_view does not promise, hence the temporary
    // copy of the name.
    const char* raw = std::getenv(std::string(name).c_str());
    if (!raw) return std::nullopt;
    const std::string_view value(raw);
    if (!platform::text::is_valid_utf8(value)) return std::nullopt;
    const auto trimmed = utils::text::trim(value);
    if (trimmed.empty()) return std::nullopt;
    return std::string(trimmed);
}

std::optional<std::string> resolve_blocking(const std::shared_ptr<platform::sql::Pool>& pool,
                                            const ServerUrlNormalizer& normalize) {
    const db_utils::SettingsRepository settings(pool);
    // A failed read of the selection goes on with the region, without a log line.
    if (auto stored = settings.get_setting(kSelectedServerUrlKey); stored && *stored) {
        const auto trimmed = utils::text::trim(**stored);
        if (!trimmed.empty()) {
            // A selection the normalizer refuses is not an end: it is logged, and the region
            // lookup below may overwrite it with a production origin.
            auto normalised = normalize(trimmed);
            if (normalised) return std::move(*normalised);
            LOG_WARN(kLogTarget, "Ignoring invalid persisted server URL: {}", normalised.error().to_string());
        }
    }
    auto region = settings.get_setting(kUserLegalRegionKey);
    if (!region) {
        LOG_WARN(kLogTarget, "Failed to read saved legal region for server URL fallback: {}",
                 region.error().to_string());
        return std::nullopt;
    }
    if (!*region) return std::nullopt;
    auto server = production_server_url_for_region(**region);
    if (!server) return std::nullopt;
    // The write-back affects only later runs. When it fails, the server found is still returned,
    // and the next call derives it from the region again.
    if (auto healed = settings.set_setting(kSelectedServerUrlKey, *server); healed) {
        LOG_INFO(kLogTarget, "Healed selected server URL from saved region to supported production origin: {}", *server);
    } else {
        LOG_WARN(kLogTarget, "Failed to heal persisted selected server URL from saved region: {}",
                 healed.error().to_string());
    }
    return server;
}

// Built outside a coroutine body: see the spawn_blocking pitfall in docs/architecture.md.
platform::async::Task<std::optional<std::string>> resolve_on_blocking_pool(std::shared_ptr<platform::sql::Pool> pool,
                                                                         ServerUrlNormalizer normalize) {
    // The lambda owns the pool reference and the normalizer, so both live until the blocking job
    // has run, whatever the caller does with its own.
    return platform::async::spawn_blocking(
        [pool = std::move(pool), normalize = std::move(normalize)] { return resolve_blocking(pool, normalize); });
}

} // namespace

std::optional<std::string> production_server_url_for_region(std::string_view region) {
    static constexpr std::array<std::string_view, 4> kEu{"eu", "europe", "european union", "european-union"};
    static constexpr std::array<std::string_view, 4> kUs{"us", "usa", "united states", "united-states"};
    // For example, " European Union " becomes "european union", which is in kEu and gives the EU
    // origin; "Europe/Paris" equals no listed name and gives nothing.
    const auto key = ascii_lower(utils::text::trim(region));
    for (auto name : kEu)
        if (key == name) return std::string(kEuProductionOrigin);
    for (auto name : kUs)
        if (key == name) return std::string(kUsProductionOrigin);
    return std::nullopt;
}

std::optional<std::string> resolve_server_url_override_from_env() {
    return resolve_server_url_override_from_env(kDebugBuild);
}

std::optional<std::string> resolve_server_url_override_from_env(bool debug_build) {
    // Read first because it outranks SERVER_URL. Outside debug builds its presence also ends the
    // function, so at most one of the two warnings is logged per call.
    auto e2e = env_value(kE2eVariable);
    if (debug_build && e2e) return e2e;
    if (e2e) {
        LOG_WARN(kLogTarget, "Ignoring TOVALO_E2E_SERVER_URL override outside debug builds");
        return std::nullopt;
    }
    auto server = env_value(kServerVariable);
    if (debug_build) return server;
    if (server) LOG_WARN(kLogTarget, "Ignoring SERVER_URL override outside debug builds");
    return std::nullopt;
}

platform::async::Task<std::optional<std::string>> resolve_selected_server_url_from_settings(
    std::shared_ptr<platform::sql::Pool> pool, ServerUrlNormalizer normalize) {
    // Calling an empty std::function throws, so the default has to be in place before the job is
    // handed over.
    if (!normalize) normalize = &app_setup::server_url::normalize_selected_server_url;
    auto resolved = co_await resolve_on_blocking_pool(std::move(pool), std::move(normalize));
    co_return resolved;
}

} // namespace tovalo::app_setup::server_url
