// Context usage of a session: the shared read of the stored snapshot, and the
// publishing of a running agent's report.
#pragma once

#include "chat/context_usage/facts.hpp"
#include "chat/context_usage/wire.hpp"
#include "chat/contracts/runs.hpp"
#include "error/app_error.hpp"
#include "platform/async/task_fwd.hpp"

#include <memory>
#include <optional>
#include <string>

namespace tovalo::platform::shell {
class AppHandle;
}
namespace tovalo::platform::sql {
class Pool;
}

namespace tovalo::chat::context_usage {

// The database pool registered at start-up; db_utils::database_not_ready()
// when asked before that, rather than a crash.
Result<std::shared_ptr<platform::sql::Pool>> pool(const platform::shell::AppHandle& app);

// The stored snapshot of a measured session (none, without touching the
// database, for any other); see store::load.
platform::async::Task<Result<std::optional<ChatContextUsage>>> load(std::shared_ptr<platform::shell::AppHandle> app,
                                                                    std::string session_id);

// The runtime fields of the stored snapshot (see load and
// runtime::context_runtime); none when load yields none.
platform::async::Task<Result<std::optional<contracts::ChatRuntime>>> stored_runtime(
    std::shared_ptr<platform::shell::AppHandle> app, std::string session_id);

// Stores the overview of one report of a measured session's run and, only
// once it is written, emits its runtime fields as the run's runtime metadata.
// Reports of other sessions are dropped.
platform::async::Task<Result<void>> publish(std::shared_ptr<platform::shell::AppHandle> app, std::string session_id,
                                            std::string run_id, facts::ContextUsageFacts facts,
                                            std::optional<std::string> project_root);

} // namespace tovalo::chat::context_usage
