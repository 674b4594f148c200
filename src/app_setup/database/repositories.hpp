// The core repositories as shared state, each over the registered pool, and
// the one pruning of old error rows that follows their wiring.
#pragma once

#include "error/app_error.hpp"
#include "platform/async/task_fwd.hpp"

#include <chrono>
#include <cstdint>
#include <memory>

namespace tovalo::platform::sql {
class Pool;
}
namespace tovalo::platform::shell {
class AppHandle;
}

namespace tovalo::app_setup::database {

inline constexpr std::int64_t kErrorLogRetentionSecs = 30 * 86'400;
inline constexpr std::int64_t kErrorLogPruneBatch = 5000;
inline constexpr std::chrono::seconds kErrorLogPruneDelay{30};

// Registers the error-log, settings and session repositories unless one of
// each is registered already; a new error-log repository also starts the
// pruning, detached on `runtime` (null: the shared runtime). Fails only when
// no pool is registered.
platform::async::Task<Result<void>> wire_repositories(std::shared_ptr<platform::shell::AppHandle> app,
                                                      platform::async::Runtime* runtime = nullptr);

// Registers a new ErrorLogRepository unless one is, and then starts the
// pruning; true when it did.
bool wire_error_log_repository(platform::shell::AppHandle& app, const std::shared_ptr<platform::sql::Pool>& pool,
                               platform::async::Runtime* runtime = nullptr);
bool wire_session_repository(platform::shell::AppHandle& app, const std::shared_ptr<platform::sql::Pool>& pool);

struct ErrorLogPruneOutcome {
    std::uint64_t deleted = 0;
    std::uint64_t batches = 0; // statements run, the last short or failed one included
};

// Deletes the rows older than `cutoff` (epoch seconds) in batches of 5000,
// yielding to the runtime between batches, until a batch removes fewer. A
// failed batch is logged and ends the pruning.
platform::async::Task<ErrorLogPruneOutcome> prune_error_logs(std::shared_ptr<platform::sql::Pool> pool,
                                                             std::int64_t cutoff,
                                                             platform::async::Runtime* runtime = nullptr);

// The pruning task: 30 seconds on the runtime's clock, then prune_error_logs
// with the cutoff 30 days before the runtime's wall time.
platform::async::Task<void> error_log_pruning_task(std::shared_ptr<platform::sql::Pool> pool,
                                                   platform::async::Runtime* runtime);

} // namespace tovalo::app_setup::database
