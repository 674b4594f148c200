#include "commands/maintenance/logging/logging.hpp"

#include "db_utils/error_log_repository.hpp"
#include "ipc/command_context.hpp"
#include "platform/async/runtime.hpp"
#include "platform/log/log.hpp"
#include "platform/shell/shell.hpp"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <memory>
#include <optional>
#include <system_error>
#include <unistd.h>
#include <vector>

namespace tovalo::commands::maintenance::logging {

namespace {

constexpr std::string_view kLogTarget = "app::commands::maintenance::logging";
constexpr std::size_t kMaxComponentBytes = 120;
constexpr std::string_view kEmptyPath = "Log filename must be a non-empty relative path";
constexpr std::string_view kOutside = "Log filename must stay within the app log directory";

bool is_blank(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

bool allowed_component_char(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '-' ||
           c == '_';
}

Result<void> write_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return Err(AppError::from_errno(errno));
        }
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return {};
}

AppError io_step(std::string_view label, std::string_view why) {
    return AppError::io_error(fmt::format("{}: {}", label, why));
}

// Blocking; runs on the runtime's blocking pool.
Result<void> append_line(const std::filesystem::path& file, const std::string& content) {
    std::error_code ec;
    std::filesystem::create_directories(file.parent_path(), ec);
    if (ec) return Err(io_step("Failed to create the log directory", ec.message()));
    const int fd = ::open(file.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
    if (fd < 0) return Err(io_step("Failed to open the log file for appending", std::strerror(errno)));
    auto written = write_all(fd, content);
    if (written) written = write_all(fd, "\n");
    const bool content_ok = written.has_value();
    ::close(fd);
    if (!written) {
        return Err(io_step(content_ok ? "Failed to write the line feed" : "Failed to write the log content",
                           written.error().detail()));
    }
    // Written straight to the file: no buffer of ours is left to flush.
    return {};
}

// Plain functions, not lambdas in the coroutines: g++ 12 frees the captures
// of a lambda written inside a coroutine body twice.
platform::async::Task<Result<void>> append_on_pool(std::filesystem::path file, std::string content) {
    return platform::async::spawn_blocking(
        [file = std::move(file), content = std::move(content)] { return append_line(file, content); });
}

struct ClientError {
    std::string level;
    std::string error_type;
    std::string message;
    std::optional<std::string> context, stack, metadata, app_version, platform;
};

platform::async::Task<Result<void>> insert_on_pool(std::shared_ptr<db_utils::ErrorLogRepository> repository,
                                                    ClientError e) {
    return platform::async::spawn_blocking([repository = std::move(repository), e = std::move(e)]() mutable {
        return repository->insert_error(std::move(e.level), std::move(e.error_type), std::move(e.message),
                                        std::move(e.context), std::move(e.stack), std::move(e.metadata),
                                        std::move(e.app_version), std::move(e.platform));
    });
}

} // namespace

Result<std::string> safe_log_relative_path(std::string_view text) {
    while (!text.empty() && is_blank(text.front())) text.remove_prefix(1);
    while (!text.empty() && is_blank(text.back())) text.remove_suffix(1);
    if (text.empty() || text.find('\0') != std::string_view::npos) {
        return Err(AppError::validation_error(std::string(kEmptyPath)));
    }
    if (text.front() == '/') return Err(AppError::security_error(std::string(kOutside)));

    std::vector<std::string_view> components;
    bool first = true;
    std::size_t start = 0;
    while (start <= text.size()) {
        const std::size_t end = std::min(text.find('/', start), text.size());
        const std::string_view part = text.substr(start, end - start);
        start = end + 1;
        if (part.empty()) continue;
        if (part == ".") {
            if (first) return Err(AppError::security_error(std::string(kOutside)));
            continue;
        }
        first = false;
        if (part == ".." || part.size() > kMaxComponentBytes) {
            return Err(AppError::security_error(std::string(kOutside)));
        }
        for (char c : part) {
            if (!allowed_component_char(c)) return Err(AppError::security_error(std::string(kOutside)));
        }
        components.push_back(part);
    }
    if (components.empty()) return Err(AppError::validation_error("Log filename must include a file name"));

    std::string joined;
    for (auto part : components) {
        if (!joined.empty()) joined += '/';
        joined += part;
    }
    return joined;
}

platform::async::Task<platform::shell::IpcAnswer> append_to_log_file(ipc::CommandContext ctx) {
    auto args = CO_ARG_TRY(ipc::CommandArgs::open(ctx));
    auto rel_path = CO_ARG_TRY(args.string("relPath"));
    auto content = CO_ARG_TRY(args.string("content"));

    auto relative = safe_log_relative_path(rel_path);
    if (!relative) co_return ipc::answer_serializable(std::move(relative).error());
    const auto& log_dir = ctx.shell->directories().log;
    if (log_dir.empty()) {
        co_return ipc::answer_serializable(AppError::file_system_error(
            "Failed to resolve the app log directory: the desktop shell names no log directory"));
    }
    auto file = log_dir / *relative;
    auto appended = co_await append_on_pool(std::move(file), std::move(content));
    if (!appended) co_return ipc::answer_serializable(std::move(appended).error());
    co_return ipc::answer_null();
}

platform::async::Task<platform::shell::IpcAnswer> log_client_error(ipc::CommandContext ctx) {
    auto args = CO_ARG_TRY(ipc::CommandArgs::open(ctx));
    auto level = CO_ARG_TRY(args.string("level"));
    auto error_type = CO_ARG_TRY(args.string("errorType"));
    auto message = CO_ARG_TRY(args.string("message"));
    auto context = CO_ARG_TRY(args.optional_string("context"));
    auto stack = CO_ARG_TRY(args.optional_string("stack"));
    auto metadata = CO_ARG_TRY(args.optional_string("metadata"));
    auto app_version = CO_ARG_TRY(args.optional_string("appVersion"));
    auto platform_name = CO_ARG_TRY(args.optional_string("platform"));

    auto repository = ctx.shell->try_state<db_utils::ErrorLogRepository>();
    if (!repository) {
        LOG_WARN(kLogTarget, "ErrorLogRepository not available yet; dropping client error log.");
        co_return ipc::answer_null();
    }
    ClientError record{std::move(level),   std::move(error_type), std::move(message),
                       std::move(context), std::move(stack),      std::move(metadata),
                       std::move(app_version), std::move(platform_name)};
    auto inserted = co_await insert_on_pool(std::move(repository), std::move(record));
    if (!inserted) co_return ipc::answer_serializable(std::move(inserted).error());
    co_return ipc::answer_null();
}

} // namespace tovalo::commands::maintenance::logging
