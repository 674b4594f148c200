/*
 * Supplies the per-project lock and the process-wide permits that the run templates of
 * guarded_tasks.hpp take before work starts, and words their failures. A directory becomes a key
 * on the blocking pool, then selects a lock in one shared registry, so tasks on one project meet
 * at the same lock.
 */
#include "commands/project/skills/cases/project_skill_dir/guarded_tasks.hpp"

#include "platform/async/keyed_locks.hpp"
#include "platform/async/runtime.hpp"
#include "platform/async/rw_lock.hpp"
#include "platform/async/sync.hpp"
#include "utils/paths/components.hpp"

#include <fmt/format.h>

#include <exception>
#include <system_error>

namespace tovalo::commands::project::skills::cases::project_skill_dir {

namespace fs = std::filesystem;
using platform::async::RwLock;

namespace {

using ProjectLocks = platform::async::KeyedLocks<fs::path, RwLock, utils::paths::PathLess>;

// Never destroyed: holds and permits may still be released by blocking jobs at exit.
ProjectLocks& project_skill_locks() {
    static auto* locks = new ProjectLocks([] { return RwLock::create(); });
    return *locks;
}

// A link to a project and the project itself resolve to one key; without that, a sync through one
// spelling could overlap a listing through the other.
fs::path lock_key(const fs::path& project_dir) {
    std::error_code ec;
    fs::path canonical = fs::canonical(project_dir, ec);
    return ec ? project_dir : canonical;
}

// Resolving a path may block on the disk, hence the pool. Kept a plain function since its lambda
// captures.
platform::async::Task<fs::path> lock_key_off_runtime(fs::path project_dir) {
    return platform::async::spawn_blocking([project_dir = std::move(project_dir)] { return lock_key(project_dir); });
}

} // namespace

platform::async::Task<std::shared_ptr<RwLock>> project_skill_lock(fs::path project_dir) {
    const fs::path key = co_await lock_key_off_runtime(std::move(project_dir));
    co_return project_skill_locks().get(key);
}

platform::async::Semaphore& project_skill_reads() {
    static auto* reads = new platform::async::Semaphore(2);
    return *reads;
}

platform::async::Semaphore& remote_project_skill_reads() {
    static auto* reads = new platform::async::Semaphore(2);
    return *reads;
}

// Separate from the read permits: a reader waits for its permit while holding the lock, a writer
// for the lock while holding its permit, so one common semaphore could deadlock them.
platform::async::Semaphore& project_skill_writes() {
    static auto* writes = new platform::async::Semaphore(1);
    return *writes;
}

std::size_t project_skill_lock_entries() { return project_skill_locks().size(); }

namespace detail {

std::string describe_failure(const std::exception_ptr& failure) {
    try {
        // A null pointer or an exception outside std::exception falls through to the fixed text.
        if (failure) std::rethrow_exception(failure);
    } catch (const std::exception& e) {
        return e.what();
    } catch (...) {
    }
    return "unknown failure";
}

} // namespace detail

std::string task_failure_text(std::string_view label, std::string_view description) {
    return fmt::format("{} task failed: {}", label, description);
}

std::string admission_failure_text(std::string_view label, std::string_view description) {
    return fmt::format("{} admission failed: {}", label, description);
}

std::string remote_admission_wait_text() {
    // 30 s prints as "waited 30 seconds ...", without decimals.
    return fmt::format("waited {:g} seconds for other skill reads to finish",
                       std::chrono::duration<double>(kRemoteSkillAdmissionWait).count());
}

} // namespace tovalo::commands::project::skills::cases::project_skill_dir
