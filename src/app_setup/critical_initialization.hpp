// The critical start-up phase: everything that must hold before the first
// window may show the interface. The database is opened (created and given
// its schema when new) and migrated, the core repositories are registered,
// leftovers of earlier runs are cleared, the keep-awake control follows the
// remote-access setting, and the history sequencer and the file lock manager
// exist. The set-up hook runs it once and bounds it.
#pragma once

#include "error/app_error.hpp"
#include "platform/async/task_fwd.hpp"

#include <memory>
#include <optional>
#include <string>

namespace tovalo::platform::shell {
class AppHandle;
}

namespace tovalo::app_setup {

struct CriticalInitOptions {
    // The running version; the program's own when unset.
    std::optional<std::string> app_version;
    // Runs the blocking work and the tasks started here, and gives their
    // clock (null: the shared runtime).
    platform::async::Runtime* runtime = nullptr;
};

// Not re-entrant: a second run fails at the pool registration. Shared state
// registered before a failure stays registered.
platform::async::Task<Result<void>> run_critical_initialization(std::shared_ptr<platform::shell::AppHandle> app,
                                                                CriticalInitOptions options = {});

} // namespace tovalo::app_setup
