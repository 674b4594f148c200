// The video job as its worker drives it: what the turn is told, the three
// private tools with their refusals, the review rule, narration with its
// cache and the draft counter that notices a save made meanwhile.
#include "services/agent_tools/explainer_video/worker/job.hpp"

#include "services/agent_tools/explainer_video/worker/video_fixture.hpp"

#include <algorithm>

namespace tovalo::services::agent_tools::explainer_video::worker {
namespace {

using chat::contracts::ChatExplainerVideoPhase;
using namespace testing_support;

// The fixture cases build a job with make_job, send it save_scenes, render_stills and
// finish_explainer_video calls, and compare the reply texts and the job's progress. Order matters:
// a save starts a new draft with an empty review, stills near both ends of each scene complete the
// review, a finish narrates and retimes the scenes, and start_production then takes the result
// once. The scripted media source sets the length of each narration, so the durations in the
// expected texts follow from byte counts. One case checks the review rule on a bare State, with no
// job or runtime.
TEST_F(VideoJobTest, TheTurnIsToldItsToolsAndThePreviousScenes) {
    job_ = make_job();
    const std::string ste(job_->instructions());
    EXPECT_EQ(ste.rfind("You are the private explainer video worker. Complete the brief yourself.", 0), 0u);
    EXPECT_NE(ste.find("Use a 1920×1080 SVG viewBox"), std::string::npos);
    EXPECT_NE(ste.find("Plan 30–120 seconds total."), std::string::npos);
    EXPECT_NE(ste.find("attribute is one of opacity, transform, stroke-dashoffset, fill, stroke, color, d."),
              std::string::npos);
    EXPECT_NE(ste.find("End with one short completion sentence.\n\nNarration\n\n"), std::string::npos);
    // A new video has no earlier revision, so the prompt stops right after the label; a reopened
    // one carries its saved scenes there as JSON.
    EXPECT_EQ(job_->prompt(), "Title: Growth Curves\nBrief: How curves grow.\nDetails.\nPrevious scene source (if revising): ");
    EXPECT_EQ(job_->progress().revision, 1u);
    EXPECT_EQ(job_->progress().phase, ChatExplainerVideoPhase::Starting);
    EXPECT_EQ(job_->tools().tool_namespace, "explainer_video");
    EXPECT_EQ(job_->tools().description, "Private SVG scene, still review, and finish tools.");
    ASSERT_EQ(job_->tools().specs.size(), 3u);
    EXPECT_EQ(job_->tools().specs[0]["name"], "save_scenes");
    // The key has to be absent altogether, not merely false.
    EXPECT_FALSE(job_->tools().specs[0].contains("deferLoading"));
    EXPECT_EQ(job_->tools().specs[1]["inputSchema"]["properties"]["times"]["maxItems"], 12);
    EXPECT_EQ(job_->tools().specs[0]["inputSchema"]["properties"]["scenes"]["items"]["required"],
              (json{"id", "svg", "durationMs", "animations", "narration"}));
    // Both jobs use the same document id, and a job holds its claim on it while it lives, so the
    // first must go before the second is made. The text in `ste` is a copy and outlives it.
    job_.reset();

    auto other_style = make_job(std::nullopt, agents::reply_style::ReplyStyle::Default, "Other");
    const std::string plain(other_style->instructions());
    // The style may change only what follows the first blank line. The same cut is used on both
    // texts, so the opening paragraph must match byte for byte.
    const auto cut = ste.find("\n\n");
    EXPECT_EQ(plain.substr(0, cut), ste.substr(0, cut));
    EXPECT_NE(plain.substr(cut), ste.substr(cut));
}

TEST_F(VideoJobTest, ArgumentsAreReadStrictly) {
    job_ = make_job();
    // Each call is refused before it can touch the draft. The tool name is matched with its case,
    // and a positional array needs its full length. The last two rows fail on the sum alone: 10000
    // ms is under 30 s, and 60000 + 60000 + 1000 = 121000 ms is over 120 s.
    const std::vector<std::tuple<std::string, json, std::string>> refusals = {
        {"Save_scenes", json::object(), "Unsupported video worker tool."},
        {"save_scenes", {{"scenes", json::array()}, {"note", 1}}, "unknown field `note`, expected `scenes`"},
        {"save_scenes", json::object(), "missing field `scenes`"},
        {"save_scenes", "scenes", "invalid type: string \"scenes\", expected struct Save"},
        {"finish_explainer_video", json::array({json::array({"a"})}),
         "invalid length 1, expected struct Finish with 2 elements"},
        {"finish_explainer_video", {{"checks", {"a"}}, {"limitations", {}}, {"extra", 1}},
         "unknown field `extra`, expected `checks` or `limitations`"},
        {"save_scenes", {{"scenes", json::array({scene_json("a", 10000)})}}, "Plan a total duration of 30–120 seconds."},
        {"save_scenes", {{"scenes", json::array({scene_json("a", 60000), scene_json("b", 60000), scene_json("c", 1000)})}},
         "Plan a total duration of 30–120 seconds."},
    };
    for (const auto& [tool, arguments, text] : refusals) {
        SCOPED_TRACE(tool + " " + arguments.dump());
        const auto reply = call(tool, arguments);
        EXPECT_FALSE(reply_success(reply));
        EXPECT_EQ(reply_text(reply), text);
        // A refusal still answers under the caller's id; 5 is the default that `call` sends.
        EXPECT_EQ(reply["id"], 5);
    }
    // The shared reader's length message (its plural form is its own).
    EXPECT_EQ(reply_text(call("render_stills", json::array())).rfind("invalid length 0, expected struct Stills with 1 element", 0),
              0u);
    // A repeated key, as a peer's line marks it.
    auto line = platform::json::parse(R"({"arguments": {"times": [1], "times": [2]}})",
                                      platform::json::Duplicates::MarkRepeats);
    ASSERT_TRUE(line);
    // An ordinary parse would keep just one of the two values and hide the repeat; the mark lets
    // the reader refuse it.
    EXPECT_EQ(reply_text(call("render_stills", (*line)["arguments"])), "duplicate field `times`");
    // The positional form of Finish: checks, then limitations.
    auto finish = read_finish(json::array({json::array({"a"}), json::array()}));
    ASSERT_TRUE(finish);
    EXPECT_EQ(finish->checks, std::vector<std::string>{"a"});
    EXPECT_TRUE(finish->limitations.empty());
    // Every call published, the refused ones too; nothing moved past "starting".
    const auto seen = published_at_least(refusals.size() + 2);
    // Ten records are awaited: eight from the table and two from the render_stills calls.
    // read_finish is called directly, without the job, and adds none.
    EXPECT_EQ(seen.back().phase, ChatExplainerVideoPhase::Starting);
}

TEST_F(VideoJobTest, ASaveReplacesTheDraftAndItsReview) {
    job_ = make_job();
    const json scenes = json::array({scene_json("a", 20000), scene_json("b", 25000)});
    EXPECT_EQ(reply_text(call("save_scenes", {{"scenes", scenes}})),
              R"({"draft":1,"durationMs":45000,"reviewRequired":"Render each scene near its start and end, inspect the images, then finish with actual checks."})");
    auto video = job_->progress();
    EXPECT_EQ(video.phase, ChatExplainerVideoPhase::Drafting);
    EXPECT_EQ(video.scenes, 2u);
    EXPECT_EQ(video.duration_ms, 45000u);
    // 45 s at 30 frames a second.
    EXPECT_EQ(video.frames_total, 1350u);
    // Scene a covers 0 to 20 s and b covers 20 to 45 s, so these times are the normalized points 0
    // and 0.995 of a, then 0 and 0.996 of b: both ends of both scenes.
    ASSERT_TRUE(reply_success(call("render_stills", {{"times", {0, 19.9, 20, 44.9}}})));
    EXPECT_EQ(job_->progress().phase, ChatExplainerVideoPhase::Reviewing);
    // The same scenes saved again need their review again.
    EXPECT_EQ(reply_text(call("save_scenes", {{"scenes", scenes}})).rfind(R"({"draft":2,"durationMs":45000,)", 0), 0u);
    // The stills taken for draft 1 do not count for draft 2, although the scenes are identical.
    EXPECT_EQ(reply_text(finish_call()),
              "Review real start and end frames for every scene of the latest draft before finishing.");
}

TEST_F(VideoJobTest, StillsShowTheirSceneAndTime) {
    job_ = make_job();
    ASSERT_TRUE(reply_success(call("save_scenes", {{"scenes", json::array({scene_json("a", 15000), scene_json("b", 15000)})}})));
    const auto reply = call("render_stills", {{"times", {0, 15, 0.0005, 14.9996}}}, "still-call");
    ASSERT_TRUE(reply_success(reply)) << reply_text(reply);
    EXPECT_EQ(reply["id"], "still-call");
    const json& items = reply["result"]["contentItems"];
    // One heading, then a caption and an image for each of the four times: captions sit at odd
    // indexes, images at even ones from 2.
    ASSERT_EQ(items.size(), 9u);
    EXPECT_EQ(items[0]["text"], "Rendered stills of the latest scene draft. Inspect every image before you finish.");
    EXPECT_EQ(items[1]["text"], "Scene a, time 0.00s, normalized time 0.000");
    EXPECT_EQ(items[2]["type"], "inputImage");
    EXPECT_EQ(items[2]["imageUrl"].get<std::string>().rfind("data:image/png;base64,iVBORw0KGgo", 0), 0u);
    // A boundary belongs to the later scene.
    EXPECT_EQ(items[3]["text"], "Scene b, time 15.00s, normalized time 0.000");
    // 0.0005 s is half a millisecond. Whichever way it rounds, the caption shows zeros at two and
    // three decimals.
    EXPECT_EQ(items[5]["text"], "Scene a, time 0.00s, normalized time 0.000");
    // 14999.6 ms rounds to 15000 ms: the next scene.
    EXPECT_EQ(items[7]["text"], "Scene b, time 15.00s, normalized time 0.000");

    // The first three lists break the count (0 and 13) or the sign. The others pass that check and
    // fail on the timeline, whose end is excluded: the draft lasts 30 s, so 30 itself is outside.
    // 1e300 is finite and has to be refused by range, although it fits no integer count of
    // milliseconds. One bad time refuses the whole list, as 1 beside 31 shows.
    const std::vector<std::pair<json, std::string>> refused = {
        {json::array(), "Use 1–12 finite nonnegative times in seconds."},
        {json(std::vector<double>(13, 1.0)), "Use 1–12 finite nonnegative times in seconds."},
        {json::array({-0.5}), "Use 1–12 finite nonnegative times in seconds."},
        {json::array({30}), "Still time must be inside the scene timeline."},
        {json::array({1e300}), "Still time must be inside the scene timeline."},
        {json::array({1, 31}), "Still time must be inside the scene timeline."},
    };
    for (const auto& [times, text] : refused) {
        SCOPED_TRACE(times.dump());
        EXPECT_EQ(reply_text(call("render_stills", {{"times", times}})), text);
    }
    // Negative zero compares equal to zero, so it counts as nonnegative and means the start.
    EXPECT_TRUE(reply_success(call("render_stills", {{"times", {-0.0}}})));
    // 0.4 ms rounds down to 0 ms.
    const auto rounded_down = call("render_stills", {{"times", {0.0004}}});
    EXPECT_EQ(rounded_down["result"]["contentItems"][1]["text"], "Scene a, time 0.00s, normalized time 0.000");
}

TEST(VideoReview, EveryScenesNeedsAStillNearBothEnds) {
    State state;
    state.scenes = {scenes::Scene{"A", "", 15000, {}, "n"}, scenes::Scene{"B", "", 15000, {}, "n"}};
    EXPECT_FALSE(state.all_scenes_reviewed());
    state.stills = {{"A", 0.2}, {"A", 0.8}, {"B", 0.1}};
    EXPECT_FALSE(state.all_scenes_reviewed());
    // The middle of a scene is near neither end, so B still lacks its end.
    state.stills.push_back({"B", 0.5});
    EXPECT_FALSE(state.all_scenes_reviewed());
    // Every ordered comparison with NaN is false, so such a still must not pass for an end.
    state.stills.push_back({"B", std::nan("")});
    EXPECT_FALSE(state.all_scenes_reviewed());
    state.stills.push_back({"B", 0.95});
    EXPECT_TRUE(state.all_scenes_reviewed());
    // A still of a scene that is not in the draft neither helps nor harms.
    state.stills.push_back({"C", 0.5});
    EXPECT_TRUE(state.all_scenes_reviewed());
    // With no scenes a plain "all of them" test would be true; an empty draft must not count as
    // reviewed.
    state.scenes.clear();
    EXPECT_FALSE(state.all_scenes_reviewed());
}

// Follows one job through refused finishes, an accepted one, a redraft that reuses earlier speech,
// and the handover to production.
TEST_F(VideoJobTest, FinishingNarratesEachTextOnceAndRetimes) {
    job_ = make_job();
    EXPECT_EQ(job_->finish().error(), "The video worker did not finish its frame review and narration.");
    // 15 s of speech each: 15 s + 600 ms pause = 15.6 s a scene.
    media_->speak("Narration of a.", 15000 * 48);
    // 48 bytes are one millisecond of speech, so this is 720000 bytes for 15 s.
    media_->speak("Narration of b.", 15000 * 48);
    save_and_review();
    // One step past each limit: no check at all, 2001 bytes, a blank check, a blank limitation, 25
    // checks. They share one reply, and none of them uses up the review, as the finish below still
    // succeeds.
    const std::vector<std::pair<json, std::string>> limits = {
        {{{"checks", json::array()}, {"limitations", json::array()}}, ""},
        {{{"checks", {std::string(2001, 'c')}}, {"limitations", json::array()}}, ""},
        {{{"checks", {"   "}}, {"limitations", json::array()}}, ""},
        {{{"checks", {"ok"}}, {"limitations", {" \t"}}}, ""},
        {{{"checks", json(std::vector<std::string>(25, "c"))}, {"limitations", json::array()}}, ""},
    };
    for (const auto& [arguments, unused] : limits) {
        EXPECT_EQ(reply_text(call("finish_explainer_video", arguments)),
                  "Give 1–24 specific checks and at most 24 concrete limits, each within 2000 bytes.");
    }
    const std::size_t before = published().size();
    // Exactly at the limits: 24 entries of 2000 bytes in both lists must still be accepted.
    const json many = {{"checks", std::vector<std::string>(24, std::string(2000, 'c'))},
                       {"limitations", std::vector<std::string>(24, std::string(2000, 'l'))}};
    const auto done = call("finish_explainer_video", many);
    ASSERT_TRUE(reply_success(done)) << reply_text(done);
    EXPECT_EQ(reply_text(done), "Video frame review recorded. The narration is 31.2 seconds.");
    const auto seen = published_at_least(before + 2);
    // The review's own records may still have been on their way to the drain
    // when `before` was read: the finish's first record is the first past them.
    const auto first = std::find_if(seen.begin() + before, seen.end(), [](const auto& record) {
        return record.phase != ChatExplainerVideoPhase::Reviewing;
    });
    ASSERT_NE(first, seen.end());
    EXPECT_EQ(first->phase, ChatExplainerVideoPhase::Narrating);
    auto video = job_->progress();
    EXPECT_EQ(video.phase, ChatExplainerVideoPhase::Narrating);
    // The narration replaces the planned timing: 2 × 15600 ms instead of 2 × 15000 ms, and 31.2 s
    // at 30 frames a second gives 936 frames.
    EXPECT_EQ(video.duration_ms, 31200u);
    EXPECT_EQ(video.frames_total, 936u);
    ASSERT_TRUE(video.review);
    EXPECT_EQ(video.review->visual, chat::contracts::ChatWorkerVisual::Checked);
    EXPECT_EQ(video.review->checks.size(), 24u);
    EXPECT_EQ(*job_->finish(), "Frame review and narration complete.");
    // Asking again gives the same answer: finish reads the result and does not use it up.
    EXPECT_EQ(*job_->finish(), "Frame review and narration complete.");

    // A new draft with one changed narration speaks only that one.
    save_and_review(json::array({scene_json("a", 15000), scene_json("b", 15000, "Changed.")}));
    // The new save has dropped the earlier narrated result, so the job is unfinished until the
    // finish tool succeeds again.
    EXPECT_EQ(job_->finish().error(), "The video worker did not finish its frame review and narration.");
    // Without this the text would last the default 2 s, and 15.6 + 2.6 = 18.2 s would be refused
    // as too short.
    media_->speak("Changed.", 15000 * 48);
    ASSERT_TRUE(reply_success(finish_call()));
    // Speech is kept by its text and outlives the draft: scene a's narration is not asked for
    // again.
    EXPECT_EQ(media_->spoken(), (std::vector<std::string>{"Narration of a.", "Narration of b.", "Changed."}));

    auto narrated = job_->start_production();
    ASSERT_TRUE(narrated);
    EXPECT_EQ(narrated->scenes[0].duration_ms, 15600u);
    // The pauses are part of the audio: 30 s of speech is 1440000 bytes, and two pauses of 600 ms
    // add 57600.
    EXPECT_EQ(narrated->audio.size(), 31200u * 48);
    EXPECT_EQ(job_->progress().phase, ChatExplainerVideoPhase::Rendering);
    // Starting production takes the narrated draft, so neither a second start nor finish finds
    // one.
    EXPECT_EQ(job_->start_production().error(), "The video worker did not finish its frame review and narration.");
    EXPECT_EQ(job_->finish().error(), "The video worker did not finish its frame review and narration.");
    auto facts = job_->failure_facts();
    // The facts for a failure leave out the phase but keep the review, even though the job was
    // rendering.
    EXPECT_EQ(facts.phase, std::nullopt);
    EXPECT_TRUE(facts.review);
}

TEST_F(VideoJobTest, NarrationOutsideTheRangeAsksForARevision) {
    job_ = make_job();
    struct Case {
        // Each scene is rounded up by itself: 59401 + 600 = 60001 ms becomes 60100, and twice that
        // is 120.2 s. Rounding the sum once would give 120.1 s. At 59400 the total is exactly 120
        // s, which is still allowed; 14300 gives 2 × 14900 ms, or 29.8 s.
        std::size_t bytes_each;
        std::string text;
    };
    // Speech plus the pause, rounded up to 100 ms, for two scenes.
    const std::vector<Case> cases = {
        {59400 * 48, "Video frame review recorded. The narration is 120.0 seconds."},
        {59401 * 48, "The narration is 120.2 seconds. Revise the scene narration to make a 30–120 second video, save "
                     "the scenes, review them, and finish again."},
        {14300 * 48, "The narration is 29.8 seconds. Revise the scene narration to make a 30–120 second video, save "
                     "the scenes, review them, and finish again."},
    };
    for (std::size_t i = 0; i < cases.size(); ++i) {
        // Each round needs texts of its own: a repeated text would come from the job's kept
        // speech, with the length of an earlier round.
        const std::string a = "A" + std::to_string(i);
        const std::string b = "B" + std::to_string(i);
        media_->speak(a, cases[i].bytes_each);
        media_->speak(b, cases[i].bytes_each);
        save_and_review(json::array({scene_json("a", 15000, a), scene_json("b", 15000, b)}));
        EXPECT_EQ(reply_text(finish_call()), cases[i].text);
        // Only the accepted finish stays in the narrating phase; a refused one puts the job back
        // to reviewing.
        EXPECT_EQ(job_->progress().phase, i == 0 ? ChatExplainerVideoPhase::Narrating : ChatExplainerVideoPhase::Reviewing);
    }
    media_->fail("Broken.", "Gemini returned empty speech audio");
    save_and_review(json::array({scene_json("a", 15000, "Broken."), scene_json("b", 15000)}));
    // The media source's reason is passed on to the worker behind a fixed opening.
    EXPECT_EQ(reply_text(finish_call()), "The narration could not be made: Gemini returned empty speech audio");
    EXPECT_EQ(job_->progress().phase, ChatExplainerVideoPhase::Reviewing);
}

// Saves a new draft while a finish waits for its first narration, and checks that the finish gives
// way.
TEST_F(VideoJobTest, ASaveDuringNarrationWins) {
    job_ = make_job();
    media_->speak("Narration of a.", 15000 * 48);
    media_->speak("Narration of b.", 15000 * 48);
    save_and_review();
    // The gate has to be in place before the finish starts, or the first narration would run
    // straight through.
    auto release = media_->hold_next();
    // The caller keeps the arguments while the call runs.
    const json arguments = {{"checks", {"c"}}, {"limitations", json::array()}};
    auto finishing = tovalo::testing::start(*rt_, job_->handle_tool(9, "finish_explainer_video", arguments));
    // Once one text is recorded, the finish has begun on the old draft and is waiting at the gate.
    // The count stays at 1 because the texts are spoken one after the other; the second would not
    // be held.
    ASSERT_TRUE(tovalo::testing::eventually([&] { return media_->spoken().size() == 1; }));
    // The content is the same as before, so only the draft's number can tell the finish that a
    // save came in between.
    const auto saved = call("save_scenes", {{"scenes", json::array({scene_json("a", 15000), scene_json("b", 15000)})}});
    EXPECT_TRUE(reply_success(saved));
    release.send(true);
    ASSERT_TRUE(finishing.wait());
    EXPECT_EQ(reply_text(finishing.take()), "The scene draft changed during narration. Review the new draft.");
    // The overtaken finish must leave the phase that the save set.
    EXPECT_EQ(job_->progress().phase, ChatExplainerVideoPhase::Drafting);
    EXPECT_EQ(job_->finish().error(), "The video worker did not finish its frame review and narration.");
    // What was spoken meanwhile is kept.
    save_and_review();
    ASSERT_TRUE(reply_success(finish_call()));
    // Two in all over both finishes: the text spoken for the overtaken one was not asked for
    // again.
    EXPECT_EQ(media_->spoken().size(), 2u);
}

} // namespace
} // namespace tovalo::services::agent_tools::explainer_video::worker
