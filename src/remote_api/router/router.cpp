/*
 * Takes one remote call from the permission check to its response. A non-mutating method goes
 * straight to the dispatcher of its namespace. A mutating one is wrapped twice: the in-process
 * registry runs work that first claims a row in the durable ledger, and only a fresh claim lets
 * the handler run. The outcome is then classified and written back, or the claim is released,
 * before the caller gets an answer. Registry, ledger and database pool are shared through the app
 * handle, and ledger calls run on the blocking pool.
 */
#include "remote_api/router/router.hpp"

#include "platform/log/log.hpp"
#include "platform/shell/app_handle.hpp"
#include "platform/sql/sql.hpp"
#include "remote_api/handlers/namespace_dispatchers.hpp"
#include "remote_api/idempotency_store/store.hpp"
#include "remote_api/idempotency_store/terminal_outcome.hpp"
#include "remote_api/router/outcome.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <exception>

namespace tovalo::remote_api::router {

namespace {

constexpr std::string_view kTarget = "app::remote_api::router";
constexpr std::string_view kSupportedNamespaces = "session, run, files, system";

using platform::async::Task;
using platform::shell::AppHandle;

// A method the router itself cannot route, explained; the explanation quotes
// the method capped.
RpcError routing_refusal(std::string explanation) {
    return RpcError{-32601, "Method not found: " + explanation, std::nullopt};
}

// Gives the shared ambiguous answer the correlation id of the present call, so that the caller can
// match it to its request.
RpcResponse ambiguous_for(std::string_view correlation_id) {
    return idempotency::response_with_correlation(idempotency_store::terminal_outcome::ambiguous_response(),
                                                  correlation_id);
}

// Looks up the app's shared T and builds one only if none is registered. The value is read back
// after manage instead of being returned from make, so callers that race here all leave with the
// registered instance.
template <class T, class Make>
std::shared_ptr<T> state_or_register(AppHandle& app, Make make) {
    if (auto existing = app.try_state<T>()) return existing;
    app.manage(make());
    return app.try_state<T>();  // the first registration wins a race
}

// The mutation body as the idempotency layer runs it: the routed call with the
// claim's scope key as its ownership.
Task<RpcResponse> routed_mutation(std::shared_ptr<AppHandle> app, RpcRequest request, std::string scope_key) {
    // The parameters are taken by value, so the coroutine frame owns them and stays valid after
    // the lambda that started it is gone.
    co_return co_await dispatch_to_handler(std::move(app), std::move(request), std::move(scope_key));
}

// The ledger's calls on the blocking pool. Each lambda is built in a plain
// function: g++ 12 frees the captures of a lambda written inside a coroutine
// body twice when it is handed to spawn_blocking.
Task<Result<idempotency_store::DurableClaimOutcome>> claim_on_pool(std::shared_ptr<platform::sql::Pool> pool,
                                                                   std::string scope_key, std::string fingerprint,
                                                                   std::int64_t now, bool reclaim_running_claim) {
    // The lambda owns the pool pointer and both strings, because it runs on another thread and
    // must not depend on the caller's variables.
    return platform::async::spawn_blocking(
        [pool = std::move(pool), scope_key = std::move(scope_key), fingerprint = std::move(fingerprint), now,
         reclaim_running_claim] {
            return idempotency_store::claim_with_capacity(*pool, scope_key, fingerprint, now,
                                                          idempotency_store::kLedgerCapacity, reclaim_running_claim);
        });
}

Task<Result<void>> release_on_pool(std::shared_ptr<platform::sql::Pool> pool, std::string scope_key) {
    return platform::async::spawn_blocking(
        [pool = std::move(pool), scope_key = std::move(scope_key)] { return idempotency_store::release(*pool, scope_key); });
}

Task<Result<bool>> finish_on_pool(std::shared_ptr<platform::sql::Pool> pool, std::int64_t now, std::string scope_key,
                                  std::string_view state, RpcResponse response) {
    // The state is captured as a view, not a copy. That holds because outcome_state returns string
    // literals, which live for the whole program; text built at run time would have to be captured
    // as a string.
    return platform::async::spawn_blocking(
        [pool = std::move(pool), now, scope_key = std::move(scope_key), state, response = std::move(response)] {
            return idempotency_store::finish(*pool, now, scope_key, state, response);
        });
}

// What the persist step needs after the mutation has run. The ledger calls receive copies of the
// scope key and response, so the response is still here to be returned once the write has ended.
struct PersistJob {
    std::shared_ptr<platform::sql::Pool> pool;
    std::shared_ptr<idempotency_store::DurableLedger> ledger;
    std::string scope_key;
    RpcResponse response;
};

// Ends the claim in one of two ways, release or finish, and returns the real response only if that
// step succeeded. By now the mutation has run, so a failure here cannot be answered with the "no
// mutation was executed" error of a failed claim.
Task<RpcResponse> persist_durable_execution_result(std::shared_ptr<PersistJob> job, std::string correlation_id,
                                                   request_policy::MethodFlags flags,
                                                   outcome::ResponseOutcome outcome_class) {
    // Both conditions are needed. An appended upload chunk that completed drops its claim, but the
    // same method ending as Retryable, TerminalError or Ambiguous still has its outcome stored
    // below.
    if (outcome_class == outcome::ResponseOutcome::Completed && flags.release_claim_after_completion) {
        auto release = release_on_pool(job->pool, job->scope_key);
        auto released = co_await std::move(release);
        if (!released) {
            LOG_ERROR(kTarget, "Failed to release domain-committed RPC idempotency claim: {}",
                      platform::sql::error_text(released.error()));
            co_return ambiguous_for(correlation_id);
        }
        co_return job->response;
    }
    // The clock is read again here, so the stored outcome carries the time after the mutation and
    // not the time of the claim.
    auto finish = finish_on_pool(job->pool, job->ledger->now_seconds(), job->scope_key,
                                 outcome::outcome_state(outcome_class), job->response);
    auto finished = co_await std::move(finish);
    if (!finished) {
        LOG_ERROR(kTarget, "Failed to persist terminal RPC idempotency outcome after execution: {}",
                  platform::sql::error_text(finished.error()));
        co_return ambiguous_for(correlation_id);
    }
    // The first caller sees what every replay will see.
    if (*finished) co_return ambiguous_for(correlation_id);
    co_return job->response;
}

} // namespace

// The lambda runs only when the app has no registry yet, so later calls return the same one and
// share its entries.
std::shared_ptr<idempotency::registry::IdempotencyRegistry> idempotency_registry(AppHandle& app) {
    return state_or_register<idempotency::registry::IdempotencyRegistry>(app, [] {
        return idempotency::registry::IdempotencyRegistry::create(platform::async::Runtime::global().clock_ptr());
    });
}

std::shared_ptr<idempotency_store::DurableLedger> durable_ledger(AppHandle& app) {
    return state_or_register<idempotency_store::DurableLedger>(app, [] {
        return std::make_shared<idempotency_store::DurableLedger>(platform::async::Runtime::global().clock_ptr());
    });
}

// The claim is settled before the mutation is started, and each answer other than a fresh claim
// returns early without running it. Once the mutation has been started, every path leads to the
// persist step, including the one where it throws.
Task<RpcResponse> execute_with_durable_claim(std::shared_ptr<platform::sql::Pool> pool,
                                             std::shared_ptr<idempotency_store::DurableLedger> ledger,
                                             std::string scope_key, std::string fingerprint,
                                             std::string correlation_id, request_policy::MethodFlags flags,
                                             idempotency::MutationWork mutation) {
    const auto now = ledger->now_seconds();
    auto claiming = claim_on_pool(pool, scope_key, fingerprint, now, flags.reclaim_running_claim);
    auto claimed = co_await std::move(claiming);
    // Nothing has run yet, so the caller may be told to retry.
    if (!claimed) {
        LOG_ERROR(kTarget, "Failed to claim durable RPC idempotency entry: {}",
                  platform::sql::error_text(claimed.error()));
        co_return RpcResponse::failure(correlation_id,
                                       RpcError::retryable_database_error(
                                           "Could not establish durable mutation ownership; no mutation was executed"));
    }
    namespace claim = idempotency_store::claim;
    // The replayed response was produced for an earlier call, so it is given this call's
    // correlation id before it goes out.
    if (auto* replay = std::get_if<claim::Replay>(&*claimed)) {
        LOG_INFO(kTarget, "Durable RPC idempotency replay");
        co_return idempotency::response_with_correlation(std::move(replay->response), correlation_id);
    }
    if (std::holds_alternative<claim::StillRunning>(*claimed)) {
        co_return RpcResponse::failure(correlation_id, RpcError::retryable_external_service_error(
                                                           "An identical mutation is still running; retry after its lease expires"));
    }
    if (std::holds_alternative<claim::AtCapacity>(*claimed)) {
        co_return RpcResponse::failure(correlation_id, RpcError::retryable_external_service_error(
                                                           "The durable mutation ledger is at running capacity; retry shortly"));
    }
    if (std::holds_alternative<claim::Ambiguous>(*claimed)) co_return ambiguous_for(correlation_id);
    if (std::holds_alternative<claim::Conflict>(*claimed)) co_return idempotency::idempotency_payload_conflict(correlation_id);

    // From here on this call owns the claim. The optional stays empty if the mutation throws, and
    // that is how the code below recognises the case. The handlers only log, since C++ forbids
    // co_await inside a catch block and persisting has to wait.
    std::optional<RpcResponse> response;
    try {
        response = co_await mutation();
    } catch (const std::exception& e) {
        LOG_ERROR(kTarget, "RPC mutation panicked; persisting an ambiguous outcome");
        // The exception text goes to the debug log only; the error line and the response do not
        // carry it.
        LOG_DEBUG(kTarget, "RPC mutation failure: {}", e.what());
    } catch (...) {
        LOG_ERROR(kTarget, "RPC mutation panicked; persisting an ambiguous outcome");
    }
    // The class is fixed before the response is replaced or moved. A thrown mutation is therefore
    // Ambiguous by this choice, not by whatever code the substitute response carries.
    const auto outcome_class =
        response ? outcome::classify_response_outcome(*response) : outcome::ResponseOutcome::Ambiguous;
    if (!response) response = ambiguous_for(correlation_id);
    auto job = std::make_shared<PersistJob>(PersistJob{pool, ledger, scope_key, std::move(*response)});
    co_return co_await persist_durable_execution_result(job, correlation_id, flags, outcome_class);
}

// Picks a dispatcher by the text before the first dot and turns its result or error into a
// response. "session.create" goes to the session slot, and "run.a.b" would go to run, which gets
// the full method name to interpret.
Task<RpcResponse> dispatch_to_handler(std::shared_ptr<AppHandle> app, RpcRequest request,
                                      std::optional<std::string> durable_mutation_ownership) {
    // Copied first, because the request is moved into the dispatcher and the id is still needed
    // for the response afterwards.
    std::string correlation_id = request.correlation_id;
    const auto dot = request.method.find('.');
    if (dot == std::string::npos) {
        co_return RpcResponse::failure(
            std::move(correlation_id),
            routing_refusal(fmt::format("Method '{}' must use <namespace>.<action>. Supported namespaces: {}",
                                        error::cap_input(request.method), kSupportedNamespaces)));
    }
    // For a method such as ".create" the namespace is empty and is refused below as unsupported.
    const std::string ns = request.method.substr(0, dot);
    const auto dispatchers = app->try_state<handlers::NamespaceDispatchers>();
    // Stands in when no dispatchers are registered, so the slot tests below need no separate null
    // case. Both this object and the shared pointer live in the coroutine frame, which keeps the
    // reference valid while a dispatcher is awaited.
    const handlers::NamespaceDispatchers none;
    const auto& slots = dispatchers ? *dispatchers : none;
    const handlers::RequestDispatch* slot = nullptr;
    if (ns == "session") slot = &slots.session;
    else if (ns == "run") slot = &slots.run;
    else if (ns == "system") slot = &slots.system;
    else if (ns != "files") {
        co_return RpcResponse::failure(
            std::move(correlation_id),
            routing_refusal(fmt::format("Unsupported namespace '{}' in method '{}'. Supported namespaces: {}",
                                        error::cap_input(ns), error::cap_input(request.method), kSupportedNamespaces)));
    }
    handlers::DispatchResult result;
    if (slot) {
        if (*slot) result = co_await (*slot)(std::move(request), std::move(app));
        else result = co_await handlers::dispatcher_not_available(std::move(request));
    } else {
        if (slots.files) result = co_await slots.files(std::move(request), std::move(app), std::move(durable_mutation_ownership));
        else result = co_await handlers::dispatcher_not_available(std::move(request));
    }
    if (!result) co_return RpcResponse::failure(std::move(correlation_id), std::move(result).error());
    co_return RpcResponse::success(std::move(correlation_id), std::move(*result));
}

// The user is taken by reference, so the caller must keep it alive until the task has passed its
// last use. All uses come before the first co_await in this body; a use added after one would need
// a copy.
Task<RpcResponse> dispatch(RpcRequest request, std::shared_ptr<AppHandle> app, const UserContext& user) {
    LOG_INFO(kTarget, "Dispatching RPC request: method={}, correlation_id={}", error::cap_input(request.method),
             error::cap_input(request.correlation_id));
    LOG_DEBUG(kTarget, "User context: user_id={}, device_id={}", user.user_id, user.device_id);
    // Checked before the key and the ledger, so a caller without the permission never creates a
    // claim, even with a valid key.
    if (std::ranges::find(user.permissions, "rpc") == user.permissions.end()) {
        co_return RpcResponse::failure(request.correlation_id,
                                       RpcError{-32001, "Insufficient permissions for RPC operations", std::nullopt});
    }
    auto key = request_policy::mutation_idempotency_key(request.method, request.idempotency_key);
    if (!key) co_return RpcResponse::failure(request.correlation_id, std::move(key).error());
    // The outer test was for an invalid key; this one is for a method that needs none. Such a call
    // bypasses both idempotency layers and has no ownership key.
    if (!*key) co_return co_await dispatch_to_handler(std::move(app), std::move(request), std::nullopt);

    const auto flags = request_policy::method_flags(request.method);
    // The scope says which mutation this is, from user, method and key; the fingerprint says what
    // it carries. Keeping them apart lets a key reused with other params be answered as a conflict
    // instead of a replay. Both are computed before the request is moved below.
    std::string scope = idempotency::scope_key(user, request.method, **key);
    std::string fingerprint = idempotency::request_payload_fingerprint(request.params);
    std::string correlation_id = request.correlation_id;
    auto pool = app->try_state<platform::sql::Pool>();
    if (!pool) {
        // A start-up defect; answered like a failed claim so the caller can retry.
        LOG_ERROR(kTarget, "Failed to claim durable RPC idempotency entry: {}", "the database pool is not registered");
        co_return RpcResponse::failure(std::move(correlation_id),
                                       RpcError::retryable_database_error(
                                           "Could not establish durable mutation ownership; no mutation was executed"));
    }
    auto ledger = durable_ledger(*app);
    auto registry = idempotency_registry(*app);
    // The lambda is a plain function returning a task, not a coroutine, so the task does not refer
    // back to its captures. It passes copies of the request and scope, which leaves it callable
    // again.
    idempotency::MutationWork body = [app, request = std::move(request), scope]() {
        return routed_mutation(app, request, scope);
    };
    // Puts the durable claim inside the registry's work, so the ledger is reached only when the
    // registry runs it. The strings are captured by copy because the originals are moved into the
    // call below.
    idempotency::MutationWork work = [pool, ledger, scope, fingerprint, correlation_id, flags, body]() {
        return execute_with_durable_claim(pool, ledger, scope, fingerprint, correlation_id, flags, body);
    };
    // The owner's task runs on the runtime of the request that started it.
    co_return co_await idempotency::dispatch_idempotently(std::move(registry), platform::async::Runtime::or_global(nullptr),
                                                          std::move(scope), std::move(fingerprint),
                                                          std::move(correlation_id), std::move(work));
}

} // namespace tovalo::remote_api::router
