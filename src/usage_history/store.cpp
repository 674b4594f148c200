/*
 * Reads usage readings back from agent_usage_samples and gives the window kinds their text form.
 * Both queries filter on the agent's wire name. A failed query or column read goes back to the
 * caller as the error Result.
 */
#include "usage_history/store.hpp"

#include "platform/sql/sql.hpp"

namespace tovalo::usage_history {

std::string_view wire_name(WindowKind kind) {
    switch (kind) {
        case WindowKind::Session: return "session";
        case WindowKind::Weekly: return "weekly";
    }
    return "session";
}

Result<std::vector<WeeklySample>> weekly_samples(platform::sql::Pool& pool, runtime::ChatAgent agent,
                                                 std::string_view account_key, std::int64_t since) {
    // The 'weekly' literal is the text wire_name returns for WindowKind::Weekly. Ordering by id as
    // well keeps samples of the same second in a fixed order.
    auto rows = TRY(pool.query("SELECT sampled_at, used_percent, resets_at FROM agent_usage_samples "
                               "WHERE agent = ?1 AND account_key = ?2 AND window_kind = 'weekly' AND sampled_at >= ?3 "
                               "ORDER BY sampled_at ASC, id ASC",
                               {runtime::wire_name(agent), account_key, since}));
    std::vector<WeeklySample> out;
    out.reserve(rows.size());
    for (const auto& row : rows) {
        out.push_back(WeeklySample{
            .sampled_at = TRY(row.i64("sampled_at")),
            .used_percent = TRY(row.f64("used_percent")),
            .resets_at = TRY(row.optional_i64("resets_at")),
        });
    }
    return out;
}

Result<std::optional<std::int64_t>> recording_since(platform::sql::Pool& pool, runtime::ChatAgent agent) {
    // MIN without GROUP BY yields one row even when nothing matches; its null then becomes an
    // empty optional.
    auto row = TRY(pool.query_one("SELECT MIN(sampled_at) AS earliest FROM agent_usage_samples WHERE agent = ?1",
                                  {runtime::wire_name(agent)}));
    return row.optional_i64("earliest");
}

} // namespace tovalo::usage_history
