// The order of the skill work of projects: one fair reader-writer lock per
// project directory (listings, the catalog and verifications share it; a sync
// or a deletion holds it alone) and two process-wide admission semaphores, so
// that at most two reading tasks of the desktop, two of remote clients and one
// changing task touch skill files at any moment. The work itself runs on the blocking pool (guarded_tasks.hpp).
#pragma once

#include "platform/async/task_fwd.hpp"

#include <chrono>
#include <cstddef>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace tovalo::platform::async {
class RwLock;
class Semaphore;
} // namespace tovalo::platform::async

namespace tovalo::commands::project::skills::cases::project_skill_dir {

// Each operation's label, used only in the text of a task that ended abnormally.
inline constexpr std::string_view kProjectListingLabel = "project skill listing";
inline constexpr std::string_view kCachedListingLabel = "cached project skill listing";
inline constexpr std::string_view kCatalogLabel = "skill catalog listing";
inline constexpr std::string_view kVerificationLabel = "skill verification";
inline constexpr std::string_view kSyncLabel = "skill sync";
inline constexpr std::string_view kDeletionLabel = "skill deletion";

// Every failure of skill work is a plain text that reaches the page unchanged.
template <class T>
using SkillTaskResult = std::expected<T, std::string>;
// Runs on a blocking thread and may block on the file system.
template <class T>
using SkillWork = std::function<SkillTaskResult<T>()>;

// The project's lock, keyed by the directory's canonical path, or by the path
// as passed (compared component by component) when it cannot be
// canonicalised. Never fails.
platform::async::Task<std::shared_ptr<platform::async::RwLock>> project_skill_lock(std::filesystem::path project_dir);

// Who asks for a reading task: the desktop's own interface, or a remote client.
enum class SkillReader { Desktop, Remote };

// The admission semaphores: 2 reading tasks, 1 changing task; never closed.
// The remote API's listings have 2 reading permits of their own.
platform::async::Semaphore& project_skill_reads();
platform::async::Semaphore& remote_project_skill_reads();
platform::async::Semaphore& project_skill_writes();

// Entries of the lock registry, dead ones included until the next lookup.
std::size_t project_skill_lock_entries();

// "{label} task failed: {description}".
std::string task_failure_text(std::string_view label, std::string_view description);
// "{label} admission failed: {description}".
std::string admission_failure_text(std::string_view label, std::string_view description);

// How long a remote client's reading task waits for its admission (the
// project's lock and one of the remote permits) before it is refused: a phone
// may send listing after listing while two run on slow skills, and each must
// get an answer within about two listings' time, never a place in a queue
// that only grows. The desktop's own tasks wait their turn without a bound.
inline constexpr platform::async::Duration kRemoteSkillAdmissionWait = std::chrono::seconds(30);
// "waited {} seconds for other skill reads to finish".
std::string remote_admission_wait_text();

} // namespace tovalo::commands::project::skills::cases::project_skill_dir
