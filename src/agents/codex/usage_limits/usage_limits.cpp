#include "agents/codex/usage_limits/usage_limits.hpp"

#include "platform/async/runtime.hpp"

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdint>
#include <mutex>

namespace tovalo::agents::codex::usage_limits {

using chat::contracts::ChatUsageCredits;
using chat::contracts::ChatUsageLimits;
using chat::contracts::ChatUsageRateLimit;

namespace {

const nlohmann::json* usage_member(const nlohmann::json* object, std::string_view key) {
    if (!object || !object->is_object()) return nullptr;
    auto it = object->find(key);
    return it == object->end() ? nullptr : &*it;
}

// An integer that fits int64; anything else (null, fraction, text, too large) is 0.
std::int64_t usage_integer_or_zero(const nlohmann::json* value) {
    if (!value) return 0;
    if (value->is_number_integer()) return value->get<std::int64_t>();
    if (value->is_number_unsigned()) {
        const auto unsigned_value = value->get<std::uint64_t>();
        if (unsigned_value <= static_cast<std::uint64_t>(INT64_MAX)) return static_cast<std::int64_t>(unsigned_value);
    }
    return 0;
}

std::optional<std::string> usage_text(const nlohmann::json* value) {
    if (!value || !value->is_string()) return std::nullopt;
    return value->get<std::string>();
}

struct CachedCodexUsageLimits {
    ChatUsageLimits limits;
    platform::async::Clock::MonoTime stored_at;
};

constexpr std::chrono::seconds kCodexUsageLimitsFreshFor{60};

std::mutex& usage_cache_mutex() {
    static auto* mutex = new std::mutex();
    return *mutex;
}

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
    if (!used || !used->is_number()) return std::nullopt;
    ChatUsageRateLimit limit;
    limit.used_percent = used->get<double>();
    // A present "windowDurationMins" wins even when it is unusable.
    const nlohmann::json* minutes = usage_member(window, "windowDurationMins");
    if (!minutes) minutes = usage_member(window, "windowMinutes");
    limit.window_minutes = usage_integer_or_zero(minutes);
    limit.resets_at = usage_integer_or_zero(usage_member(window, "resetsAt"));
    return limit;
}

Result<ChatUsageLimits> codex_usage_limits_from_rate_limits_response(const nlohmann::json& reply) {
    const nlohmann::json* bucket = usage_member(usage_member(&reply, "rateLimitsByLimitId"), "codex");
    if (!bucket) bucket = usage_member(&reply, "rateLimits");
    if (!bucket) return Err(AppError::external_service_error(std::string(kNoCodexLimitsMessage)));
    ChatUsageLimits limits;
    limits.primary = codex_usage_rate_limit_from_window(usage_member(bucket, "primary"));
    limits.secondary = codex_usage_rate_limit_from_window(usage_member(bucket, "secondary"));
    const nlohmann::json* credits = usage_member(bucket, "credits");
    const nlohmann::json* has_credits = usage_member(credits, "hasCredits");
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
    const auto now = usage_cache_now();
    std::lock_guard lock(usage_cache_mutex());
    const auto& cached = usage_cache_value();
    if (!cached) return std::nullopt;
    // Whole seconds: 59.9 s after the store is still fresh.
    if (std::chrono::duration_cast<std::chrono::seconds>(now - cached->stored_at) >= kCodexUsageLimitsFreshFor) {
        return std::nullopt;
    }
    return cached->limits;
}

void reset_codex_usage_limits_cache_for_tests() {
    std::lock_guard lock(usage_cache_mutex());
    usage_cache_value().reset();
}

} // namespace tovalo::agents::codex::usage_limits
