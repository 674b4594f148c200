/*
 * Keeps a durable ledger of remote mutations in SQL, one entry per scope key, so that a repeated
 * request gets the stored answer instead of a second run. A caller claims a key with
 * claim_with_capacity and, if it is Claimed, runs the mutation and then calls finish to store the
 * outcome, or release to drop the entry. Entries move from running to a final or retryable state,
 * and a running entry whose lease has passed becomes ambiguous. Times are whole seconds passed in
 * by the caller.
 */
#include "remote_api/idempotency_store/store.hpp"

#include "platform/log/log.hpp"
#include "platform/sql/sql.hpp"
#include "remote_api/idempotency_store/terminal_outcome.hpp"

#include <fmt/format.h>

#include <chrono>

namespace tovalo::remote_api::idempotency_store {

namespace {

constexpr std::string_view kTarget = "app::remote_api::idempotency_store";

// The bound is inclusive: an entry with expires_at 1000 is already deleted at second 1000.
constexpr std::string_view kPrune = "DELETE FROM remote_rpc_idempotency WHERE expires_at <= ?";
constexpr std::string_view kReadClaim =
    "SELECT request_fingerprint, state, response_json, lease_expires_at\n"
    "         FROM remote_rpc_idempotency WHERE scope_key = ?";
constexpr std::string_view kCount = "SELECT COUNT(*) FROM remote_rpc_idempotency";
constexpr std::string_view kInsertClaim =
    "INSERT INTO remote_rpc_idempotency\n"
    "         (scope_key, request_fingerprint, state, response_json, lease_expires_at, expires_at, updated_at)\n"
    "         VALUES (?, ?, 'running', NULL, ?, ?, ?)";
// Leaves the fingerprint alone, since a retake happens only after it has matched. The old response
// is cleared so that a running entry carries none.
constexpr std::string_view kRetake =
    "UPDATE remote_rpc_idempotency\n"
    "         SET state = 'running', response_json = NULL, lease_expires_at = ?, expires_at = ?, updated_at = ?\n"
    "         WHERE scope_key = ?";
constexpr std::string_view kStoreOutcome =
    "UPDATE remote_rpc_idempotency\n"
    "         SET state = ?, response_json = ?, lease_expires_at = 0, expires_at = ?, updated_at = ?\n"
    "         WHERE scope_key = ?";
// Same change as kStoreOutcome plus the state guard, so a late finish cannot overwrite an entry
// that is no longer running.
constexpr std::string_view kFinishRunning =
    "UPDATE remote_rpc_idempotency\n"
    "         SET state = ?, response_json = ?, lease_expires_at = 0, expires_at = ?, updated_at = ?\n"
    "         WHERE scope_key = ? AND state = 'running'";
constexpr std::string_view kReadTerminal = "SELECT state, response_json FROM remote_rpc_idempotency WHERE scope_key = ?";
constexpr std::string_view kRelease =
    "DELETE FROM remote_rpc_idempotency\n"
    "         WHERE scope_key = ? AND state = 'running'";

AppError protocol_error(std::string text) { return AppError::sql_error(std::move(text)); }

// Starts a new lease and a new retention period from now. The values are bound by position, in the
// order of the placeholders in kRetake.
Result<void> set_running(platform::sql::Connection& conn, const std::string& scope_key, std::int64_t now) {
    const auto rows = TRY(conn.execute(kRetake, {now + kLeaseSeconds, now + kRetentionSeconds, now, scope_key}));
    return require_single_updated_row(rows, "reclaim retryable durable RPC mutation");
}

struct ExistingRow {
    std::string fingerprint;
    std::string state;
    std::optional<std::string> response_json;
    std::int64_t lease_expires_at = 0;
};

// Decides on an entry still marked running. With reclaim_running_claim the caller takes it over
// whatever its lease says. Otherwise a lease ending at 1030 gives StillRunning at 1029, and at
// 1030 the entry is stored as ambiguous, because nobody can tell whether the mutation took effect.
// Later claims then replay that stored response.
Result<DurableClaimOutcome> resolve_running_claim(platform::sql::Connection& conn, const std::string& scope_key,
                                                  const ExistingRow& row, std::int64_t now, bool reclaim_running_claim) {
    if (reclaim_running_claim) {
        TRY(set_running(conn, scope_key, now));
        return claim::Claimed{};
    }
    if (now < row.lease_expires_at) return claim::StillRunning{};
    const auto json = TRY(terminal_outcome::encode_bounded_response(terminal_outcome::ambiguous_response()));
    const auto rows = TRY(conn.execute(kStoreOutcome, {"ambiguous", json, now + kRetentionSeconds, now, scope_key}));
    TRY(require_single_updated_row(rows, "store durable RPC mutation outcome"));
    LOG_WARN(kTarget, "Recovered stale running RPC claim as ambiguous; replay is blocked");
    return claim::Ambiguous{};
}

Result<DurableClaimOutcome> resolve_existing_claim(platform::sql::Connection& conn, const std::string& scope_key,
                                                   const std::string& fingerprint, const ExistingRow& row,
                                                   std::int64_t now, bool reclaim_running_claim) {
    // Checked before the state, so a key reused for a different request is a conflict even if the
    // entry is finished or its lease has passed.
    if (row.fingerprint != fingerprint) return claim::Conflict{};
    if (row.state == "completed" || row.state == "terminal_error" || row.state == "ambiguous") {
        return claim::Replay{TRY(decode_replayed_response(row.response_json))};
    }
    if (row.state == "retryable") {
        TRY(set_running(conn, scope_key, now));
        return claim::Claimed{};
    }
    if (row.state == "running") return resolve_running_claim(conn, scope_key, row, now, reclaim_running_claim);
    // A state that this code does not know blocks the run, and the entry is left as it is.
    return claim::Ambiguous{};
}

} // namespace

// Cuts the clock's time to whole seconds and raises a time before the epoch to 0.
std::int64_t DurableLedger::now_seconds() const {
    const auto since_epoch = clock_->wall_now().time_since_epoch();
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(since_epoch).count();
    return seconds < 0 ? 0 : static_cast<std::int64_t>(seconds);
}

// Prunes, looks up the key, and then inserts a new entry or resolves the existing one, all in one
// transaction.
Result<DurableClaimOutcome> claim_with_capacity(platform::sql::Pool& pool, const std::string& scope_key,
                                                const std::string& fingerprint, std::int64_t now,
                                                std::int64_t capacity, bool reclaim_running_claim) {
    // A read-check-write: the write lock is taken up front so that two claims
    // cannot both read "no row" and race to insert.
    auto tx = TRY(pool.begin(platform::sql::TransactionMode::Immediate));
    // Must come before the lookup and the count: an expired entry then neither answers for its key
    // nor takes up capacity.
    const auto pruned = TRY(tx->execute(kPrune, {now}));
    if (pruned > 0) LOG_INFO(kTarget, "Pruned {} expired durable RPC idempotency entries", pruned);

    const auto found = TRY(tx->query_optional(kReadClaim, {scope_key}));
    DurableClaimOutcome outcome;
    if (!found) {
        const auto count_row = TRY(tx->query_one(kCount));
        const auto count = TRY(count_row.i64(count_row.columns().at(0)));
        // Capacity limits new keys only; existing ones are resolved even when the ledger is full.
        // With capacity 100, a count of 99 still inserts and a count of 100 is refused.
        if (count >= capacity) {
            outcome = claim::AtCapacity{};
        } else {
            TRY(tx->execute(kInsertClaim, {scope_key, fingerprint, now + kLeaseSeconds, now + kRetentionSeconds, now}));
            outcome = claim::Claimed{};
        }
    } else {
        // The values fill ExistingRow by position, so their order must follow its declaration.
        ExistingRow row{TRY(found->text("request_fingerprint")), TRY(found->text("state")),
                        TRY(found->optional_text("response_json")), TRY(found->i64("lease_expires_at"))};
        // Uses the transaction's own connection, so that the updates belong to the same commit as
        // the read.
        outcome = TRY(resolve_existing_claim(tx.connection(), scope_key, fingerprint, row, now, reclaim_running_claim));
    }
    // Refusals such as AtCapacity and Conflict also get here, so the pruning is kept for them too.
    TRY(tx.commit());
    return outcome;
}

// Stores the bounded form of the response and returns whether bounding replaced it.
Result<bool> finish(platform::sql::Pool& pool, std::int64_t now, const std::string& scope_key, std::string_view state,
                    const RpcResponse& response) {
    const auto outcome = TRY(terminal_outcome::bounded_terminal_outcome(response, state));
    const auto rows = TRY(pool.execute(kFinishRunning, {outcome.state, outcome.response_json,
                                                        now + kRetentionSeconds, now, scope_key}));
    if (rows == 1) return outcome.replaced;
    // The mutation may have finished its own row already (attachment finish).
    const auto terminal = TRY(pool.query_optional(kReadTerminal, {scope_key}));
    if (terminal) {
        const auto stored_state = TRY(terminal->text("state"));
        const auto stored_json = TRY(terminal->text("response_json"));
        // Counts as finished only if both state and text equal what would have been written, so
        // repeating the same finish succeeds.
        if (stored_state == outcome.state && stored_json == outcome.response_json) return outcome.replaced;
    }
    // The row count is not 1 here, so this returns the error; it covers a missing entry and one
    // with a different outcome.
    TRY(require_single_updated_row(rows, "finish durable RPC mutation"));
    return outcome.replaced;
}

// Deletes the running entry, so the next claim on the key inserts a new one. If the entry is
// finished or gone, no row matches and the call fails.
Result<void> release(platform::sql::Pool& pool, const std::string& scope_key) {
    const auto rows = TRY(pool.execute(kRelease, {scope_key}));
    return require_single_updated_row(rows, "release domain-committed durable RPC mutation");
}

// A final entry must have a response; a missing or unreadable one is an error, not an empty
// answer.
Result<RpcResponse> decode_replayed_response(const std::optional<std::string>& response_json) {
    if (!response_json) return Err(protocol_error("terminal durable RPC claim has no response"));
    auto response = read_rpc_response_text(*response_json);
    if (!response) return Err(AppError::sql_error(fmt::format("decode stored RPC response: {}", response.error().to_string())));
    return response;
}

Result<void> require_single_updated_row(std::uint64_t rows, std::string_view operation) {
    if (rows == 1) return {};
    return Err(protocol_error(fmt::format("{} expected exactly one ledger row, updated {}", operation, rows)));
}

} // namespace tovalo::remote_api::idempotency_store
