#include "db_utils/error_log_writer.hpp"

#include "db_utils/error_log_repository.hpp"
#include "platform/async/runtime.hpp"
#include "platform/json/json.hpp"
#include "platform/shell/app_handle.hpp"
#include "utils/content/errors.hpp"

#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <ctime>

namespace tovalo::db_utils {

namespace {

// Names the origin of the rows this program writes.
constexpr std::string_view kSource = "tovalo-desktop-backend";

std::string rfc3339_utc_now() {
    const auto now = std::chrono::system_clock::now();
    const auto secs = std::chrono::floor<std::chrono::seconds>(now);
    const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(now - secs).count();
    const std::time_t t = std::chrono::system_clock::to_time_t(secs);
    std::tm tm{};
    ::gmtime_r(&t, &tm);
    char date[32];
    std::strftime(date, sizeof date, "%Y-%m-%dT%H:%M:%S", &tm);
    char frac[16];
    std::snprintf(frac, sizeof frac, ".%09lld", static_cast<long long>(nanos));
    return std::string(date) + frac + "+00:00";
}

} // namespace

std::string current_thread_id_text() {
    static std::atomic<std::uint64_t> next{1};
    thread_local const std::uint64_t id = next.fetch_add(1);
    return "ThreadId(" + std::to_string(id) + ")";
}

nlohmann::json base_error_metadata() {
    return nlohmann::json{
        {"source", kSource},
        {"threadId", current_thread_id_text()},
        {"timestamp", rfc3339_utc_now()},
    };
}

void write_error_row(const std::string& level, const std::string& error_type, const std::string& message,
                     const std::optional<std::string>& context, const std::string& metadata_json) {
    const auto handle = platform::shell::global_app_handle();
    if (!handle) return;
    const auto repository = handle->try_state<db_utils::ErrorLogRepository>();
    if (!repository) return;
    // A failed insert is dropped: logging an error must never cause another.
    (void)repository->insert_error(level, error_type, message, context, std::nullopt, metadata_json,
                                   std::string(kAppVersion), std::string(kPlatform));
}

namespace {

// Base metadata, then the caller's members over it, then the severity, which
// the caller's metadata must not be able to hide.
std::string error_row_metadata(const AppError& error, const std::optional<nlohmann::json>& metadata) {
    nlohmann::json merged = base_error_metadata();
    if (metadata && metadata->is_object()) {
        for (const auto& [key, value] : metadata->items()) merged[key] = value;
    }
    const auto severity = utils::content::error_severity(error);
    if (severity != "ERROR") merged["severity"] = severity;
    return platform::json::dump(merged);
}

} // namespace

void log_error_to_db_blocking(const AppError& error, std::optional<std::string> context,
                              const std::optional<nlohmann::json>& metadata) {
    write_error_row("ERROR", std::string(error.code()), error.to_string(), context,
                    error_row_metadata(error, metadata));
}

platform::async::Task<void> log_error_to_db(AppError error, std::optional<std::string> context,
                                            std::optional<nlohmann::json> metadata) {
    // The metadata is built here: it names the thread that runs this operation.
    // Named before the await: g++ 12 miscompiles a capturing lambda written inside co_await.
    auto write = [code = std::string(error.code()), message = error.to_string(), context = std::move(context),
                  text = error_row_metadata(error, metadata)] {
        write_error_row("ERROR", code, message, context, text);
    };
    co_await platform::async::spawn_blocking(std::move(write));
}

} // namespace tovalo::db_utils
