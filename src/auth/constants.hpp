// The build settings of the browser sign-in at the identity provider Auth0:
// the tenant domain, the application's public client id and the API audience.
// They are public values (the client has no secret); this is their one place.
#pragma once

#include <string>
#include <string_view>

namespace tovalo::auth::constants {

struct Auth0Settings {
    std::string tenant_domain; // a host name (and port)
    std::string client_id;
    std::string audience;
    // PEM certificates the token request trusts besides the system's (tests only).
    std::string extra_trust_anchors_pem;
};

inline constexpr std::string_view kScope = "openid profile email offline_access";

// The settings in force: the build's own, or a test's.
Auth0Settings auth0_settings();

// "https://" followed by the domain and the path, nothing added or removed.
std::string auth0_url(std::string_view domain, std::string_view path);

#ifdef TOVALO_TEST_SEAMS
// Tests point the sign-in at a local fake for their lifetime. Not in Release builds.
class ScopedAuth0SettingsForTests {
public:
    explicit ScopedAuth0SettingsForTests(Auth0Settings settings);
    ~ScopedAuth0SettingsForTests();
    ScopedAuth0SettingsForTests(const ScopedAuth0SettingsForTests&) = delete;
    ScopedAuth0SettingsForTests& operator=(const ScopedAuth0SettingsForTests&) = delete;
};
#endif

} // namespace tovalo::auth::constants
