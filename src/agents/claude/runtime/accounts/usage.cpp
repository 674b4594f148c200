/*
 * Turns the host's usage answer into a flat list of displayable windows in two stages. The readers
 * first check the whole answer and copy it into plain structs, stopping at the first wrong member;
 * `parse` then selects, orders and deduplicates the windows. `usage_window` decides whether a
 * single window is shown and converts its reset time. Nothing is kept between calls.
 */
#include "agents/claude/runtime/accounts/usage.hpp"

#include "platform/json/json.hpp"
#include "platform/text/ascii.hpp"
#include "utils/dates/parsing.hpp"

#include <fmt/format.h>

#include <array>

namespace tovalo::agents::claude::runtime::accounts {

namespace pj = platform::json;

std::string_view wire_name(ClaudeUsageWindowKind kind) {
    return kind == ClaudeUsageWindowKind::Session ? "session" : "weekly";
}

nlohmann::ordered_json to_ordered_json(const ClaudeUsageWindow& window) {
    nlohmann::ordered_json out = nlohmann::ordered_json::object();
    out["kind"] = wire_name(window.kind);
    out["model"] = pj::nullable<nlohmann::ordered_json>(window.model);
    out["usedPercent"] = window.used_percent;
    out["resetsAt"] = pj::nullable<nlohmann::ordered_json>(window.resets_at);
    return out;
}

namespace usage {

namespace {

// In the answer the name sits in the same object as the window's own members, which is why
// `read_window_members` works on an open reader and serves both shapes.
struct ModelWindow {
    std::string display_name;
    Window window;
};

struct RateLimits {
    std::optional<Window> five_hour;
    std::optional<Window> seven_day;
    std::optional<Window> seven_day_opus;
    std::optional<Window> seven_day_sonnet;
    std::vector<ModelWindow> model_scoped;
};

struct UsageReport {
    bool rate_limits_available = false;
    std::optional<RateLimits> rate_limits;
};

Result<Window> read_window_members(const pj::ObjectReader& r) {
    Window window;
    window.utilization = TRY(r.optional_f64("utilization"));
    window.resets_at = TRY(r.optional_string("resets_at"));
    return window;
}

Result<Window> read_window(const pj::Json& value) {
    const auto r = TRY(pj::ObjectReader::open(value, "struct Window"));
    return read_window_members(r);
}

Result<ModelWindow> read_model_window(const pj::Json& value) {
    const auto r = TRY(pj::ObjectReader::open(value, "struct ModelWindow"));
    ModelWindow model;
    model.window = TRY(read_window_members(r));
    model.display_name = TRY(r.string("display_name"));
    return model;
}

Result<RateLimits> read_rate_limits(const pj::Json& value) {
    const auto r = TRY(pj::ObjectReader::open(value, "struct RateLimits"));
    RateLimits limits;
    limits.five_hour = TRY(r.optional_field("five_hour", read_window));
    limits.seven_day = TRY(r.optional_field("seven_day", read_window));
    limits.seven_day_opus = TRY(r.optional_field("seven_day_opus", read_window));
    limits.seven_day_sonnet = TRY(r.optional_field("seven_day_sonnet", read_window));
    // Missing is an empty list; null is refused like any other wrong type.
    if (r.has("model_scoped")) {
        limits.model_scoped = TRY(r.field("model_scoped", [](const pj::Json& v) {
            return pj::read_array(v, read_model_window);
        }));
    }
    return limits;
}

// The availability flag is required, while the limits are optional. `parse` needs both before it
// shows anything.
Result<UsageReport> read_report(const pj::Json& value) {
    const auto r = TRY(pj::ObjectReader::open(value, "struct UsageReport"));
    UsageReport report;
    report.rate_limits_available = TRY(r.boolean("rateLimitsAvailable"));
    report.rate_limits = TRY(r.optional_field("rateLimits", read_rate_limits));
    return report;
}

// Division rounded towards negative infinity; `b` must not be zero. C++ division cuts towards
// zero, so an inexact quotient with differing signs is lowered by one: -7 / 2 gives -3, then -4.
std::int64_t floor_div(std::int64_t a, std::int64_t b) {
    const std::int64_t q = a / b;
    return (a % b != 0 && ((a < 0) != (b < 0))) ? q - 1 : q;
}

} // namespace

// Adding half a minute before the floor division rounds to the nearest minute, halves upwards:
// 89'999 ms gives 60 s and 90'000 ms gives 120 s. Flooring keeps this right before 1970 too:
// -30'001 ms gives -60 s.
std::int64_t round_to_minute_seconds(std::int64_t epoch_millis) {
    return floor_div(epoch_millis + 30'000, 60'000) * 60;
}

std::optional<ClaudeUsageWindow> usage_window(ClaudeUsageWindowKind kind, std::optional<std::string> model,
                                              const Window& window) {
    // Tests for presence, not value: a utilization of 0 still yields a window.
    if (!window.utilization) return std::nullopt;
    ClaudeUsageWindow out{kind, std::move(model), *window.utilization, std::nullopt};
    if (window.resets_at) {
        if (auto millis = utils::dates::parse_rfc3339_millis(*window.resets_at)) {
            out.resets_at = round_to_minute_seconds(*millis);
        }
    }
    return out;
}

// The shape is checked before availability, so malformed limits are an error even when the flag is
// false. Well-formed but unavailable or absent limits give an empty list, which counts as success.
Result<std::vector<ClaudeUsageWindow>> parse(const nlohmann::json& answer) {
    auto report = read_report(answer);
    if (!report) return Err(AppError::invalid_response(fmt::format("Claude usage: {}", report.error().detail())));
    std::vector<ClaudeUsageWindow> windows;
    if (!report->rate_limits || !report->rate_limits_available) return windows;
    const RateLimits& limits = *report->rate_limits;

    auto add = [&windows](ClaudeUsageWindowKind kind, std::optional<std::string> model, const Window& window) {
        if (auto shown = usage_window(kind, std::move(model), window)) windows.push_back(std::move(*shown));
    };
    if (limits.five_hour) add(ClaudeUsageWindowKind::Session, std::nullopt, *limits.five_hour);
    if (limits.seven_day) add(ClaudeUsageWindowKind::Weekly, std::nullopt, *limits.seven_day);

    // Compares with the windows already added, not with the names in the answer. A scoped "opus"
    // at 35 percent suppresses the later "Opus" and keeps its own spelling; a scoped "opus"
    // without utilization was never added, so the later "Opus" is still shown.
    auto add_model = [&windows, &add](const std::string& name, const Window& window) {
        for (const auto& shown : windows) {
            if (shown.model && platform::text::ascii_iequals(*shown.model, name)) return;
        }
        add(ClaudeUsageWindowKind::Weekly, name, window);
    };
    // The scoped windows must come before the two fixed ones, because the first window added for a
    // name wins.
    for (const auto& scoped : limits.model_scoped) add_model(scoped.display_name, scoped.window);
    if (limits.seven_day_opus) add_model("Opus", *limits.seven_day_opus);
    if (limits.seven_day_sonnet) add_model("Sonnet", *limits.seven_day_sonnet);
    return windows;
}

} // namespace usage

} // namespace tovalo::agents::claude::runtime::accounts
