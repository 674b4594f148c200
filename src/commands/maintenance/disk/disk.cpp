#include "commands/maintenance/disk/disk.hpp"

#include "ipc/command_context.hpp"
#include "platform/async/runtime.hpp"
#include "platform/log/log.hpp"
#include "utils/filesystem/disk.hpp"

#include <nlohmann/json.hpp>

namespace tovalo::commands::maintenance::disk {

namespace {
constexpr std::string_view kLogTarget = "app::commands::maintenance::disk";
}

platform::async::Task<platform::shell::IpcAnswer> get_disk_space_command(ipc::CommandContext ctx) {
    auto args = CO_ARG_TRY(ipc::CommandArgs::open(ctx));
    auto path = CO_ARG_TRY(args.string("path"));
    // The operating system would read only the part before a NUL.
    if (path.find('\0') != std::string::npos) {
        co_return ipc::answer_serializable(AppError::validation_error("Path must not contain NUL characters"));
    }
    LOG_INFO(kLogTarget, "Getting disk space for path: {}", path);
    // Only the free space is revealed, so the path is taken as received.
    auto available = utils::filesystem::get_available_bytes_for_path(path);
    if (!available) co_return ipc::answer_serializable(std::move(available).error());
    co_return ipc::answer_json(nlohmann::json{{"availableBytes", *available}});
}

} // namespace tovalo::commands::maintenance::disk
