#include "commands/filesystem/binary_commands/binary_commands.hpp"

#include "commands/filesystem/content/binary_files.hpp"
#include "commands/filesystem/content/path_resolution.hpp"
#include "error/app_error.hpp"
#include "platform/async/runtime.hpp"
#include "platform/log/log.hpp"
#include "utils/filesystem/operations.hpp"
#include "utils/locking/manager.hpp"
#include "utils/statics/process_statics.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace tovalo::commands::filesystem::binary_commands {

namespace fs = std::filesystem;
namespace async = platform::async;
using content::path_text;

namespace {

constexpr std::string_view kLogTarget = "commands::filesystem::binary_commands";

Result<void> append_blocking(const fs::path& path, const std::vector<std::uint8_t>& bytes) {
    if (path.has_parent_path()) TRY(utils::filesystem::create_directory_blocking(path.parent_path()));
    // Non-blocking open so that a FIFO at the path cannot hang the pool; only
    // regular files are appended to.
    const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NONBLOCK, 0666);
    if (fd < 0)
        return Err(AppError::file_system_error(
            fmt::format("Failed to open file {}: {}", error::cap_input(path_text(path)), std::strerror(errno))));
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        return Err(AppError::file_system_error(fmt::format(
            "Failed to open file {}: the target exists and is not a regular file", error::cap_input(path_text(path)))));
    }
    ::fcntl(fd, F_SETFL, O_WRONLY | O_APPEND);
    std::size_t written = 0;
    while (written < bytes.size()) {
        const auto n = ::write(fd, bytes.data() + written, bytes.size() - written);
        if (n < 0) {
            if (errno == EINTR) continue;
            const int err = errno;
            ::close(fd);
            return Err(AppError::file_system_error(
                fmt::format("Failed to write to file {}: {}", error::cap_input(path_text(path)), std::strerror(err))));
        }
        written += static_cast<std::size_t>(n);
    }
    if (::close(fd) != 0)
        return Err(AppError::file_system_error(
            fmt::format("Failed to flush file {}: {}", error::cap_input(path_text(path)), std::strerror(errno))));
    return {};
}

async::Task<ipc::IpcAnswer> write_whole(std::shared_ptr<platform::shell::AppHandle> app, std::string path,
                                        std::optional<std::string> project, std::vector<std::uint8_t> bytes) {
    auto prepared = co_await content::prepare_binary_file_path(std::move(app), std::move(path), std::move(project));
    if (!prepared) co_return ipc::answer_serializable(std::move(prepared).error());
    auto written = co_await utils::filesystem::write_bytes_to_file(*prepared, std::move(bytes));
    if (!written)
        co_return ipc::answer_serializable(
            AppError::file_system_error(fmt::format("Failed to write binary file: {}", written.error().to_string())));
    co_return ipc::answer_null();
}

// "content": an array of integers from 0 to 255.
std::optional<std::vector<std::uint8_t>> read_bytes(const nlohmann::json& value) {
    if (!value.is_array()) return std::nullopt;
    std::vector<std::uint8_t> bytes;
    bytes.reserve(value.size());
    for (const auto& item : value) {
        if (!item.is_number_integer()) return std::nullopt;
        if (item.is_number_unsigned() ? item.get<std::uint64_t>() > 255 : (item.get<std::int64_t>() < 0 || item.get<std::int64_t>() > 255))
            return std::nullopt;
        bytes.push_back(static_cast<std::uint8_t>(item.get<std::int64_t>()));
    }
    return bytes;
}

} // namespace

async::Task<Result<void>> append_bytes_to_file(fs::path path, std::vector<std::uint8_t> bytes) {
    auto manager = utils::statics::file_lock_manager();
    if (!manager) co_return Err(AppError::internal_error("FileLockManager not initialized"));
    auto guard = co_await manager->acquire(path, utils::locking::LockMode::Write);
    auto held = CO_TRY(std::move(guard));
    // The job owns the path, the bytes and the lock.
    auto work = [path = std::move(path), bytes = std::move(bytes), lock = std::make_shared<decltype(held)>(std::move(held))] {
        return append_blocking(path, bytes);
    };
    auto appended = co_await async::spawn_blocking(std::move(work));
    co_return appended;
}

async::Task<ipc::IpcAnswer> write_binary_file_command(ipc::CommandContext ctx) {
    auto args = CO_ARG_TRY(ipc::CommandArgs::open(ctx));
    auto path = CO_ARG_TRY(args.string("path"));
    auto content_value = CO_ARG_TRY(args.value("content"));
    auto bytes = read_bytes(content_value);
    if (!bytes) co_return args.error_for("content", "expected an array of integers from 0 to 255").answer();
    auto project = CO_ARG_TRY(args.optional_string("projectDirectory"));
    LOG_INFO(kLogTarget, "Writing binary file: {} ({} bytes)", path, bytes->size());
    auto answer = co_await write_whole(ctx.shell, std::move(path), std::move(project), std::move(*bytes));
    co_return answer;
}

async::Task<ipc::IpcAnswer> write_binary_file_raw_command(ipc::CommandContext ctx) {
    auto parts = content::binary_request_path_parts(ctx);
    if (!parts) co_return ipc::answer_serializable(std::move(parts).error());
    auto raw = ipc::raw_body(ctx, "Expected raw binary body");
    if (!raw) co_return ipc::answer_serializable(AppError::validation_error("Expected raw binary body"));
    const auto body = *raw;
    LOG_INFO(kLogTarget, "Writing binary file (raw): {} ({} bytes)", parts->file_path, body.size());
    auto answer = co_await write_whole(ctx.shell, parts->file_path, parts->project_directory,
                                       std::vector<std::uint8_t>(body.begin(), body.end()));
    co_return answer;
}

async::Task<ipc::IpcAnswer> append_binary_file_raw_command(ipc::CommandContext ctx) {
    auto parts = content::binary_request_path_parts(ctx);
    if (!parts) co_return ipc::answer_serializable(std::move(parts).error());
    auto raw = ipc::raw_body(ctx, "Expected raw binary body");
    if (!raw) co_return ipc::answer_serializable(AppError::validation_error("Expected raw binary body"));
    const auto body = *raw;
    LOG_INFO(kLogTarget, "Appending to binary file (raw): {} ({} bytes)", parts->file_path, body.size());
    auto prepared = co_await content::prepare_binary_file_path(ctx.shell, parts->file_path, parts->project_directory);
    if (!prepared) co_return ipc::answer_serializable(std::move(prepared).error());
    auto appended = co_await append_bytes_to_file(*prepared, std::vector<std::uint8_t>(body.begin(), body.end()));
    if (!appended)
        co_return ipc::answer_serializable(AppError::file_system_error(
            fmt::format("Failed to append to binary file: {}", appended.error().to_string())));
    co_return ipc::answer_null();
}

} // namespace tovalo::commands::filesystem::binary_commands
