/*
 * Turns an AgentUsageHistory into JSON, either as text or as a value. Both entry points run the
 * same build templates and differ only in the JSON type J, so a key added to a build overload
 * shows up in both outputs. The overload for the whole history calls the ones for samples, days
 * and summary.
 */
#include "usage_history/records.hpp"

#include "platform/json/json.hpp"

namespace tovalo::usage_history {

namespace pj = platform::json;

namespace {

template <class J>
J build(const WeeklySample& s) {
    J out = J::object();
    out["sampledAt"] = s.sampled_at;
    out["usedPercent"] = s.used_percent;
    out["resetsAt"] = pj::nullable<J>(s.resets_at);
    return out;
}

template <class J>
J build(const DailyTokens& d) {
    J out = J::object();
    out["date"] = d.date;
    out["tokens"] = d.tokens;
    return out;
}

template <class J>
J build(const TokenSummary& t) {
    J out = J::object();
    out["lifetimeTokens"] = t.lifetime_tokens;
    out["peakDailyTokens"] = t.peak_daily_tokens;
    out["currentStreakDays"] = t.current_streak_days;
    out["longestStreakDays"] = t.longest_streak_days;
    return out;
}

// The element type picks the build overload. An empty vector gives [], not null.
template <class J, class T>
J build_list(const std::vector<T>& items) {
    J out = J::array();
    for (const auto& item : items) out.push_back(build<J>(item));
    return out;
}

template <class J>
J build(const AgentUsageHistory& h) {
    J out = J::object();
    out["agent"] = std::string(runtime::wire_name(h.agent));
    out["recordingSince"] = pj::nullable<J>(h.recording_since);
    out["weeklySamples"] = build_list<J>(h.weekly_samples);
    // No value gives null, while a present but empty list gives []. Wrapping nullptr in J gives
    // both branches of the conditional the same type.
    out["dailyTokens"] = h.daily_tokens ? build_list<J>(*h.daily_tokens) : J(nullptr);
    out["tokenSummary"] = h.token_summary ? build<J>(*h.token_summary) : J(nullptr);
    return out;
}

} // namespace

std::string to_json_text(const AgentUsageHistory& history) { return pj::dump(build<pj::OrderedJson>(history)); }

nlohmann::json to_json_value(const AgentUsageHistory& history) { return build<pj::Json>(history); }

} // namespace tovalo::usage_history
