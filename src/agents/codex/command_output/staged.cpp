/*
 * Writes bytes from memory to a locked temporary file and deletes such files once nobody holds
 * their lock. `from_bytes` asks the installed stager; the system one finds the temp folder, runs
 * the clean-up of other processes' stages once, and has `stage_bytes_in` create, lock and fill the
 * file. The result's lease owns descriptor and path, so the lock lasts as long as the last copy.
 * Both clean-up passes share one removal routine and differ in the names they admit. The stager
 * slot and the once flag are process-wide.
 */
#include "agents/codex/command_output/staged.hpp"

#include "platform/fs/private_dir.hpp"
#include "platform/shell/app_handle.hpp"
#include "utils/ids/uuid.hpp"
#include "utils/seams/process_slot.hpp"
#include "utils/text/unicode.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cerrno>
#include <system_error>

namespace tovalo::agents::codex::command_output::staged {

CommandOutputStageCleanup::~CommandOutputStageCleanup() = default;
CommandOutputStager::~CommandOutputStager() = default;

namespace {

std::string stage_errno_text(int error) { return std::generic_category().message(error); }

// The open, locked descriptor of one stage and its name: closing releases the
// lock before the name goes, so no pass ever deletes a stage still locked here.
struct StagedCommandOutputFile {
    std::filesystem::path path;
    int fd = -1;

    StagedCommandOutputFile(std::filesystem::path p, int descriptor) : path(std::move(p)), fd(descriptor) {}
    // A copy would close the descriptor and delete the file a second time.
    StagedCommandOutputFile(const StagedCommandOutputFile&) = delete;
    StagedCommandOutputFile& operator=(const StagedCommandOutputFile&) = delete;
    ~StagedCommandOutputFile() {
        if (fd >= 0) ::close(fd);
        if (!path.empty()) ::unlink(path.c_str());
    }
};

utils::seams::ProcessSlot<CommandOutputStager, SystemCommandOutputStager>& command_output_stager_slot() {
    static utils::seams::ProcessSlot<CommandOutputStager, SystemCommandOutputStager> slot;
    return slot;
}

// Shared by the whole process, so a newly made `SystemCommandOutputStager` does not run the
// clean-up again.
cleanup::StageCleanupOnce& process_stage_cleanup_once() {
    static cleanup::StageCleanupOnce once;
    return once;
}

// Opens without following a link, creating, truncating or blocking on a FIFO;
// only a regular file of this user is locked and deleted. True when deleted.
bool remove_stage_if_abandoned(const std::filesystem::path& path) {
    const int fd = ::open(path.c_str(), O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return false;
    struct stat st {};
    // Asks the open descriptor, not the path, so that type and owner belong to the very file that
    // is locked next.
    const bool ours = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == ::geteuid();
    // A `flock` lock belongs to one opening of the file, so this attempt fails against a live
    // stage even when the same process holds it. LOCK_NB makes that failure immediate instead of a
    // wait for the holder.
    if (!ours || ::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        ::close(fd);
        return false;
    }
    ::close(fd);
    return ::unlink(path.c_str()) == 0;
}

// Calls `visit` for each entry directly in the directory. If the directory cannot be opened or a
// step fails, the walk ends silently, and a caller that counts keeps what it has so far.
template <class Visit>
void for_each_stage_entry(const std::filesystem::path& directory, Visit visit) {
    std::error_code ec;
    std::filesystem::directory_iterator it(directory, ec);
    if (ec) return;
    for (const std::filesystem::directory_iterator end; it != end; it.increment(ec)) {
        if (ec) return;
        visit(it->path());
    }
}

} // namespace

std::shared_ptr<CommandOutputStager> install_command_output_stager(std::shared_ptr<CommandOutputStager> stager) {
    return command_output_stager_slot().install(std::move(stager));
}

Result<StagedCommandOutput> StagedCommandOutput::from_bytes(std::string_view bytes) {
    return command_output_stager_slot().current()->stage(bytes);
}

Result<StagedCommandOutput> SystemCommandOutputStager::stage(std::string_view bytes) {
    auto directory = platform::fs::app_temp_dir();
    if (!directory) {
        return Err(AppError::storage_error(
            fmt::format("Failed to create command output stage: {}", directory.error().detail())));
    }
    // Comes before the new stage is made and reports nothing, so leftovers that cannot be removed
    // do not stop the staging.
    process_stage_cleanup_once().run(*directory, ::getpid());
    return stage_bytes_in(*directory, bytes);
}

// Builds the name from prefix, process id, a dash and a UUID without its dashes: process 42 gets
// `tovalo-command-output-stage-42-` and 32 hex digits. The clean-up of other processes' stages
// reads the id from this form, so the two must change together.
Result<StagedCommandOutput> stage_bytes_in(const std::filesystem::path& directory, std::string_view bytes) {
    std::string simple = utils::ids::new_v4_uuid();
    std::erase(simple, '-');
    const auto path = directory / fmt::format("{}{}-{}", cleanup::kStageFilePrefix, ::getpid(), simple);
    // O_EXCL makes an existing name, even a symbolic link, an error instead of opening it.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) {
        return Err(AppError::storage_error(
            fmt::format("Failed to create command output stage '{}': {}", path.string(), stage_errno_text(errno))));
    }
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        // Saved first, because `close` may overwrite `errno` before the message is built.
        const int error = errno;
        ::close(fd);
        return Err(AppError::storage_error(
            fmt::format("Failed to lock command output stage '{}': {}", path.string(), stage_errno_text(error))));
    }
    // From here the file is owned: any failure closes and deletes it.
    auto file = std::make_shared<StagedCommandOutputFile>(path, fd);
    std::size_t written = 0;
    // One `write` may take only part of the data: if 4096 of 10000 bytes are accepted, the next
    // call starts at 4096 with 5904 left. Empty input skips the loop and yields an empty stage.
    while (written < bytes.size()) {
        const auto n = ::write(fd, bytes.data() + written, bytes.size() - written);
        if (n < 0) {
            // A signal interrupted the call before it wrote anything, so the same range is tried
            // again.
            if (errno == EINTR) continue;
            return Err(AppError::storage_error(
                fmt::format("Failed to stage historical command output bytes: {}", stage_errno_text(errno))));
        }
        written += static_cast<std::size_t>(n);
    }
    // The lease is typed as `shared_ptr<void>` but still destroys a `StagedCommandOutputFile`, so
    // dropping the last copy unlocks and deletes the file.
    return StagedCommandOutput(path, bytes.size(), std::move(file));
}

// Admits names with any process id, this process's own included; a stage in use is recognised by
// its lock alone.
std::size_t SystemCommandOutputStageCleanup::cleanup_abandoned_command_output_stages(
    const std::filesystem::path& directory) {
    return cleanup::cleanup_stage_files_in(directory, cleanup::is_stage_file_name);
}

std::size_t cleanup_abandoned_command_output_stages(const platform::shell::AppHandle& app,
                                                    const std::filesystem::path& directory) {
    if (auto registered = app.try_state<CommandOutputStageCleanup>()) {
        return registered->cleanup_abandoned_command_output_stages(directory);
    }
    SystemCommandOutputStageCleanup system;
    return system.cleanup_abandoned_command_output_stages(directory);
}

namespace cleanup {

bool is_stage_file_name(std::string_view file_name) {
    return file_name.starts_with(kStageFilePrefix) && utils::text::is_valid_utf8(file_name);
}

std::size_t cleanup_stage_files_in(const std::filesystem::path& directory,
                                   const std::function<bool(std::string_view)>& name_test) {
    std::size_t removed = 0;
    for_each_stage_entry(directory, [&](const std::filesystem::path& path) {
        // The name is a temporary that lives only for this call, so `name_test` must not keep the
        // view.
        if (!name_test(path.filename().native())) return;
        if (remove_stage_if_abandoned(path)) ++removed;
    });
    return removed;
}

void cleanup_stages_from_other_processes_in(const std::filesystem::path& directory, pid_t pid) {
    // The process never deletes its own stages, even between their creation and their lock.
    const auto own_prefix = fmt::format("{}{}-", kStageFilePrefix, pid);
    for_each_stage_entry(directory, [&](const std::filesystem::path& path) {
        const std::string name = path.filename().native();
        // The dash that ends `own_prefix` matters: for process 12 it spares `12-` names but not
        // those of process 123.
        if (!is_stage_file_name(name) || name.starts_with(own_prefix)) return;
        (void)remove_stage_if_abandoned(path);
    });
}

void StageCleanupOnce::run(const std::filesystem::path& directory, pid_t pid) {
    // Later calls return without looking at their arguments, so only the first caller's directory
    // is cleaned. Should the pass throw, the flag stays unset and the next call tries again.
    std::call_once(once_, [&] { cleanup_stages_from_other_processes_in(directory, pid); });
}

} // namespace cleanup

} // namespace tovalo::agents::codex::command_output::staged
