// Running one piece of skill work as a guarded task: on the blocking pool,
// owning its project lock hold and its admission permit. Once started, the
// task runs to its end even when its caller stops waiting; it releases the
// permit, then the hold. For source files that run tasks (includes Asio).
#pragma once

#include "commands/project/skills/cases/project_skill_dir/locks.hpp"
#include "platform/async/runtime.hpp"
#include "platform/async/rw_lock.hpp"
#include "platform/async/sync.hpp"

#include <algorithm>
#include <exception>
#include <stdexcept>
#include <utility>

namespace tovalo::commands::project::skills::cases::project_skill_dir {

namespace detail {

// What the runtime says of a task that threw.
std::string describe_failure(const std::exception_ptr& failure);

// Built outside any coroutine: a capturing lambda created inside one is
// miscompiled by g++ 12 when handed to spawn_blocking.
template <class T>
platform::async::Task<SkillTaskResult<T>> start_guarded(platform::async::RwLockHold hold, platform::async::Permit permit,
                                                        SkillWork<T> work) {
    return platform::async::spawn_blocking(
        [hold = std::move(hold), permit = std::move(permit), work = std::move(work)]() mutable -> SkillTaskResult<T> {
            struct Release {
                platform::async::RwLockHold& hold;
                platform::async::Permit& permit;
                ~Release() {
                    permit.release();
                    hold.reset();
                }
            } release{hold, permit};
            return work();
        });
}

} // namespace detail

template <class T>
platform::async::Task<SkillTaskResult<T>> run_guarded_project_skill_task(std::string label,
                                                                         platform::async::RwLockHold hold,
                                                                         platform::async::Permit permit,
                                                                         SkillWork<T> work) {
    auto task = detail::start_guarded<T>(std::move(hold), std::move(permit), std::move(work));
    std::exception_ptr failure;
    try {
        auto result = co_await std::move(task);
        co_return result;
    } catch (...) {
        failure = std::current_exception();
    }
    co_return std::unexpected(task_failure_text(label, detail::describe_failure(failure)));
}

// Shared hold of the project's lock, then a read permit of `reads`.
template <class T>
platform::async::Task<SkillTaskResult<T>> run_project_skill_read(std::filesystem::path project_dir, std::string label,
                                                                 SkillWork<T> work,
                                                                 platform::async::Semaphore& reads = project_skill_reads()) {
    auto lock = co_await project_skill_lock(std::move(project_dir));
    auto hold = co_await lock->lock_shared();
    auto permit = co_await reads.acquire();
    if (!permit) co_return std::unexpected(admission_failure_text(label, "admission closed"));
    auto result =
        co_await run_guarded_project_skill_task<T>(std::move(label), std::move(hold), std::move(*permit), std::move(work));
    co_return result;
}

// The same for a remote client, on the remote permits: the hold and the
// permit both within kRemoteSkillAdmissionWait on the runtime's clock, else
// "{label} admission failed: ..." without any work done.
template <class T>
platform::async::Task<SkillTaskResult<T>> run_remote_project_skill_read(std::filesystem::path project_dir,
                                                                        std::string label, SkillWork<T> work) {
    auto clock = co_await platform::async::current_clock();
    const auto deadline = clock->monotonic_now() + kRemoteSkillAdmissionWait;
    auto lock = co_await project_skill_lock(std::move(project_dir));
    auto hold = co_await lock->lock_shared_for(kRemoteSkillAdmissionWait);
    if (!hold) co_return std::unexpected(admission_failure_text(label, remote_admission_wait_text()));
    const auto left = std::max(deadline - clock->monotonic_now(), platform::async::Duration::zero());
    auto permit = co_await remote_project_skill_reads().acquire_for(left);
    if (!permit) co_return std::unexpected(admission_failure_text(label, remote_admission_wait_text()));
    if (!*permit) co_return std::unexpected(admission_failure_text(label, "admission closed"));
    auto result = co_await run_guarded_project_skill_task<T>(std::move(label), std::move(*hold), std::move(**permit),
                                                             std::move(work));
    co_return result;
}

// The write permit first, then the exclusive hold of the project's lock.
template <class T>
platform::async::Task<SkillTaskResult<T>> run_project_skill_write(std::filesystem::path project_dir, std::string label,
                                                                  SkillWork<T> work) {
    auto permit = co_await project_skill_writes().acquire();
    if (!permit) co_return std::unexpected(admission_failure_text(label, "admission closed"));
    auto lock = co_await project_skill_lock(std::move(project_dir));
    auto hold = co_await lock->lock_exclusive();
    auto result =
        co_await run_guarded_project_skill_task<T>(std::move(label), std::move(hold), std::move(*permit), std::move(work));
    co_return result;
}

} // namespace tovalo::commands::project::skills::cases::project_skill_dir
