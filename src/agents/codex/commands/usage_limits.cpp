#include "agents/codex/commands/usage_limits.hpp"

#include "agents/codex/app_server/client.hpp"
#include "agents/codex/app_server/registry/leases.hpp"
#include "agents/codex/usage_limits/usage_limits.hpp"
#include "ipc/command_context.hpp"
#include "platform/async/runtime.hpp"
#include "platform/log/log.hpp"
#include "platform/shell/shell.hpp"
#include "usage_history/recording.hpp"

#include <nlohmann/json.hpp>

#include <chrono>

namespace tovalo::agents::codex::commands::usage_limits {

namespace {

constexpr std::string_view kUsageLimitsCommandLogTarget = "agents::codex::commands::usage_limits";

// A plain function: the operation handed to the lease helper.
platform::async::Task<Result<nlohmann::json>> read_rate_limits_on_client(app_server::CodexAppServerClient& client) {
    auto reply = co_await client.read_account_rate_limits();
    co_return reply;
}

platform::async::Task<Result<chat::contracts::ChatUsageLimits>> read_and_store_codex_usage_limits(
    std::shared_ptr<platform::shell::AppHandle> app) {
    if (auto cached = codex::usage_limits::cached_codex_usage_limits()) co_return std::move(*cached);
    // The lease is released by the helper as soon as the reply or the error is in.
    auto reply = co_await app_server::registry::read_account_rate_limits_with_codex_app_server(
        std::move(app), read_rate_limits_on_client);
    if (!reply) co_return Err(std::move(reply).error());
    auto limits = codex::usage_limits::codex_usage_limits_from_rate_limits_response(*reply);
    if (!limits) co_return Err(std::move(limits).error());
    codex::usage_limits::store_codex_usage_limits(*limits);
    usage_history::record_codex_limits(*limits);
    co_return std::move(*limits);
}

} // namespace

platform::async::Task<Result<chat::contracts::ChatUsageLimits>> codex_usage_limits(
    std::shared_ptr<platform::shell::AppHandle> app) {
    auto& clock = platform::async::Runtime::global().clock();
    const auto started = clock.monotonic_now();
    auto answer = co_await read_and_store_codex_usage_limits(std::move(app));
    const auto elapsed_ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(clock.monotonic_now() - started).count();
    if (answer) {
        LOG_INFO(kUsageLimitsCommandLogTarget, "codex_usage_limits_command: completed elapsed_ms={}", elapsed_ms);
    } else {
        LOG_WARN(kUsageLimitsCommandLogTarget, "codex_usage_limits_command: failed elapsed_ms={} error={}", elapsed_ms,
                 answer.error().to_string());
    }
    co_return answer;
}

platform::async::Task<ipc::IpcAnswer> codex_usage_limits_command(ipc::CommandContext ctx) {
    auto answer = co_await codex_usage_limits(ctx.shell);
    if (!answer) co_return ipc::answer_serializable(std::move(answer).error());
    co_return ipc::IpcAnswer::resolved_raw(chat::contracts::to_json_text(*answer));
}

} // namespace tovalo::agents::codex::commands::usage_limits
