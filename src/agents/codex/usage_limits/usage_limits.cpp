/*
 * Answers from a process-wide cache while it is fresh, and otherwise reads the limits through a
 * leased app-server client, maps the JSON reply, stores it and records it in the usage history.
 * Only a reply that maps successfully replaces the cached value, so a failed read leaves the old
 * entry and its age as they were. The cache mutex covers just the load or the store, never the
 * read itself, so callers that miss at the same time each go on to ask for a reading.
 */
#include "agents/codex/usage_limits/usage_limits.hpp"

#include "agents/codex/app_server/client.hpp"
#include "agents/codex/app_server/registry/leases.hpp"
#include "platform/async/runtime.hpp"
#include "platform/log/log.hpp"
#include "usage_history/recording.hpp"

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdint>
#include <mutex>

namespace tovalo::agents::codex::usage_limits {

using chat::contracts::ChatUsageCredits;
using chat::contracts::ChatUsageLimits;
using chat::contracts::ChatUsageRateLimit;

namespace {

// Null in gives null out, so lookups can be nested without a check between them. A key that is
// present with a JSON null yields a pointer to that null, not nullptr. The pointer borrows from
// the document and is valid only while that lives unchanged.
const nlohmann::json* usage_member(const nlohmann::json* object, std::string_view key) {
    if (!object || !object->is_object()) return nullptr;
    auto it = object->find(key);
    return it == object->end() ? nullptr : &*it;
}

// An integer that fits int64; anything else (null, fraction, text, too large) is 0.
std::int64_t usage_integer_or_zero(const nlohmann::json* value) {
    if (!value) return 0;
    // Unsigned first: is_number_integer() holds for unsigned values too, and
    // one beyond INT64_MAX would wrap to a negative number.
    if (value->is_number_unsigned()) {
        const auto unsigned_value = value->get<std::uint64_t>();
        // 9223372036854775807 is returned as it is, while 9223372036854775808 gives 0. A negative
        // number takes the signed branch below, and 300.0 is a float and gives 0.
        if (unsigned_value <= static_cast<std::uint64_t>(INT64_MAX)) return static_cast<std::int64_t>(unsigned_value);
        return 0;
    }
    if (value->is_number_integer()) return value->get<std::int64_t>();
    return 0;
}

// Numbers are not converted: a balance of "12.5" is kept, a bare 12.5 gives none.
std::optional<std::string> usage_text(const nlohmann::json* value) {
    if (!value || !value->is_string()) return std::nullopt;
    return value->get<std::string>();
}

// The age is measured on the monotonic clock, so a change of the system time neither expires an
// entry nor prolongs it.
struct CachedCodexUsageLimits {
    ChatUsageLimits limits;
    platform::async::Clock::MonoTime stored_at;
};

constexpr std::chrono::seconds kCodexUsageLimitsFreshFor{60};

// Allocated once and never deleted, so code that still runs while statics are destroyed at exit
// finds a live mutex.
std::mutex& usage_cache_mutex() {
    static auto* mutex = new std::mutex();
    return *mutex;
}

// Never deleted, for the same reason as the mutex. The reference is to shared state, so callers
// hold usage_cache_mutex() for as long as they use it.
std::optional<CachedCodexUsageLimits>& usage_cache_value() {
    static auto* value = new std::optional<CachedCodexUsageLimits>();
    return *value;
}

platform::async::Clock::MonoTime usage_cache_now() {
    return platform::async::Runtime::global().clock().monotonic_now();
}

} // namespace

std::optional<ChatUsageRateLimit> codex_usage_rate_limit_from_window(const nlohmann::json* window) {
    if (!window) return std::nullopt;
    const nlohmann::json* used = usage_member(window, "usedPercent");
    // The percentage decides whether there is a window at all; the other fields fall back to 0. A
    // text such as "42" is not a number and gives none.
    if (!used || !used->is_number()) return std::nullopt;
    ChatUsageRateLimit limit;
    limit.used_percent = used->get<double>();
    // A present "windowDurationMins" wins even when it is unusable.
    const nlohmann::json* minutes = usage_member(window, "windowDurationMins");
    // Only a missing key falls back: "windowDurationMins": null beside "windowMinutes": 300 gives
    // 0, not 300.
    if (!minutes) minutes = usage_member(window, "windowMinutes");
    limit.window_minutes = usage_integer_or_zero(minutes);
    limit.resets_at = usage_integer_or_zero(usage_member(window, "resetsAt"));
    return limit;
}

Result<ChatUsageLimits> codex_usage_limits_from_rate_limits_response(const nlohmann::json& reply) {
    const nlohmann::json* bucket = usage_member(usage_member(&reply, "rateLimitsByLimitId"), "codex");
    // The fallback applies when the "codex" key is missing. If it is present but not an object, it
    // is still the chosen bucket, and the result has no fields set.
    if (!bucket) bucket = usage_member(&reply, "rateLimits");
    if (!bucket) return Err(AppError::external_service_error(std::string(kNoCodexLimitsMessage)));
    ChatUsageLimits limits;
    limits.primary = codex_usage_rate_limit_from_window(usage_member(bucket, "primary"));
    limits.secondary = codex_usage_rate_limit_from_window(usage_member(bucket, "secondary"));
    const nlohmann::json* credits = usage_member(bucket, "credits");
    const nlohmann::json* has_credits = usage_member(credits, "hasCredits");
    // The credits are kept or left out as a whole: without a boolean "hasCredits" even a valid
    // balance is dropped. Once they are kept, a missing or non-boolean "unlimited" counts as
    // false.
    if (has_credits && has_credits->is_boolean()) {
        ChatUsageCredits out;
        out.has_credits = has_credits->get<bool>();
        const nlohmann::json* unlimited = usage_member(credits, "unlimited");
        out.unlimited = unlimited && unlimited->is_boolean() && unlimited->get<bool>();
        out.balance = usage_text(usage_member(credits, "balance"));
        limits.credits = std::move(out);
    }
    limits.plan_type = usage_text(usage_member(bucket, "planType"));
    limits.rate_limit_reached_type = usage_text(usage_member(bucket, "rateLimitReachedType"));
    return limits;
}

void store_codex_usage_limits(const ChatUsageLimits& limits) {
    const auto now = usage_cache_now();
    std::lock_guard lock(usage_cache_mutex());
    usage_cache_value() = CachedCodexUsageLimits{limits, now};
}

std::optional<ChatUsageLimits> cached_codex_usage_limits() {
    // Read before the lock is taken, so another thread may store in between and stamp a later
    // time. The age is then negative, for example 100 s - 101 s = -1 s, which is below the limit
    // and counts as fresh.
    const auto now = usage_cache_now();
    std::lock_guard lock(usage_cache_mutex());
    const auto& cached = usage_cache_value();
    if (!cached) return std::nullopt;
    // Whole seconds: 59.9 s after the store is still fresh.
    if (std::chrono::duration_cast<std::chrono::seconds>(now - cached->stored_at) >= kCodexUsageLimitsFreshFor) {
        // The stale entry is not erased; the next successful store overwrites it.
        return std::nullopt;
    }
    return cached->limits;
}

#ifdef TOVALO_TEST_SEAMS
void reset_codex_usage_limits_cache_for_tests() {
    std::lock_guard lock(usage_cache_mutex());
    usage_cache_value().reset();
}
#endif

namespace {

constexpr std::string_view kUsageLimitsCommandLogTarget = "app::agents::codex::commands::usage_limits";

// A plain function: the operation handed to the lease helper.
platform::async::Task<Result<nlohmann::json>> read_rate_limits_on_client(app_server::CodexAppServerClient& client) {
    auto reply = co_await client.read_account_rate_limits();
    co_return reply;
}

platform::async::Task<Result<chat::contracts::ChatUsageLimits>> read_and_store_codex_usage_limits(
    std::shared_ptr<platform::shell::AppHandle> app) {
    // A hit returns before the lease is taken and before the history is written, so a cached
    // reading is not recorded a second time.
    if (auto cached = cached_codex_usage_limits()) co_return std::move(*cached);
    // The lease is released by the helper as soon as the reply or the error is in.
    auto reply = co_await app_server::registry::read_account_rate_limits_with_codex_app_server(
        std::move(app), read_rate_limits_on_client);
    if (!reply) co_return Err(std::move(reply).error());
    auto limits = codex_usage_limits_from_rate_limits_response(*reply);
    // A reply without limits ends here, before anything is stored or recorded.
    if (!limits) co_return Err(std::move(limits).error());
    store_codex_usage_limits(*limits);
    usage_history::record_codex_limits(*limits);
    co_return std::move(*limits);
}

} // namespace

platform::async::Task<Result<ChatUsageLimits>> codex_usage_limits(
    std::shared_ptr<platform::shell::AppHandle> app) {
    auto& clock = platform::async::Runtime::global().clock();
    const auto started = clock.monotonic_now();
    // The time covers the cache check as well as the read, so a cache hit is also logged as
    // completed, with a small elapsed time.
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

} // namespace tovalo::agents::codex::usage_limits
