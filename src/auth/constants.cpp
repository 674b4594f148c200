#include "auth/constants.hpp"

#include <mutex>
#include <optional>

namespace tovalo::auth::constants {

namespace {

Auth0Settings build_settings() {
    return Auth0Settings{"tovalo.eu.auth0.com", "Q7mZrT2vXk9LpW4sHd8NcB3yFj6GaE1u", "https://api.tovalo.app", {}};
}

#ifdef TOVALO_TEST_SEAMS
std::mutex& override_mutex() {
    static std::mutex m;
    return m;
}
std::optional<Auth0Settings>& override_settings() {
    static std::optional<Auth0Settings> s;
    return s;
}
#endif

} // namespace

Auth0Settings auth0_settings() {
#ifdef TOVALO_TEST_SEAMS
    std::lock_guard g(override_mutex());
    if (override_settings()) return *override_settings();
#endif
    return build_settings();
}

std::string auth0_url(std::string_view domain, std::string_view path) {
    std::string url = "https://";
    url += domain;
    url += path;
    return url;
}

#ifdef TOVALO_TEST_SEAMS
ScopedAuth0SettingsForTests::ScopedAuth0SettingsForTests(Auth0Settings settings) {
    std::lock_guard g(override_mutex());
    override_settings() = std::move(settings);
}

ScopedAuth0SettingsForTests::~ScopedAuth0SettingsForTests() {
    std::lock_guard g(override_mutex());
    override_settings().reset();
}
#endif

} // namespace tovalo::auth::constants
