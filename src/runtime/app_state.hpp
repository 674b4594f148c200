// AppState: the shared state that the program entry creates and registers with
// the desktop shell before the shell starts. It holds the HTTP client of the
// sign-in traffic, the store of pending sign-in attempts, and two small caches
// (the selected server URL, the onboarding flag) that answer before the
// database is available. Shared by reference for the whole run, never copied.
#pragma once

#include "error/app_error.hpp"

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace tovalo::platform::net {
class HttpClient;
}
namespace tovalo::runtime {
class Auth0StateStore;
}

namespace tovalo::runtime {

class AppState {
public:
    static constexpr std::chrono::seconds kHttpConnectTimeout{10};
    static constexpr std::chrono::seconds kHttpRequestTimeout{30};

    // Builds the HTTP client with the two time-outs and an empty attempt store;
    // both caches start absent. A client that cannot be built is an error that
    // stops start-up ("Failed to build HTTP client: {}").
    static Result<std::shared_ptr<AppState>> create_default();
    // With a client built elsewhere (tests, or a caller with its own client).
    static std::shared_ptr<AppState> create(std::shared_ptr<platform::net::HttpClient> http_client);

    AppState(const AppState&) = delete;
    AppState& operator=(const AppState&) = delete;

    const std::shared_ptr<platform::net::HttpClient>& http_client() const { return http_client_; }
    const std::shared_ptr<runtime::Auth0StateStore>& auth0_state_store() const { return auth0_state_store_; }

    std::optional<std::string> get_server_url() const;
    void set_server_url(std::string url);
    std::optional<bool> get_onboarding_completed() const;
    void set_onboarding_completed(bool completed);

private:
    AppState(std::shared_ptr<platform::net::HttpClient> http_client,
             std::shared_ptr<runtime::Auth0StateStore> store);

    std::shared_ptr<platform::net::HttpClient> http_client_;
    std::shared_ptr<runtime::Auth0StateStore> auth0_state_store_;
    // Each cache has its own mutex; no operation holds both.
    mutable std::mutex server_url_mutex_;
    std::optional<std::string> server_url_;
    mutable std::mutex onboarding_mutex_;
    std::optional<bool> onboarding_completed_;
};

} // namespace tovalo::runtime
