/*
 * Covers the chat settings kept for a session and the model and effort pair derived from them.
 * canonical_pair trims both parts and either gives no pair, gives a full pair or fails, so a
 * half-set pair never passes. The JSON tests fix the written key order and show which input the
 * readers refuse, ignore or carry through unchanged.
 */
#include "runtime/chat_settings.hpp"

#include "platform/json/json.hpp"

#include <gtest/gtest.h>

namespace tovalo::runtime {
namespace {

namespace pj = platform::json;

// Reading goes through text because a parsed JSON object can no longer show that a key was
// repeated.
Result<SessionChatSettings> settings_from(std::string_view text) {
    return pj::read_text(text, read_session_chat_settings);
}

SessionChatSettings with(std::optional<std::string> model, std::optional<std::string> effort) {
    return SessionChatSettings{std::move(model), std::move(effort), std::nullopt, 0};
}

TEST(CanonicalPair, BothAbsentIsNoPair) {
    auto r = with(std::nullopt, std::nullopt).canonical_pair();
    ASSERT_TRUE(r);
    // Two layers are involved: the call succeeds, and the optional inside it is empty. Both parts
    // being absent is a valid state, not a failure.
    EXPECT_FALSE(r->has_value());
}

TEST(CanonicalPair, TrimsUnicodeWhiteSpace) {
    // The byte escapes are UTF-8 for a no-break space and an ideographic space. A trim limited to
    // ASCII would leave them in place and the pair would not match.
    auto r = with(" \tgpt-5\xC2\xA0", "\xE3\x80\x80high\n").canonical_pair();
    ASSERT_TRUE(r && r->has_value());
    EXPECT_EQ(**r, (SessionChatSettingsPair{"gpt-5", "high"}));
}

TEST(CanonicalPair, ErrorsDependOnAbsenceThenBlankness) {
    const std::string either = "Session chat model and reasoning effort must either both be set or both be absent";
    const std::string blank = "Session chat model and reasoning effort must both be non-blank";
    // Absence is tested before blankness. A blank model with no effort gives the either-or
    // message, while a blank model with an effort gives the non-blank one.
    EXPECT_EQ(with("  ", std::nullopt).canonical_pair().error(), either);
    EXPECT_EQ(with(std::nullopt, "high").canonical_pair().error(), either);
    EXPECT_EQ(with("  ", "high").canonical_pair().error(), blank);
    EXPECT_EQ(with("gpt", "\xC2\xA0").canonical_pair().error(), blank);
    EXPECT_EQ(with("", "").canonical_pair().error(), blank);
}

TEST(SessionChatSettingsPair, EqualityIsCaseSensitive) {
    EXPECT_NE((SessionChatSettingsPair{"GPT-5", "high"}), (SessionChatSettingsPair{"gpt-5", "high"}));
    EXPECT_EQ((SessionChatSettingsPair{"gpt-5", "high"}), (SessionChatSettingsPair{"gpt-5", "high"}));
}

TEST(SessionChatSettingsJson, WritesAllFourKeysInOrder) {
    EXPECT_EQ(to_json_text(SessionChatSettings{}),
              R"({"model":null,"reasoningEffort":null,"accessMode":null,"revision":0})");
    SessionChatSettings s{"m", "e", "full-auto", 7};
    EXPECT_EQ(to_json_text(s), R"({"model":"m","reasoningEffort":"e","accessMode":"full-auto","revision":7})");
    // The value form sorts the same four keys, which puts accessMode first.
    EXPECT_EQ(pj::dump(to_json_value(s)), R"({"accessMode":"full-auto","model":"m","reasoningEffort":"e","revision":7})");
    EXPECT_EQ(settings_from(to_json_text(s)), s);
}

TEST(SessionChatSettingsJson, ReadingRules) {
    // An access mode that is no wire name travels unchanged.
    auto odd = settings_from(R"({"accessMode":"sideways","revision":-3})");
    ASSERT_TRUE(odd);
    EXPECT_EQ(odd->access_mode, "sideways");
    // The revision is a signed number, and reading does not refuse a negative one.
    EXPECT_EQ(odd->revision, -3);
    EXPECT_FALSE(odd->model);

    EXPECT_EQ(settings_from(R"({"model":"m"})").error().detail(), "missing field `revision`");
    // A fractional revision is refused, not rounded to 1 or 2.
    EXPECT_EQ(settings_from(R"({"revision":1.5})").error().detail(),
              "invalid type: floating point `1.5`, expected i64");
    EXPECT_EQ(settings_from(R"({"revision":1,"revision":2})").error().detail(), "duplicate field `revision`");
    EXPECT_EQ(settings_from(R"({"revision":1,"model":3})").error().detail(),
              "invalid type: integer `3`, expected a string");
    // The snake case key is unknown and therefore ignored, including its value 3, which would be
    // refused under reasoningEffort as the check above shows.
    EXPECT_TRUE(settings_from(R"({"revision":1,"reasoning_effort":3})"));

    auto none = pj::read_text("null", read_optional_session_chat_settings);
    ASSERT_TRUE(none);
    // The first check is for a successful read, this one for the absent settings inside it.
    EXPECT_FALSE(*none);
}

TEST(SessionChatSettingsPairJson, ReadsStoredTextStrictly) {
    SessionChatSettingsPair p{"gpt-5", "low"};
    EXPECT_EQ(to_json_text(p), R"({"model":"gpt-5","reasoningEffort":"low"})");
    EXPECT_EQ(read_session_chat_settings_pair_text(to_json_text(p) + " \n"), p);
    // Only the first 19 characters, the length of "trailing characters", are compared, so whatever
    // follows them in the detail is left open.
    EXPECT_EQ(read_session_chat_settings_pair_text(to_json_text(p) + " x").error().detail().substr(0, 19),
              "trailing characters");
    // Both keys are required in a stored pair, unlike in the settings object, where model and
    // effort may be left out.
    EXPECT_EQ(read_session_chat_settings_pair_text(R"({"model":"gpt-5"})").error().detail(),
              "missing field `reasoningEffort`");
    EXPECT_EQ(read_session_chat_settings_pair_text(R"({"reasoningEffort":"x"})").error().detail(),
              "missing field `model`");
}

} // namespace
} // namespace tovalo::runtime
