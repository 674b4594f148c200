/*
 * Carries a browser sign-in from lease to completion. lease_for_login marks the profile as signing
 * in and starts its server, start_chatgpt_login_with_lease asks that server for a login id and
 * browser URL, and the resulting attempt owns client, subscription and lease until the wait is
 * over. The wait spawns three watchers that turn cancellation, completions and the end of the
 * client into events on one channel. A single loop reads that channel and decides the outcome,
 * under one overall time limit.
 */
#include "agents/codex/app_server/registry/login.hpp"

#include "agents/codex/app_server/client/shared.hpp"
#include "platform/async/runtime.hpp"
#include "platform/async/task_handle.hpp"
#include "utils/text/unicode.hpp"

#include <nlohmann/json.hpp>

#include <vector>

namespace tovalo::agents::codex::app_server::registry::login {

using platform::async::Task;
using auth::owned_runtime::AppOwnedCodexRuntime;

namespace {

// A non-blank text member, trimmed.
std::optional<std::string> login_reply_text(const nlohmann::json& reply, const char* key) {
    if (!reply.is_object()) return std::nullopt;
    auto it = reply.find(key);
    if (it == reply.end() || !it->is_string()) return std::nullopt;
    std::string text(tovalo::utils::text::trim(it->get_ref<const std::string&>()));
    // A value such as "   " trims to nothing and counts as missing, so callers handle it just like
    // an absent key.
    if (text.empty()) return std::nullopt;
    return text;
}

struct LoginWaitEvent {
    enum class Kind { Cancelled, Completion, SubscriptionClosed, ActorClosed } kind;
    // Set only for Kind::Completion; the wait loop checks the kind before it dereferences this.
    std::optional<CodexAppServerLoginCompletion> completion;
};
using LoginEvents = platform::async::UnboundedSender<LoginWaitEvent>;

Task<void> watch_login_cancellation(LoginCancellationToken token, LoginEvents events) {
    while (true) {
        // The current value is tested before the first wait, so a cancel sent before this watcher
        // started running is still seen.
        if (token.borrow_and_update()) {
            (void)events.send(LoginWaitEvent{LoginWaitEvent::Kind::Cancelled, std::nullopt});
            co_return;
        }
        // A sender gone without cancelling: the sign-in is never cancelled.
        if (!co_await token.changed()) co_return;
    }
}

// Forwards completions of every login id; wait_for_login_events picks out its own.
Task<void> watch_login_completions(platform::async::BroadcastReceiver<CodexAppServerLoginCompletion> subscription,
                                   LoginEvents events) {
    while (true) {
        auto received = co_await subscription.recv();
        if (received) {
            (void)events.send(LoginWaitEvent{LoginWaitEvent::Kind::Completion, std::move(*received)});
            continue;
        }
        // A lagging subscription lost some completions: wait on.
        if (std::holds_alternative<platform::async::Lagged>(received.error())) continue;
        (void)events.send(LoginWaitEvent{LoginWaitEvent::Kind::SubscriptionClosed, std::nullopt});
        co_return;
    }
}

// Holds its own reference to the client until the client closes or the task is aborted.
Task<void> watch_login_actor(Client client, LoginEvents events) {
    co_await client->wait_until_closed();
    (void)events.send(LoginWaitEvent{LoginWaitEvent::Kind::ActorClosed, std::nullopt});
}

// Aborts the watchers however the wait ends.
struct LoginWatchers {
    std::vector<platform::async::TaskHandle<>> tasks;
    ~LoginWatchers() {
        // Without the abort, the completion watcher would loop on until its subscription closed,
        // long after the sign-in was decided.
        for (auto& task : tasks) task.abort();
    }
};

// Success means that the request was answered; the content of the reply is not looked at.
Task<Result<void>> send_login_cancel(Client client, std::string login_id) {
    auto cancelled = co_await client->request("account/login/cancel", {{"loginId", std::move(login_id)}});
    if (!cancelled) co_return Err(std::move(cancelled).error());
    co_return Result<void>{};
}

Task<Result<CodexAppServerLoginCompletion>> wait_for_login_events(Client client, std::string login_id,
                                                                  platform::async::Receiver<LoginWaitEvent> events) {
    while (true) {
        auto first = co_await events.recv();
        if (!first) co_return Err(AppError::internal_error("Codex browser login watchers stopped"));
        // Everything that has arrived counts, in the order cancel, completion, stop.
        std::vector<LoginWaitEvent> arrived{std::move(*first)};
        while (auto more = events.try_recv()) arrived.push_back(std::move(*more));
        const auto has = [&](LoginWaitEvent::Kind kind) {
            for (const auto& e : arrived) {
                if (e.kind == kind) return true;
            }
            return false;
        };
        // Cancel wins over a completion in the same batch: with {Completion, Cancelled} the
        // request is sent and the caller gets the canceled error. If the request itself fails,
        // that error is returned instead.
        if (has(LoginWaitEvent::Kind::Cancelled)) {
            auto cancel_sent = co_await send_login_cancel(client, login_id);
            if (!cancel_sent) co_return Err(std::move(cancel_sent).error());
            co_return Err(AppError::external_service_error("ChatGPT sign-in canceled. You can try again."));
        }
        // Completions of other logins are passed over. If the batch holds nothing else, no branch
        // below applies and the loop waits for the next event.
        for (auto& e : arrived) {
            if (e.kind == LoginWaitEvent::Kind::Completion && e.completion->login_id == login_id) {
                co_return std::move(*e.completion);
            }
        }
        // Tested after the completions, so a batch of {SubscriptionClosed, Completion} for this
        // login still returns the completion.
        if (has(LoginWaitEvent::Kind::SubscriptionClosed)) {
            co_return Err(AppError::external_service_error("Codex app-server closed before browser login completed"));
        }
        if (has(LoginWaitEvent::Kind::ActorClosed)) {
            co_return Err(AppError::external_service_error("Codex app-server stopped before browser login completed"));
        }
    }
}

} // namespace

Task<Result<CodexAppServerLoginLeased>> lease_for_login(Registry registry, AppOwnedCodexRuntime runtime) {
    // Held until this coroutine ends, so across the start and the eviction as well.
    auto hold = co_await registry->configuration_lock()->lock_shared();
    // Tested after the wait for the lock, so a shutdown that began during that wait is noticed.
    if (codex_app_servers_shutting_down()) {
        co_return Err(AppError::validation_error(std::string(kCodexShuttingDownMessage)));
    }
    const std::string profile_id = runtime.execution_profile_id;
    if (registry->has_active_login_for_profile(profile_id) || registry->has_active_home_leases_for_profile(profile_id) ||
        has_active_codex_app_server_turns_for_profile(profile_id)) {
        co_return Err(AppError::validation_error(std::string(client_lifecycle::kSignInBusyMessage)));
    }
    // Set before the start suspends, so that another lease_for_login for this profile is refused
    // by the check above while the server is starting.
    registry->begin_login_for_profile(profile_id);
    std::unique_ptr<CodexAppServerLease> lease;
    Client client;
    {
        auto start_lock = registry->start_lock_for_runtime(runtime.pair());
        auto start_guard = co_await start_lock->lock();
        auto started = co_await client_lifecycle::codex_app_server_for_runtime_while_locked(registry, runtime, true);
        if (!started) {
            // No login lease exists yet to end the sign-in, so the mark is undone by hand. Left in
            // place, it would make later sign-ins of this profile fail as busy.
            registry->end_login_for_profile(profile_id);
            co_return Err(std::move(started).error());
        }
        client = std::move(*started);
        // Taken while the start lock is still held. The search for stale servers in shutdown takes
        // the same kind of lock before its idle test, so that test cannot fall between start and
        // lease.
        lease = CountedCodexAppServerLease::acquire(registry, client->runtime());
    }
    co_await client_lifecycle::evict_servers_over_cap(registry);
    co_return CodexAppServerLoginLeased{std::move(client), CodexAppServerLoginLease(registry, profile_id, std::move(lease))};
}

// Client and lease move into the attempt only when both reply texts are present; an earlier return
// destroys `leased` and ends the sign-in lease with it.
Task<Result<StartedChatgptLogin>> start_chatgpt_login_with_lease(CodexAppServerLoginLeased leased,
                                                                 platform::async::Runtime& rt) {
    auto subscription = leased.client->shared().publishers.logins.subscribe();
    auto reply = co_await leased.client->request("account/login/start", {{"type", "chatgpt"}, {"appBrand", nullptr}});
    if (!reply) co_return Err(std::move(reply).error());
    auto login_id = login_reply_text(*reply, "loginId");
    if (!login_id) {
        co_return Err(AppError::external_service_error("codex app-server account/login/start returned no login ID"));
    }
    auto auth_url = login_reply_text(*reply, "authUrl");
    if (!auth_url) {
        co_return Err(AppError::external_service_error("codex app-server account/login/start returned no browser URL"));
    }
    co_return StartedChatgptLogin{
        CodexAppServerLoginAttempt(std::move(leased.client), std::move(*login_id), std::move(subscription),
                                   std::move(leased.lease), rt),
        std::move(*auth_url)};
}

// The attempt lives in this coroutine's frame, which keeps the reference passed on valid for the
// whole inner wait.
Task<Result<CodexAppServerLoginCompletion>> CodexAppServerLoginAttempt::wait_for_completion(
    CodexAppServerLoginAttempt attempt, LoginCancellationToken cancel) {
    co_return co_await wait_for_completion_holding(attempt, std::move(cancel));
}

// Moves the subscription out of the attempt, so an attempt can be waited on only once.
Task<Result<CodexAppServerLoginCompletion>> CodexAppServerLoginAttempt::wait_for_completion_holding(
    CodexAppServerLoginAttempt& attempt, LoginCancellationToken cancel) {
    auto [sender, receiver] = platform::async::unbounded_channel<LoginWaitEvent>();
    // Declared before the first spawn, so its destructor aborts the tasks on the timeout path too.
    LoginWatchers watchers;
    watchers.tasks.push_back(platform::async::spawn_with_handle(*attempt.rt_, watch_login_cancellation(std::move(cancel), sender)));
    watchers.tasks.push_back(platform::async::spawn_with_handle(
        *attempt.rt_, watch_login_completions(std::move(attempt.subscription_), sender)));
    watchers.tasks.push_back(platform::async::spawn_with_handle(*attempt.rt_, watch_login_actor(attempt.client_, sender)));
    // Two results are nested here: the outer one is empty when the time ran out, the inner one is
    // the wait's own outcome. The limit also covers the cancel request that the loop sends.
    auto waited = co_await platform::async::timeout(
        std::chrono::duration_cast<platform::async::Duration>(kBrowserLoginLimit),
        wait_for_login_events(attempt.client_, attempt.login_id_, std::move(receiver)));
    if (!waited) co_return Err(AppError::external_service_error("Timed out waiting for Codex browser login to complete"));
    co_return std::move(*waited);
}

// Owning the attempt keeps the sign-in lease in force until the cancel request has been answered.
Task<Result<void>> CodexAppServerLoginAttempt::cancel(CodexAppServerLoginAttempt attempt) {
    co_return co_await send_login_cancel(attempt.client_, attempt.login_id_);
}

} // namespace tovalo::agents::codex::app_server::registry::login
