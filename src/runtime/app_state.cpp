/*
 * Builds the shared state and guards its two cached values. Each getter copies its value out under
 * the lock, so callers never hold a reference that a later set could change.
 */
#include "runtime/app_state.hpp"

#include "platform/net/http_client.hpp"
#include "runtime/auth0_state_store.hpp"

#include <fmt/core.h>

namespace tovalo::runtime {

AppState::AppState(std::shared_ptr<platform::net::HttpClient> http_client,
                   std::shared_ptr<runtime::Auth0StateStore> store)
    : http_client_(std::move(http_client)), auth0_state_store_(std::move(store)) {}

std::shared_ptr<AppState> AppState::create(std::shared_ptr<platform::net::HttpClient> http_client) {
    // The constructor is private, which std::make_shared cannot reach, so the object is created
    // with new inside this member.
    return std::shared_ptr<AppState>(new AppState(std::move(http_client), runtime::Auth0StateStore::create()));
}

Result<std::shared_ptr<AppState>> AppState::create_default() {
    platform::net::HttpClient::Options options;
    options.connect_timeout = kHttpConnectTimeout;
    options.request_timeout = kHttpRequestTimeout;
    auto client = platform::net::HttpClient::create(options);
    // Checked before the client is unwrapped, so no AppState exists without a built client on this
    // path.
    if (!client)
        return Err(AppError::initialization_error(fmt::format("Failed to build HTTP client: {}", client.error().to_string())));
    return create(std::move(*client));
}

std::optional<std::string> AppState::get_server_url() const {
    std::lock_guard lock(server_url_mutex_);
    return server_url_;
}

void AppState::set_server_url(std::string url) {
    std::lock_guard lock(server_url_mutex_);
    server_url_ = std::move(url);
}

// An absent value means the flag was not set in this run, which callers must tell apart from a
// stored false.
std::optional<bool> AppState::get_onboarding_completed() const {
    std::lock_guard lock(onboarding_mutex_);
    return onboarding_completed_;
}

void AppState::set_onboarding_completed(bool completed) {
    std::lock_guard lock(onboarding_mutex_);
    onboarding_completed_ = completed;
}

} // namespace tovalo::runtime
