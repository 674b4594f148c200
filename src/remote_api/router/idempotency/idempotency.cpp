/*
 * Identifies a remote mutation by a scope key and a fingerprint of its params, then takes it
 * through the registry until there is a response. The claim decides the path: an owner starts the
 * work in a separate task and awaits its channel, a waiter awaits the running owner, and the other
 * claims already carry their response. The owner's task records the outcome in the registry before
 * it answers its own caller. A waiter whose channel closes empty goes round the loop and claims
 * again.
 */
#include "remote_api/router/idempotency/idempotency.hpp"

#include "platform/async/channel.hpp"
#include "platform/json/json.hpp"
#include "platform/log/log.hpp"
#include "remote_api/idempotency_store/terminal_outcome.hpp"
#include "utils/content/hashing.hpp"
#include "utils/text/unicode.hpp"

#include <boost/asio/co_spawn.hpp>

#include <fmt/format.h>

#include <array>
#include <exception>

namespace tovalo::remote_api::router::idempotency {

namespace {

constexpr std::string_view kTarget = "app::remote_api::router::idempotency";

using platform::async::OneshotSender;
using platform::async::Task;

// The owner's task. The owner and the sender are parameters, so both live in
// this frame: an exception leaves it without a response, the sender closes
// (its caller answers ambiguously) and the unfinished owner is abandoned.
Task<void> run_owner(registry::IdempotencyOwner owner, MutationWork work, OneshotSender<RpcResponse> done) {
    try {
        RpcResponse response = co_await work();
        // The outcome is recorded first, so by the time the caller has its answer an identical
        // request no longer finds this run in progress. finish only reads the response, which
        // leaves it free to be moved into the channel next.
        std::move(owner).finish(response);
        done.send(std::move(response));
    } catch (const std::exception& e) {
        LOG_WARN(kTarget, "RPC mutation task stopped before completion: {}", e.what());
    } catch (...) {
        LOG_WARN(kTarget, "RPC mutation task stopped before completion: {}", "unknown exception");
    }
}

} // namespace

std::string scope_key(const UserContext& user, std::string_view method, std::string_view idempotency_key) {
    std::string key;
    for (const std::string_view part : {std::string_view(user.user_id), std::string_view(user.device_id), method,
                                        utils::text::trim(idempotency_key)}) {
        // An empty first part still writes "0:", so the key is empty only before the first part
        // and the separators cannot shift.
        if (!key.empty()) key += '\n';
        key += fmt::format("{}:", part.size());
        key += part;
    }
    return key;
}

// Accepts only the exact form that scope_key writes, so a text that parses has one reading.
std::optional<ScopeKeyParts> read_scope_key(std::string_view key) {
    std::array<std::string, 4> parts;
    for (std::size_t i = 0; i < parts.size(); ++i) {
        if (i > 0) {
            if (!key.starts_with('\n')) return std::nullopt;
            key.remove_prefix(1);
        }
        const auto colon = key.find(':');
        // The colon's position is the number of digits. Nineteen digits stay below 2^64, so the
        // sum below cannot overflow a 64-bit size.
        if (colon == std::string_view::npos || colon == 0 || colon > 19) return std::nullopt;
        std::size_t length = 0;
        for (const char c : key.substr(0, colon)) {
            if (c < '0' || c > '9') return std::nullopt;
            // For "14" the length goes from 0 to 1 and then to 1 * 10 + 4 = 14.
            length = length * 10 + static_cast<std::size_t>(c - '0');
        }
        // A leading zero is not how the rule writes a length.
        if (key[0] == '0' && colon > 1) return std::nullopt;
        key.remove_prefix(colon + 1);
        // The length is checked against what follows the colon, before the part is cut out.
        // Equality is allowed, as the last part ends the text.
        if (length > key.size()) return std::nullopt;
        parts[i] = std::string(key.substr(0, length));
        key.remove_prefix(length);
    }
    // Bytes left after the fourth part mean the text was not written by this rule.
    if (!key.empty()) return std::nullopt;
    return ScopeKeyParts{std::move(parts[0]), std::move(parts[1]), std::move(parts[2]), std::move(parts[3])};
}

// Objects that differ only in key order get the same fingerprint; a different order of array
// elements changes it.
std::string request_payload_fingerprint(const nlohmann::json& params) {
    return utils::content::sha256_hash(platform::json::dump(params));
}

RpcResponse response_with_correlation(RpcResponse response, std::string_view correlation_id) {
    // A recorded response carries the id of the request that produced it, so a caller who shares
    // it needs its own id put in.
    response.correlation_id = std::string(correlation_id);
    return response;
}

RpcResponse idempotency_capacity_error(std::string_view correlation_id, std::string_view message) {
    LOG_WARN(kTarget, "{}", message);
    return RpcResponse::failure(std::string(correlation_id),
                                RpcError::retryable_external_service_error(std::string(message)));
}

RpcResponse idempotency_payload_conflict(std::string_view correlation_id) {
    return RpcResponse::failure(std::string(correlation_id),
                                RpcError::conflict("Idempotency key was already used with different request parameters"));
}

Task<RpcResponse> dispatch_idempotently(std::shared_ptr<registry::IdempotencyRegistry> registry,
                                        platform::async::Runtime& runtime, std::string scope_key,
                                        std::string fingerprint, std::string correlation_id, MutationWork work) {
    // Each pass either answers or, when the owner it waited for was abandoned, claims again.
    for (;;) {
        auto claim = registry->claim_idempotency_key(scope_key, fingerprint, correlation_id);
        if (auto* owner = std::get_if<registry::IdempotencyOwner>(&claim)) {
            auto [sender, receiver] = platform::async::oneshot<RpcResponse>();
            // Moving the owner out leaves a finished one in claim, whose destructor does nothing.
            // The claim now lives and dies with the task, not with this caller.
            platform::async::spawn(runtime, run_owner(std::move(*owner), work, std::move(sender)));
            auto response = co_await receiver.receive();
            // The channel closed without a response. The work may have taken effect before it
            // stopped, so this caller does not claim again but gets the ambiguous answer.
            if (!response) {
                co_return response_with_correlation(idempotency_store::terminal_outcome::ambiguous_response(),
                                                     correlation_id);
            }
            co_return std::move(*response);
        }
        if (auto* wait = std::get_if<registry::ClaimWait>(&claim)) {
            auto response = co_await wait->receiver.receive();
            if (response) co_return response_with_correlation(std::move(*response), correlation_id);
            // The abandoned entry was made retryable before the channel closed. Of several waiters
            // that wake, the first to claim becomes the owner and the others can wait on it.
            continue;
        }
        if (auto* replay = std::get_if<registry::ClaimReplay>(&claim)) {
            LOG_INFO(kTarget, "Idempotency cache hit for scoped RPC key");
            co_return std::move(replay->response);
        }
        if (auto* conflict = std::get_if<registry::ClaimConflict>(&claim)) co_return std::move(conflict->response);
        // The four other alternatives have returned or continued by now, so this get cannot throw.
        co_return std::move(std::get<registry::ClaimCapacity>(claim).response);
    }
}

} // namespace tovalo::remote_api::router::idempotency
