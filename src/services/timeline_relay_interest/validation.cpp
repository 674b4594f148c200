/*
 * Turns the relay's JSON into a checked update in two stages. The first stage reads the shape: the
 * exact set of keys and the types that never vary. The second applies the value rules one after
 * another and returns at the first that fails, so the order of the checks decides which field an
 * update with several faults is reported under. The code keeps no state between calls, and a
 * failure hands back no partly filled update.
 */
#include "services/timeline_relay_interest/validation.hpp"

#include "platform/json/json.hpp"
#include "utils/dates/parsing.hpp"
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

// The error keeps a view, not a copy, so `field` must outlive it; the callers here pass string
// literals.
std::unexpected<TimelineRelayInterestError> fail(std::string_view field) {
    return std::unexpected(TimelineRelayInterestError{field});
}

// The two members whose JSON type depends on `active` stay as pointers to the raw values and are
// judged later. They are used after the reader is gone, so the payload must outlive this struct.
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
    // One unexpected key rejects the whole object, even when every expected key is in order.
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

} // namespace

std::string TimelineRelayInterestError::to_string() const {
    return fmt::format("invalid server timeline-interest update field: {}", field);
}

Checked<std::string> required_text(std::string_view text, std::string_view field, std::size_t max_bytes) {
    const auto trimmed = utils::text::trim(text);
    // The limit counts bytes after trimming, not characters: surrounding blanks never make a text
    // too long, while a letter that takes two bytes in UTF-8 counts twice.
    if (trimmed.empty() || trimmed.size() > max_bytes) return fail(field);
    return std::string(trimmed);
}

Checked<std::chrono::system_clock::time_point> parse_server_expiration(std::string_view text) {
    using namespace std::chrono;
    const auto millis = utils::dates::parse_rfc3339_millis(text);
    if (!millis || *millis < 0) return fail("expiresAt");
    // The wall clock counts in units finer than milliseconds and ends sooner.
    if (*millis > duration_cast<milliseconds>(system_clock::time_point::max().time_since_epoch()).count()) {
        return fail("expiresAt");
    }
    // The bound above keeps this conversion from overflowing. On a clock with 64-bit nanosecond
    // ticks, each millisecond becomes 1,000,000 ticks and the largest accepted value is
    // 9,223,372,036,854 ms, in the year 2262.
    return system_clock::time_point(duration_cast<system_clock::duration>(milliseconds(*millis)));
}

Checked<ServerTimelineInterestUpdate> validate_server_update(const nlohmann::json& payload) {
    const auto wire = read_wire(payload);
    // Every shape failure is folded into "payload": a revision sent as a string ends here, whereas
    // a revision of 0 passes the shape check and is named by the next line.
    if (!wire) return fail("payload");
    if (wire->revision == 0) return fail("revision");

    ServerTimelineInterestUpdate update;
    update.active = wire->active;
    update.revision = wire->revision;
    const auto session = required_text(wire->app_session_id, "appSessionId", kMaxSessionIdBytes);
    if (!session) return std::unexpected(session.error());
    // The base id is derived from the text already trimmed, then checked again, because the part
    // that remains could itself be blank or carry outer blanks.
    const auto base = required_text(utils::sessions::base_session_id(*session), "appSessionId", kMaxSessionIdBytes);
    if (!base) return std::unexpected(base.error());
    update.app_session_id = *base;

    const auto relay = required_text(wire->relay_instance_id, "relayInstanceId", kMaxRelayInstanceIdBytes);
    if (!relay) return std::unexpected(relay.error());
    const auto uuid = utils::ids::parse_uuid(*relay);
    if (!uuid) return fail("relayInstanceId");
    update.relay_instance_id = *uuid;

    // An active update needs both an expiry and a generation; a withdrawal must carry explicit
    // nulls for both. Leaving either key out has already failed in read_wire.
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
