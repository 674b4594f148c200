/*
 * Reads scene lists from JSON text and writes them back in two forms, then checks that the result
 * reads as the same scenes. Reading is strict about members, types and names, and one bad record
 * fails the whole call with a message that names the problem. It does not judge the values
 * themselves: an empty SVG or a duration of zero still reads, and the limits on them belong to
 * validate.
 */
#include "services/agent_tools/explainer_video/scenes/scene.hpp"

#include "platform/json/json.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tovalo::services::agent_tools::explainer_video::scenes {
namespace {

// The members stand in neither of the two written orders, the times are integers, and the first
// keyframe has no ease. One record thus covers reordering, number conversion and the default.
const std::string kScene =
    R"({"narration":"Hi","animations":[{"keyframes":[{"value":"0","t":0},{"t":1,"value":"1","ease":"hold"}],)"
    R"("attribute":"opacity","target":"a"}],"durationMs":2000,"svg":"<svg/>","id":"s1"})";

TEST(SceneJson, ReadsInAnyOrderAndWritesEveryMember) {
    auto scenes = read_scenes_text("[" + kScene + "]");
    ASSERT_TRUE(scenes) << scenes.error().to_string();
    ASSERT_EQ(scenes->size(), 1u);
    const auto& s = scenes->front();
    EXPECT_EQ(s.id, "s1");
    EXPECT_EQ(s.duration_ms, 2000u);
    ASSERT_EQ(s.animations.size(), 1u);
    // An absent ease reads as linear, and the writers below then spell it out.
    EXPECT_EQ(s.animations[0].keyframes[0].ease, Ease::Linear);
    EXPECT_EQ(s.animations[0].keyframes[1].ease, Ease::Hold);

    // The compact form keeps a fixed member order that starts with the id. The integer times 0 and
    // 1 come out as 0.0 and 1.0.
    EXPECT_EQ(scenes_to_compact_json(*scenes),
              R"([{"id":"s1","svg":"<svg/>","durationMs":2000,"animations":[{"target":"a","attribute":"opacity",)"
              R"("keyframes":[{"t":0.0,"value":"0","ease":"linear"},{"t":1.0,"value":"1","ease":"hold"}]}],)"
              R"("narration":"Hi"}])");
    // The JSON tree sorts members by name, so the same scenes give a different text here. Code
    // that compares texts must not mix the two forms.
    EXPECT_EQ(platform::json::dump(scenes_to_json(*scenes)),
              R"([{"animations":[{"attribute":"opacity","keyframes":[{"ease":"linear","t":0.0,"value":"0"},)"
              R"({"ease":"hold","t":1.0,"value":"1"}],"target":"a"}],"durationMs":2000,"id":"s1",)"
              R"("narration":"Hi","svg":"<svg/>"}])");

    auto again = read_scenes_text(scenes_to_compact_json(*scenes));
    ASSERT_TRUE(again);
    EXPECT_EQ(*again, *scenes);
}

TEST(SceneJson, RefusesTheWholeListOnOneBadRecord) {
    const std::string good = kScene;
    // The message is searched for as a part of the error, so text around it, such as a position,
    // does not matter.
    struct Case {
        std::string text;
        std::string message;
    };
    // Each record has one fault, so the message can come from that fault alone. Negative and
    // fractional durations are both refused because the field takes a whole number of at least
    // zero.
    const std::vector<Case> cases = {
        {R"([{"svg":"","durationMs":1,"animations":[],"narration":""}])", "missing field `id`"},
        {R"([{"id":"a","id":"b","svg":"","durationMs":1,"animations":[],"narration":""}])", "duplicate field `id`"},
        {R"([{"id":"a","svg":"","durationMs":1,"animations":[],"narration":"","extra":1}])",
         "unknown field `extra`, expected one of `id`, `svg`, `durationMs`, `animations`, `narration`"},
        {R"([{"id":"a","svg":"","durationMs":-1,"animations":[],"narration":""}])", "invalid"},
        {R"([{"id":"a","svg":"","durationMs":1.5,"animations":[],"narration":""}])", "invalid"},
        {R"([{"id":"a","svg":"","durationMs":1,"animations":[{"target":"x","attribute":"d","keyframes":[)"
         R"({"t":0,"value":"1","easing":"hold"}]}],"narration":""}])",
         "unknown field `easing`, expected one of `t`, `value`, `ease`"},
        {R"([{"id":"a","svg":"","durationMs":1,"animations":[{"target":"x","attribute":"d","keyframes":[)"
         R"({"t":0,"value":"1","ease":"bounce"}]}],"narration":""}])",
         "unknown variant `bounce`, expected one of `linear`, `easeInOut`, `hold`"},
    };
    for (const auto& c : cases) {
        auto read = read_scenes_text("[" + good.substr(0, 0) + c.text.substr(1));
        ASSERT_FALSE(read) << c.text;
        EXPECT_NE(read.error().to_string().find(c.message), std::string::npos)
            << c.text << " -> " << read.error().to_string();
    }
    // An integer time reads as a number.
    auto ok = read_scenes_text(R"([{"id":"a","svg":"","durationMs":0,"animations":[{"target":"x","attribute":"d",)"
                               R"("keyframes":[{"t":1,"value":"1"}]}],"narration":""}])");
    ASSERT_TRUE(ok) << ok.error().to_string();
    // The comparison can be exact because 1 converts to a double without rounding.
    EXPECT_EQ(ok->front().animations[0].keyframes[0].t, 1.0);
}

} // namespace
} // namespace tovalo::services::agent_tools::explainer_video::scenes
