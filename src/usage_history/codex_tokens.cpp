/*
 * Turns the app-server's usage answer into a CodexTokenUsage and keeps the latest result in a
 * one-entry, process-wide cache. parse opens the JSON with typed readers, where the first field
 * that fails ends it with that error, then filters and sorts the day buckets. cached and store
 * share the entry under one mutex, and parse never touches it, so a caller looks up first, parses
 * on a miss and stores the result itself. Both clocks come from the caller: wall time selects the
 * days, monotonic time ages the entry.
 */
#include "usage_history/codex_tokens.hpp"

#include "platform/json/json.hpp"

#include <algorithm>
#include <mutex>

namespace tovalo::usage_history::codex_tokens {

namespace pj = platform::json;

namespace {

struct Bucket {
    std::string start_date;
    std::int64_t tokens = 0;
};

Result<Bucket> read_bucket(const pj::Json& value) {
    auto r = TRY(pj::ObjectReader::open(value, "struct AccountTokenUsageDailyBucket"));
    Bucket b;
    b.start_date = TRY(r.string("startDate"));
    b.tokens = TRY(r.i64("tokens"));
    return b;
}

// Exactly "YYYY-MM-DD" with a real calendar day. A stricter reading than a
// lenient date parser: the kept text is also the sort key, so only the
// canonical form sorts correctly by bytes.
std::optional<std::chrono::sys_days> parse_day(std::string_view text) {
    // The length check comes first, so the fixed indexes here and the digit ranges below stay
    // inside the text.
    if (text.size() != 10 || text[4] != '-' || text[7] != '-') return std::nullopt;
    auto digits = [&](std::size_t from, std::size_t count) -> std::optional<int> {
        int v = 0;
        for (std::size_t i = from; i < from + count; ++i) {
            if (text[i] < '0' || text[i] > '9') return std::nullopt;
            v = v * 10 + (text[i] - '0');
        }
        return v;
    };
    auto y = digits(0, 4), m = digits(5, 2), d = digits(8, 2);
    if (!y || !m || !d) return std::nullopt;
    const std::chrono::year_month_day ymd{std::chrono::year{*y}, std::chrono::month{static_cast<unsigned>(*m)},
                                          std::chrono::day{static_cast<unsigned>(*d)}};
    // Digits alone would let 2025-02-30 through, and sys_days would turn it into 2 March.
    if (!ymd.ok()) return std::nullopt;
    return std::chrono::sys_days{ymd};
}

std::vector<DailyTokens> daily_tokens(const std::vector<Bucket>& buckets, std::chrono::system_clock::time_point now) {
    const auto today = std::chrono::floor<std::chrono::days>(now);
    // Today counts as one of the days, hence the minus one: with today 2025-03-30, first is
    // 2025-03-01, and both ends are kept.
    const auto first = today - std::chrono::days{kDailyWindowDays - 1};
    std::vector<DailyTokens> out;
    for (const auto& bucket : buckets) {
        // A longer text counts by its first ten characters; a shorter one is skipped, which also
        // keeps the view below in bounds.
        if (bucket.start_date.size() < 10) continue;
        const std::string_view head(bucket.start_date.data(), 10);
        const auto day = parse_day(head);
        if (!day || *day < first || *day > today) continue;
        out.push_back(DailyTokens{std::string(head), bucket.tokens});
    }
    std::stable_sort(out.begin(), out.end(), [](const DailyTokens& a, const DailyTokens& b) { return a.date < b.date; });
    return out;
}

struct Cached {
    std::string account_key;
    CodexTokenUsage usage;
    std::chrono::steady_clock::time_point stored_at;
};

struct Cache {
    std::mutex mutex;
    std::optional<Cached> entry;
};

Cache& cache() {
    static Cache c;
    return c;
}

} // namespace

Result<CodexTokenUsage> parse(const nlohmann::json& result, std::chrono::system_clock::time_point now) {
    auto r = TRY(pj::ObjectReader::open(result, "struct GetAccountTokenUsageResponse"));
    const auto* summary_value = TRY(r.required("summary"));
    auto summary = TRY(pj::ObjectReader::open(*summary_value, "struct AccountTokenUsageSummary"));
    CodexTokenUsage usage;
    // A figure the answer leaves out becomes 0 and then looks the same as a real zero.
    usage.lifetime_tokens = TRY(summary.optional_i64("lifetimeTokens")).value_or(0);
    usage.peak_daily_tokens = TRY(summary.optional_i64("peakDailyTokens")).value_or(0);
    usage.current_streak_days = TRY(summary.optional_i64("currentStreakDays")).value_or(0);
    usage.longest_streak_days = TRY(summary.optional_i64("longestStreakDays")).value_or(0);
    auto buckets = TRY(r.optional_field("dailyUsageBuckets", [](const pj::Json& v) { return pj::read_array(v, read_bucket); }));
    // daily stays unset without the field, but is an empty list when every bucket was dropped.
    if (buckets) usage.daily = daily_tokens(*buckets, now);
    return usage;
}

std::optional<CodexTokenUsage> cached(std::string_view account_key, std::chrono::steady_clock::time_point now) {
    auto& c = cache();
    std::lock_guard lock(c.mutex);
    if (!c.entry || c.entry->account_key != account_key) return std::nullopt;
    // The cast cuts fractions: an age of 299.9 s counts as 299 and still hits, 300 s misses.
    if (std::chrono::duration_cast<std::chrono::seconds>(now - c.entry->stored_at) >= kCacheLifetime) return std::nullopt;
    // The copy is made while the lock is held, so a later store cannot change it.
    return c.entry->usage;
}

void store(std::string account_key, CodexTokenUsage usage, std::chrono::steady_clock::time_point now) {
    auto& c = cache();
    std::lock_guard lock(c.mutex);
    c.entry = Cached{std::move(account_key), std::move(usage), now};
}

#ifdef TOVALO_TEST_SEAMS
void reset_cache_for_tests() {
    auto& c = cache();
    std::lock_guard lock(c.mutex);
    c.entry.reset();
}
#endif

} // namespace tovalo::usage_history::codex_tokens
