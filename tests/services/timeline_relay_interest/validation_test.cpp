/*
 * Checks how a server update is turned from JSON into typed values, or refused with the name of
 * one field. Two valid updates, one inactive and one active, serve as the base, and the failing
 * cases each alter a copy. The order of the rules is part of the contract: shape and JSON types
 * come first and are reported as "payload", then single fields in a fixed order. The expiry parser
 * and the text trimming are also tested directly.
 */
#include "services/timeline_relay_interest/validation.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <string>

namespace tovalo::services::timeline_relay_interest::validation {
namespace {

using nlohmann::json;
using namespace std::chrono;

constexpr const char* kRelay = "6f1c1a56-3f0b-4a39-9d3e-7a0e2b9c41d5";

// An inactive update still carries all six members; expiry and generation must be present and
// null. Leaving one out is a "payload" error.
json inactive() {
    return json{{"appSessionId", "s1"}, {"active", false},        {"expiresAt", nullptr},
                {"revision", 1},        {"relayInstanceId", kRelay}, {"authorizationGeneration", nullptr}};
}

// Differs from the inactive update in three members, since an active one needs both an expiry and
// a generation of at least 1.
json active() {
    json update = inactive();
    update["active"] = true;
    update["expiresAt"] = "2030-01-02T03:04:05.123456Z";
    update["authorizationGeneration"] = 1;
    return update;
}

TEST(ValidateServerUpdate, AcceptsInactiveAndActiveUpdates) {
    const auto off = validate_server_update(inactive());
    ASSERT_TRUE(off.has_value()) << off.error().to_string();
    EXPECT_EQ(off->app_session_id, "s1");
    EXPECT_FALSE(off->active);
    EXPECT_FALSE(off->expires_at.has_value());
    EXPECT_FALSE(off->authorization_generation.has_value());
    EXPECT_EQ(off->revision, 1u);
    EXPECT_EQ(utils::ids::format_uuid(off->relay_instance_id), kRelay);

    json update = active();
    // Trimmed and cut at the scope marker, this becomes "base". The relay id below is accepted in
    // braces and capitals and comes back in plain lower case.
    update["appSessionId"] = "  base::skills-agent::child ";
    update["relayInstanceId"] = "{6F1C1A56-3F0B-4A39-9D3E-7A0E2B9C41D5}";
    update["revision"] = 18446744073709551615ull;
    const auto on = validate_server_update(update);
    ASSERT_TRUE(on.has_value()) << on.error().to_string();
    EXPECT_EQ(on->app_session_id, "base");
    EXPECT_EQ(on->authorization_generation, 1u);
    EXPECT_EQ(on->revision, 18446744073709551615ull);
    // The fraction .123456 is cut to whole milliseconds, hence the final 123.
    EXPECT_EQ(duration_cast<milliseconds>(on->expires_at->time_since_epoch()).count(), 1893553445123);
    EXPECT_EQ(utils::ids::format_uuid(on->relay_instance_id), kRelay);

    update = active();
    // 1024 bytes is the longest session id accepted; the 1025 below is refused.
    update["appSessionId"] = std::string(1024, 'a');
    EXPECT_TRUE(validate_server_update(update).has_value());
}

TEST(ValidateServerUpdate, NamesTheFirstBadFieldInRuleOrder) {
    // The base is taken by value, so each case changes its own copy and calls can be nested to
    // spoil several fields.
    const auto with = [](json base, const char* key, json value) {
        base[key] = std::move(value);
        return base;
    };
    const auto without = [](json base, const char* key) {
        base.erase(key);
        return base;
    };
    // Three fields are bad at once. The revision is reported, being checked first; with an extra
    // member added, the shape check comes before it and gives "payload".
    json all_bad = with(with(with(inactive(), "revision", 0), "appSessionId", " "), "relayInstanceId", "x");
    // A wrong number type is not treated alike everywhere: a revision of -1 or 1.5 is a "payload"
    // error, while a generation of -1 or 1.0 is reported under its own name. The expiry 00:30 at
    // +01:00 is 23:30 UTC on the last day of 1969, hence before 1970. When expiry and generation
    // are both bad, the expiry is named.
    const struct {
        const char* name;
        json update;
        std::string_view field;
    } cases[] = {
        {"array form", json::array({"s1", false, nullptr, 1, kRelay, nullptr}), "payload"},
        {"not an object", json("s1"), "payload"},
        {"missing expiresAt", without(inactive(), "expiresAt"), "payload"},
        {"missing generation", without(active(), "authorizationGeneration"), "payload"},
        {"extra member", with(all_bad, "extra", 1), "payload"},
        {"negative revision", with(inactive(), "revision", -1), "payload"},
        {"fractional revision", with(inactive(), "revision", 1.5), "payload"},
        {"revision beyond u64", with(inactive(), "revision", 1e20), "payload"},
        {"active as text", with(inactive(), "active", "false"), "payload"},
        {"numeric session id", with(inactive(), "appSessionId", 5), "payload"},
        {"revision 0 before all else", all_bad, "revision"},
        {"blank session", with(inactive(), "appSessionId", " \t"), "appSessionId"},
        {"session of 1025 bytes", with(inactive(), "appSessionId", std::string(1025, 'a')), "appSessionId"},
        {"blank base session", with(inactive(), "appSessionId", " ::skills-agent::x"), "appSessionId"},
        {"relay not a uuid", with(inactive(), "relayInstanceId", "relay-1"), "relayInstanceId"},
        {"relay blank", with(inactive(), "relayInstanceId", "  "), "relayInstanceId"},
        {"relay too long", with(inactive(), "relayInstanceId", std::string(257, 'a')), "relayInstanceId"},
        {"inactive with expiry", with(inactive(), "expiresAt", "2030-01-01T00:00:00Z"), "expiresAt"},
        {"inactive with generation", with(inactive(), "authorizationGeneration", 1), "authorizationGeneration"},
        {"active expiry null", with(active(), "expiresAt", nullptr), "expiresAt"},
        {"active expiry number", with(active(), "expiresAt", 5), "expiresAt"},
        {"expiry before 1970", with(active(), "expiresAt", "1969-12-31T23:59:59.999Z"), "expiresAt"},
        {"expiry before 1970 by offset", with(active(), "expiresAt", "1970-01-01T00:30:00+01:00"), "expiresAt"},
        {"expiry without offset", with(active(), "expiresAt", "2030-01-01T00:00:00"), "expiresAt"},
        {"expiry not a date", with(active(), "expiresAt", "2030-02-30T00:00:00Z"), "expiresAt"},
        {"expiry too long", with(active(), "expiresAt", std::string(129, '1')), "expiresAt"},
        {"expiry and generation bad", with(with(active(), "expiresAt", ""), "authorizationGeneration", 0), "expiresAt"},
        {"generation 0", with(active(), "authorizationGeneration", 0), "authorizationGeneration"},
        {"generation -1", with(active(), "authorizationGeneration", -1), "authorizationGeneration"},
        {"generation 1.0", with(active(), "authorizationGeneration", 1.0), "authorizationGeneration"},
        {"generation null", with(active(), "authorizationGeneration", nullptr), "authorizationGeneration"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto result = validate_server_update(c.update);
        ASSERT_FALSE(result.has_value());
        EXPECT_EQ(result.error().field, c.field);
        EXPECT_EQ(result.error().to_string(), "invalid server timeline-interest update field: " + std::string(c.field));
    }
}

TEST(ParseServerExpiration, KeepsMillisecondsAndTheOffset) {
    // 01:00:00.5 at +01:00 is half a second after the epoch, so 500. At -00:30, 23:59:59 on 29
    // February becomes 00:29:59 UTC on 1 March, and its nine nines are cut to 999 ms, not rounded
    // up. Lower-case "t" and "z" are accepted.
    const struct {
        const char* text;
        long long millis;
    } accepted[] = {
        {"1970-01-01T00:00:00Z", 0},
        {"1970-01-01T01:00:00.5+01:00", 500},
        {"2024-02-29T23:59:59.999999999-00:30", 1709252999999},
        {"2000-01-01t00:00:00z", 946684800000},
    };
    for (const auto& c : accepted) {
        const auto t = parse_server_expiration(c.text);
        ASSERT_TRUE(t.has_value()) << c.text;
        EXPECT_EQ(duration_cast<milliseconds>(t->time_since_epoch()).count(), c.millis) << c.text;
    }
    // In turn: 29 February outside a leap year, hour 24, a point without digits, a space in place
    // of "T", an offset without a colon, and leading white space, which is not trimmed here. The
    // year 9999 is refused although the text is well formed.
    for (const char* text : {"2023-02-29T00:00:00Z", "2030-01-01T24:00:00Z", "2030-01-01T00:00:00.Z",
                             "2030-01-01 00:00:00Z", "2030-01-01T00:00:00+0100", " 2030-01-01T00:00:00Z",
                             "9999-12-31T23:59:59Z"}) {
        const auto t = parse_server_expiration(text);
        ASSERT_FALSE(t.has_value()) << text;
        EXPECT_EQ(t.error().field, "expiresAt");
    }
}

TEST(RequiredText, TrimsAndBoundsInBytes) {
    // The limit applies after trimming and counts bytes, not characters: "é" takes two bytes in
    // UTF-8 and just fits, while "éa" takes three and fails.
    EXPECT_EQ(required_text("  é ", "f", 2), "é");
    EXPECT_EQ(required_text(" éa ", "f", 2).error().field, "f");
    EXPECT_FALSE(required_text(" ", "f", 2).has_value());
}

} // namespace
} // namespace tovalo::services::timeline_relay_interest::validation
