#include "services/timeline_relay_interest/validation.hpp"

#include "platform/json/json.hpp"
#include "utils/sessions/identifiers.hpp"
#include "utils/text/unicode.hpp"

#include <fmt/format.h>

#include <array>
#include <limits>

namespace tovalo::services::timeline_relay_interest::validation {

namespace pj = platform::json;

namespace {

constexpr std::size_t kMaxSessionIdBytes = 1024;
constexpr std::size_t kMaxRelayInstanceIdBytes = 256;
constexpr std::size_t kMaxExpiresAtBytes = 128;
constexpr std::array<std::string_view, 6> kWireFields = {"appSessionId", "revision",         "active",
                                                         "expiresAt",    "relayInstanceId", "authorizationGeneration"};

std::unexpected<TimelineRelayInterestError> fail(std::string_view field) {
    return std::unexpected(TimelineRelayInterestError{field});
}

struct Wire {
    std::string app_session_id;
    bool active = false;
    const pj::Json* expires_at = nullptr;
    std::uint64_t revision = 0;
    std::string relay_instance_id;
    const pj::Json* authorization_generation = nullptr;
};

Result<Wire> read_wire(const pj::Json& value) {
    const auto r = TRY(pj::ObjectReader::open(value, "struct TimelineInterestUpdateWire"));
    TRY(r.refuse_unknown(kWireFields));
    Wire wire;
    wire.app_session_id = TRY(r.string("appSessionId"));
    wire.active = TRY(r.boolean("active"));
    wire.expires_at = TRY(r.required("expiresAt"));
    wire.revision = TRY(r.u64("revision"));
    wire.relay_instance_id = TRY(r.string("relayInstanceId"));
    wire.authorization_generation = TRY(r.required("authorizationGeneration"));
    return wire;
}

// Days since 1970-01-01 of a proleptic Gregorian date.
std::int64_t days_from_civil(std::int64_t y, unsigned m, unsigned d) {
    y -= m <= 2 ? 1 : 0;
    const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
    const auto yoe = static_cast<unsigned>(y - era * 400);
    const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

bool leap(int y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

// Reads `count` digits at `pos`.
std::optional<int> digits(std::string_view text, std::size_t& pos, std::size_t count) {
    if (pos + count > text.size()) return std::nullopt;
    int value = 0;
    for (std::size_t i = 0; i < count; ++i) {
        const char c = text[pos + i];
        if (c < '0' || c > '9') return std::nullopt;
        value = value * 10 + (c - '0');
    }
    pos += count;
    return value;
}

bool expect(std::string_view text, std::size_t& pos, std::string_view one_of) {
    if (pos >= text.size() || one_of.find(text[pos]) == std::string_view::npos) return false;
    ++pos;
    return true;
}

// Milliseconds since the Unix epoch of "YYYY-MM-DDTHH:MM:SS[.fraction](Z|+HH:MM|-HH:MM)".
std::optional<std::int64_t> rfc3339_millis(std::string_view text) {
    std::size_t pos = 0;
    const auto year = digits(text, pos, 4);
    if (!year || !expect(text, pos, "-")) return std::nullopt;
    const auto month = digits(text, pos, 2);
    if (!month || !expect(text, pos, "-")) return std::nullopt;
    const auto day = digits(text, pos, 2);
    if (!day || !expect(text, pos, "Tt")) return std::nullopt;
    const auto hour = digits(text, pos, 2);
    if (!hour || !expect(text, pos, ":")) return std::nullopt;
    const auto minute = digits(text, pos, 2);
    if (!minute || !expect(text, pos, ":")) return std::nullopt;
    const auto second = digits(text, pos, 2);
    if (!second) return std::nullopt;
    int millis = 0;
    if (pos < text.size() && text[pos] == '.') {
        ++pos;
        std::size_t count = 0;
        while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9') {
            if (count < 3) millis = millis * 10 + (text[pos] - '0');
            ++count;
            ++pos;
        }
        if (count == 0) return std::nullopt;
        for (std::size_t i = count; i < 3; ++i) millis *= 10;
    }
    int offset_minutes = 0;
    if (expect(text, pos, "Zz")) {
        offset_minutes = 0;
    } else {
        if (pos >= text.size() || (text[pos] != '+' && text[pos] != '-')) return std::nullopt;
        const int sign = text[pos] == '-' ? -1 : 1;
        ++pos;
        const auto oh = digits(text, pos, 2);
        if (!oh || !expect(text, pos, ":")) return std::nullopt;
        const auto om = digits(text, pos, 2);
        if (!om || *oh > 23 || *om > 59) return std::nullopt;
        offset_minutes = sign * (*oh * 60 + *om);
    }
    if (pos != text.size()) return std::nullopt;
    static constexpr std::array<int, 12> kDays = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    if (*month < 1 || *month > 12 || *day < 1) return std::nullopt;
    const int month_days = kDays[static_cast<std::size_t>(*month - 1)] + (*month == 2 && leap(*year) ? 1 : 0);
    // A leap second (":60") stands for the last second of its minute.
    if (*day > month_days || *hour > 23 || *minute > 59 || *second > 60) return std::nullopt;
    const std::int64_t days = days_from_civil(*year, static_cast<unsigned>(*month), static_cast<unsigned>(*day));
    const std::int64_t seconds = days * 86400 + *hour * 3600 + *minute * 60 + std::min(*second, 59) -
                                 static_cast<std::int64_t>(offset_minutes) * 60;
    return seconds * 1000 + millis;
}

} // namespace

std::string TimelineRelayInterestError::to_string() const {
    return fmt::format("invalid server timeline-interest update field: {}", field);
}

Checked<std::string> required_text(std::string_view text, std::string_view field, std::size_t max_bytes) {
    const auto trimmed = utils::text::trim(text);
    if (trimmed.empty() || trimmed.size() > max_bytes) return fail(field);
    return std::string(trimmed);
}

Checked<std::chrono::system_clock::time_point> parse_server_expiration(std::string_view text) {
    using namespace std::chrono;
    const auto millis = rfc3339_millis(text);
    if (!millis || *millis < 0) return fail("expiresAt");
    // The wall clock counts in units finer than milliseconds and ends sooner.
    if (*millis > duration_cast<milliseconds>(system_clock::time_point::max().time_since_epoch()).count()) {
        return fail("expiresAt");
    }
    return system_clock::time_point(duration_cast<system_clock::duration>(milliseconds(*millis)));
}

Checked<ServerTimelineInterestUpdate> validate_server_update(const nlohmann::json& payload) {
    const auto wire = read_wire(payload);
    if (!wire) return fail("payload");
    if (wire->revision == 0) return fail("revision");

    ServerTimelineInterestUpdate update;
    update.active = wire->active;
    update.revision = wire->revision;
    const auto session = required_text(wire->app_session_id, "appSessionId", kMaxSessionIdBytes);
    if (!session) return std::unexpected(session.error());
    const auto base = required_text(utils::sessions::base_session_id(*session), "appSessionId", kMaxSessionIdBytes);
    if (!base) return std::unexpected(base.error());
    update.app_session_id = *base;

    const auto relay = required_text(wire->relay_instance_id, "relayInstanceId", kMaxRelayInstanceIdBytes);
    if (!relay) return std::unexpected(relay.error());
    const auto uuid = utils::ids::parse_uuid(*relay);
    if (!uuid) return fail("relayInstanceId");
    update.relay_instance_id = *uuid;

    if (wire->active) {
        if (!wire->expires_at->is_string()) return fail("expiresAt");
        const auto text = required_text(wire->expires_at->get_ref<const std::string&>(), "expiresAt", kMaxExpiresAtBytes);
        if (!text) return std::unexpected(text.error());
        const auto expires = parse_server_expiration(*text);
        if (!expires) return std::unexpected(expires.error());
        update.expires_at = *expires;
        const auto generation = pj::read_u64(*wire->authorization_generation);
        if (!generation || *generation == 0) return fail("authorizationGeneration");
        update.authorization_generation = *generation;
    } else {
        if (!wire->expires_at->is_null()) return fail("expiresAt");
        if (!wire->authorization_generation->is_null()) return fail("authorizationGeneration");
    }
    return update;
}

} // namespace tovalo::services::timeline_relay_interest::validation
