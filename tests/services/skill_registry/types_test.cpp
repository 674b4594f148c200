/*
 * Pins the registry's basic value rules: which strings pass as a skill slug, how trust levels turn
 * into names and back from JSON, and which classification each level gets. The tests share no
 * state and can run in any order. Names are checked in both directions from one table, so a change
 * to the writer or the reader alone makes a test fail.
 */
#include "services/skill_registry/types.hpp"

#include "platform/json/json.hpp"

#include <gtest/gtest.h>

#include <string>

namespace tovalo::services::skill_registry {
namespace {

TEST(SkillSlug, SegmentsOfLowerCaseLettersAndDigitsJoinedBySingleHyphens) {
    // 64 characters is the longest slug accepted, hyphens included: 31 + 1 + 32 = 64 passes below,
    // while 32 + 1 + 32 = 65 is refused.
    const std::string longest(64, 'a');
    for (const std::string& valid : {std::string("a"), std::string("a-b"), std::string("a1-2b"), std::string("0"),
                                     longest, std::string(31, 'x') + "-" + std::string(32, 'y')}) {
        EXPECT_TRUE(is_valid_skill_slug(valid)) << valid;
    }
    // The bytes C3 A9 are a lower-case letter in UTF-8, so their refusal shows that only ASCII
    // letters count.
    for (const std::string& invalid :
         {std::string(), std::string("-a"), std::string("a-"), std::string("a--b"), std::string("-"),
          std::string("A"), std::string("a_b"), std::string("a b"), std::string("a.b"), std::string("\xC3\xA9"),
          longest + "a", std::string(32, 'x') + "-" + std::string(32, 'y')}) {
        EXPECT_FALSE(is_valid_skill_slug(invalid)) << invalid;
    }
}

TEST(TrustLevel, WireNamesReadExactly) {
    const std::pair<TrustLevel, const char*> names[] = {{TrustLevel::Project, "project"},
                                                         {TrustLevel::User, "user"},
                                                         {TrustLevel::Admin, "admin"},
                                                         {TrustLevel::Unknown, "unknown"}};
    for (const auto& [level, name] : names) {
        EXPECT_EQ(trust_level_name(level), name);
        EXPECT_EQ(read_trust_level(platform::json::Json(name)), level);
    }
    // Reading is case-sensitive, and the error repeats the rejected text together with the
    // accepted names.
    const auto upper = read_trust_level(platform::json::Json("Project"));
    ASSERT_FALSE(upper);
    EXPECT_EQ(upper.error().detail(), "unknown variant `Project`, expected one of `project`, `user`, `admin`, `unknown`");
    // Only a JSON string is read: a number fails, and so does an object keyed by a valid name.
    EXPECT_FALSE(read_trust_level(platform::json::Json(1)));
    EXPECT_FALSE(read_trust_level(platform::json::Json::parse(R"({"project": null})")));
}

TEST(Classification, AdvisoryOnlyForUnknownOrigin) {
    EXPECT_EQ(default_classification(), "advisory");
    EXPECT_EQ(classification_for(TrustLevel::Unknown), "advisory");
    for (auto level : {TrustLevel::Project, TrustLevel::User, TrustLevel::Admin}) {
        EXPECT_EQ(classification_for(level), "trusted");
    }
}

} // namespace
} // namespace tovalo::services::skill_registry
