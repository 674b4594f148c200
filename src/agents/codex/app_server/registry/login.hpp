// Browser sign-in on an app-server: the sign-in lease (always a freshly
// started app-server), the start of a ChatGPT sign-in and the bounded wait
// for its completion. Ending a sign-in lease makes every app-server of the
// profile stale, whether the sign-in succeeded or not.
#pragma once

#include "agents/codex/app_server/notifications/settings.hpp"
#include "agents/codex/app_server/registry/client_lifecycle.hpp"
#include "platform/async/channel.hpp"
#include "platform/async/watch.hpp"

#include <chrono>
#include <string>
#include <utility>

namespace tovalo::agents::codex::app_server::registry::login {

using Client = std::shared_ptr<CodexAppServerClient>;
using Registry = std::shared_ptr<CodexAppServerRegistry>;
using notifications::settings::CodexAppServerLoginCompletion;

inline constexpr std::chrono::seconds kBrowserLoginLimit{630};

// The sign-in's cancellation: the caller sends true on the sender it keeps.
using LoginCancellationToken = platform::async::WatchReceiver<bool>;
inline std::pair<platform::async::WatchSender<bool>, LoginCancellationToken> login_cancellation() {
    return platform::async::watch_channel<bool>(false);
}

struct CodexAppServerLoginLeased {
    Client client;
    CodexAppServerLoginLease lease;
};

// The profile's app-server for a browser sign-in, under a read hold of the
// configuration lock. Refused while the profile signs in, has home leases or
// runs a turn ("Cannot start Codex sign-in while this subscription is running
// an operation. ..."), and with the lease errors of a start.
platform::async::Task<Result<CodexAppServerLoginLeased>> lease_for_login(Registry registry,
                                                                         auth::owned_runtime::AppOwnedCodexRuntime runtime);

class CodexAppServerLoginAttempt {
public:
    CodexAppServerLoginAttempt(Client client, std::string login_id,
                               platform::async::BroadcastReceiver<CodexAppServerLoginCompletion> subscription,
                               CodexAppServerLoginLease lease, platform::async::Runtime& rt)
        : client_(std::move(client)), login_id_(std::move(login_id)), subscription_(std::move(subscription)),
          lease_(std::move(lease)), rt_(&rt) {}
    CodexAppServerLoginAttempt(CodexAppServerLoginAttempt&&) noexcept = default;

    const std::string& login_id() const { return login_id_; }
    // The app-server the login runs on, for the account read after it.
    const Client& client() const { return client_; }

    // The completion of this login id, within 630 s. Fails with "ChatGPT
    // sign-in canceled. You can try again." once `cancel` fires and the
    // app-server took the cancel, "Codex app-server closed before browser
    // login completed", "Codex app-server stopped before browser login
    // completed" or "Timed out waiting for Codex browser login to complete".
    // The attempt, and with it the sign-in lease, ends with the wait.
    static platform::async::Task<Result<CodexAppServerLoginCompletion>> wait_for_completion(
        CodexAppServerLoginAttempt attempt, LoginCancellationToken cancel);
    // The same wait, leaving the attempt (its sign-in lease and app-server) to
    // the caller, who reads the signed-in account on it before ending it. The
    // caller keeps `attempt` alive until the wait ends.
    static platform::async::Task<Result<CodexAppServerLoginCompletion>> wait_for_completion_holding(
        CodexAppServerLoginAttempt& attempt, LoginCancellationToken cancel);
    // "account/login/cancel" for the login id; the attempt ends with it.
    static platform::async::Task<Result<void>> cancel(CodexAppServerLoginAttempt attempt);

private:
    Client client_;
    std::string login_id_;
    platform::async::BroadcastReceiver<CodexAppServerLoginCompletion> subscription_;
    CodexAppServerLoginLease lease_;
    platform::async::Runtime* rt_;
};

struct StartedChatgptLogin {
    CodexAppServerLoginAttempt attempt;
    std::string auth_url;
};

// "account/login/start" for a ChatGPT sign-in, subscribed to the client's
// sign-in completions first so that none is missed.
platform::async::Task<Result<StartedChatgptLogin>> start_chatgpt_login_with_lease(CodexAppServerLoginLeased leased,
                                                                                 platform::async::Runtime& rt);

} // namespace tovalo::agents::codex::app_server::registry::login
