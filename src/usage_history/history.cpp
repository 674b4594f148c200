/*
 * Builds an agent's usage history in two stages. history finds the current account, and for Codex
 * also its token usage, then hands both to stored_history, which reads the database rows and
 * assembles the answer. Token usage is optional, so a failure there only leaves its fields unset,
 * while a missing pool, a failed account lookup or a failed row read ends the call with an error.
 * The queries run on the runtime's blocking pool, and that runtime's clock sets the time windows.
 */
#include "usage_history/history.hpp"

#include "agents/claude/runtime/accounts/accounts.hpp"
#include "agents/codex/app_server/registry/leases.hpp"
#include "agents/codex/auth/service.hpp"
#include "db_utils/registered_settings.hpp"
#include "platform/log/log.hpp"
#include "platform/shell/app_handle.hpp"
#include "platform/sql/sql.hpp"
#include "usage_history/store.hpp"
#include "platform/async/runtime.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace tovalo::usage_history {

namespace {

constexpr std::string_view kLogTarget = "app::usage_history";

using platform::async::Runtime;
using platform::async::Task;

// The client bounds the request itself (5 s to hand it over, the time-out plus
// 1 s for the answer); this outer bound only keeps a client that breaks that
// promise from holding the history forever.
constexpr std::chrono::seconds kTokenUsageReadBound =
    std::chrono::seconds{5} + agents::codex::app_server::kDefaultRequestTimeout + std::chrono::seconds{1};

// Handed to the registry helper below, which supplies the client. That helper's name speaks of
// rate limits, but this callback decides what is asked: the usage method, with null parameters.
Task<Result<nlohmann::json>> request_usage(agents::codex::app_server::CodexAppServerClient& client) {
    auto answer = co_await client.request(std::string(codex_tokens::kUsageReadMethod), nlohmann::json(nullptr));
    co_return answer;
}

// The token usage of the profile: cached, else read from the app-server. A
// failed or unreadable read leaves no usage and is never cached.
Task<std::optional<codex_tokens::CodexTokenUsage>> codex_token_usage(std::shared_ptr<platform::shell::AppHandle> app,
                                                                     std::string profile_id, Runtime& rt) {
    if (auto hit = codex_tokens::cached(profile_id, rt.clock().monotonic_now())) co_return hit;
    auto bounded = co_await platform::async::timeout(
        kTokenUsageReadBound, agents::codex::app_server::registry::read_account_rate_limits_with_codex_app_server(
                                  std::move(app), &request_usage));
    // A time-out becomes an ordinary error result here, so it and a failed request share the one
    // check below.
    Result<nlohmann::json> answer = bounded ? std::move(*bounded)
                                            : Result<nlohmann::json>(Err(AppError::external_service_error(fmt::format(
                                                  "account/usage/read: {}", bounded.error().message()))));
    if (!answer) {
        LOG_DEBUG(kLogTarget, "Codex token usage is not available: {}", answer.error().to_string());
        co_return std::nullopt;
    }
    auto usage = codex_tokens::parse(*answer, rt.clock().wall_now());
    if (!usage) {
        LOG_WARN(kLogTarget, "Codex token usage has an unknown shape: {}", usage.error().detail());
        co_return std::nullopt;
    }
    // The clock is read again after the request, so the time the answer took does not shorten the
    // entry's life. The usage is copied into the cache because it is also returned.
    codex_tokens::store(profile_id, *usage, rt.clock().monotonic_now());
    co_return std::move(*usage);
}

// The two parts differ in scope: weekly belongs to one account, while since is looked up for the
// agent alone, whichever account is active.
struct StoredRows {
    std::vector<WeeklySample> weekly;
    std::optional<std::int64_t> since;
};

// A plain function, not a coroutine: g++ 12 lets a lambda inside a coroutine
// capture a parameter from the caller's argument instead of the frame's copy.
Task<Result<StoredRows>> read_rows(Runtime& rt, std::shared_ptr<platform::sql::Pool> pool, runtime::ChatAgent agent,
                                   std::optional<std::string> account_key, std::int64_t now) {
    // The job owns all it uses; its share of the pool keeps the database open until the queries
    // are done.
    return platform::async::spawn_blocking(
        rt, [pool = std::move(pool), agent, account_key = std::move(account_key), now]() -> Result<StoredRows> {
            StoredRows out;
            // Without an account the weekly list stays empty, but since is still read. With now at
            // 1,700,000,000 the lower bound is 1,698,790,400.
            if (account_key) out.weekly = TRY(weekly_samples(*pool, agent, *account_key, now - kWeeklyHistoryWindowSecs));
            out.since = TRY(recording_since(*pool, agent));
            return out;
        });
}

} // namespace

Task<Result<AgentUsageHistory>> history(std::shared_ptr<platform::shell::AppHandle> app, runtime::ChatAgent agent,
                                        Runtime* runtime) {
    auto& rt = Runtime::or_global(runtime);
    // Checked first, so that without a database no account lookup or app-server request is
    // started.
    auto pool = app->try_state<platform::sql::Pool>();
    if (!pool) co_return Err(db_utils::database_not_ready());

    std::optional<std::string> account_key;
    std::optional<codex_tokens::CodexTokenUsage> usage;
    if (agent == runtime::ChatAgent::Claude) {
        auto home = co_await agents::claude::runtime::accounts::active(app, &rt);
        if (!home) co_return Err(std::move(home).error());
        account_key = home->account_id();
    } else {
        auto profile = co_await agents::codex::auth::active_codex_auth_profile_id(app);
        if (!profile) co_return Err(std::move(profile).error());
        // The lookup can succeed and still find no active profile. That is not an error: the key
        // and usage stay unset, and the answer carries no weekly samples or token figures.
        if (*profile) {
            account_key = **profile;
            usage = co_await codex_token_usage(app, **profile, rt);
        }
    }
    auto answer = co_await stored_history(std::move(pool), agent, std::move(account_key), std::move(usage), &rt);
    co_return answer;
}

Task<Result<AgentUsageHistory>> stored_history(std::shared_ptr<platform::sql::Pool> pool, runtime::ChatAgent agent,
                                               std::optional<std::string> account_key,
                                               std::optional<codex_tokens::CodexTokenUsage> usage, Runtime* runtime) {
    auto& rt = Runtime::or_global(runtime);
    const std::int64_t now =
        std::chrono::floor<std::chrono::seconds>(rt.clock().wall_now().time_since_epoch()).count();
    auto rows = co_await read_rows(rt, std::move(pool), agent, std::move(account_key), now);
    if (!rows) co_return Err(std::move(rows).error());

    AgentUsageHistory answer;
    answer.agent = agent;
    answer.recording_since = rows->since;
    answer.weekly_samples = std::move(rows->weekly);
    if (usage) {
        // Moving the daily list out first is harmless, as summary reads only the four integers.
        // The list may be unset while the summary is present.
        answer.daily_tokens = std::move(usage->daily);
        answer.token_summary = usage->summary();
    }
    co_return answer;
}

} // namespace tovalo::usage_history
