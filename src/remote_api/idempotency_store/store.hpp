// The durable half of remote mutation idempotency: one claim row per scope key
// in `remote_rpc_idempotency`, taken before the mutation runs and turned into
// its terminal outcome (or released) before the response leaves. Synchronous;
// asynchronous callers run it on the blocking pool. Store errors are the SQL
// layer's errors; they are logged by the caller and never shown to a client.
#pragma once

#include "platform/async/clock.hpp"
#include "remote_api/types.hpp"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace tovalo::platform::sql {
class Connection;
class Pool;
} // namespace tovalo::platform::sql

namespace tovalo::remote_api::idempotency_store {

inline constexpr std::int64_t kLeaseSeconds = 300;
inline constexpr std::int64_t kRetentionSeconds = 172800;
inline constexpr std::int64_t kLedgerCapacity = 4096;

// The wall clock the ledger's times are read from (whole seconds since the
// epoch; before the epoch counts as 0). Shared state of the application handle.
class DurableLedger {
public:
    explicit DurableLedger(std::shared_ptr<platform::async::Clock> clock) : clock_(std::move(clock)) {}
    std::int64_t now_seconds() const;

private:
    std::shared_ptr<platform::async::Clock> clock_;
};

namespace claim {
struct Claimed {};
struct Replay {
    RpcResponse response;
};
struct StillRunning {};
struct AtCapacity {};
struct Ambiguous {};
struct Conflict {};
} // namespace claim
using DurableClaimOutcome =
    std::variant<claim::Claimed, claim::Replay, claim::StillRunning, claim::AtCapacity, claim::Ambiguous, claim::Conflict>;

// The claim transaction (BEGIN IMMEDIATE): prune, read, then insert, retake or decide.
Result<DurableClaimOutcome> claim_with_capacity(platform::sql::Pool& pool, const std::string& scope_key,
                                                const std::string& fingerprint, std::int64_t now,
                                                std::int64_t capacity, bool reclaim_running_claim);

// Writes the terminal outcome of a running row; accepts a row already finished
// with the same state and JSON. Returns the bounded outcome's replaced flag.
Result<bool> finish(platform::sql::Pool& pool, std::int64_t now, const std::string& scope_key, std::string_view state,
                    const RpcResponse& response);

// Deletes a running row; exactly one row must go.
Result<void> release(platform::sql::Pool& pool, const std::string& scope_key);

Result<RpcResponse> decode_replayed_response(const std::optional<std::string>& response_json);
Result<void> require_single_updated_row(std::uint64_t rows, std::string_view operation);

} // namespace tovalo::remote_api::idempotency_store
