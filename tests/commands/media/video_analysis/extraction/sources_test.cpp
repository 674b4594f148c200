// Checked sources, prompts and the rendered context of a video extraction.
#include "commands/media/video_analysis/extraction/render/render.hpp"
#include "commands/media/video_analysis/extraction/sources.hpp"

#include <gtest/gtest.h>

namespace tovalo::commands::media::video_analysis::extraction {
namespace {

using api_clients::gemini_client::GeminiVideoExtraction;
using api_clients::gemini_client::GeminiVideoFinding;
using api_clients::gemini_client::GeminiVideoFindingCategory;

// The one form in which an accepted link leaves the function, whatever host, path or extra
// parameters it came with.
constexpr std::string_view kWatch = "https://www.youtube.com/watch?v=dQw4w9WgXcQ";
constexpr std::string_view kPlaylist = "Validation error: Playlist URLs are ambiguous. Select one concrete YouTube video.";
constexpr std::string_view kNotOne = "Validation error: YouTube URL must point to one concrete video.";
constexpr std::string_view kNotYoutube = "Validation error: Only public YouTube video URLs are supported.";

// Folds value and error into one string, so that a table can list accepted and refused inputs side
// by side. The error texts start with "Validation error: ", which keeps them apart from a returned
// address or path.
std::string outcome(const Result<std::string>& r) { return r ? *r : r.error().to_string(); }

TEST(YoutubeVideoUrl, OneConcreteVideoNormalisesToItsWatchAddress) {
    const std::pair<std::string_view, std::string_view> cases[] = {
        {"https://youtu.be/dQw4w9WgXcQ?t=42&si=share", kWatch},
        {"  https://youtu.be/dQw4w9WgXcQ/  ", kWatch},
        {"https://youtu.be/dQw4w9WgXcQ?list=PL1", kPlaylist},
        {"https://youtu.be/short?list=PL1", kNotOne}, // the id is examined first on the short host
        {"https://www.youtube.com/watch?v=dQw4w9WgXcQ&t=10s", kWatch},
        {"http://youtube.com/watch?feature=share&v=dQw4w9WgXcQ", kWatch},
        {"https://m.youtube.com/watch?v=dQw4w9WgXcQ", kWatch},
        {"https://WWW.YouTube.COM/watch?v=dQw4w9WgXcQ", kWatch},
        {"https://www.youtube.com/shorts/dQw4w9WgXcQ/extra", kWatch},
        {"https://www.youtube.com/watch?v=dQw4w9WgXcQ&list=PL1", kPlaylist},
        {"https://www.youtube.com/embed/x?list=PL1", kPlaylist}, // the playlist check comes first on the main host
        {"https://www.youtube.com/watch?v=dQw4w9WgXc", kNotOne},
        {"https://www.youtube.com/watch?v=dQw4w9WgXcQQ", kNotOne},
        {"https://www.youtube.com/watch?v=dQw4w9WgX.Q", kNotOne},
        {"https://www.youtube.com/watch?v=dQw4w9WgX%C3%A9", kNotOne},
        {"https://www.youtube.com/watch", kNotOne},
        {"https://www.youtube.com/embed/dQw4w9WgXcQ", kNotOne},
        {"https://www.youtube.com/@channel", kNotOne},
        {"https://vimeo.com/watch?v=dQw4w9WgXcQ", kNotYoutube},
        {"https://youtube.com.evil.test/watch?v=dQw4w9WgXcQ", kNotYoutube},
        {"file:///watch", kNotYoutube},
    };
    // The input is printed on failure, since all rows share this one line.
    for (const auto& [input, expected] : cases) EXPECT_EQ(outcome(normalize_youtube_video_url(input)), expected) << input;
    // Only the fixed beginning is compared, which leaves the wording of the parse failure after
    // the colon free.
    EXPECT_TRUE(outcome(normalize_youtube_video_url("not a url")).starts_with("Validation error: YouTube URL is invalid: "));
}

TEST(RemoteVideoUrl, OnlyHttpsWithASupportedTypeIsAccepted) {
    // The query has to survive, because a signed address carries its signature there. This differs
    // from the YouTube function, which rebuilds the address and drops extra parameters.
    auto ok = validate_remote_video_url("  https://cdn.example.test/v.mp4?sig=1  ", " video/mp4 ");
    ASSERT_TRUE(ok);
    EXPECT_EQ(ok->first, "https://cdn.example.test/v.mp4?sig=1");
    EXPECT_EQ(ok->second, "video/mp4");
    // Each row expects the message of one check. Types are matched with their case, so VIDEO/MP4
    // is refused, and the message repeats the type as it was given. A blank type has its own
    // message instead of counting as an unsupported one.
    const struct {
        const char* url;
        const char* mime;
        std::string_view message;
    } refused[] = {
        {" ", "video/mp4", "Validation error: Remote video URL is required"},
        {"http://cdn.example.test/v.mp4", "video/mp4", "Validation error: Remote video URL must be a public or signed HTTPS URL."},
        {"ftp://cdn.example.test/v.mp4", "video/mp4", "Validation error: Remote video URL must be a public or signed HTTPS URL."},
        {"https://cdn.example.test/v.mp4", "  ", "Validation error: Remote video MIME type is required"},
        {"https://cdn.example.test/v.mp4", "VIDEO/MP4", "Validation error: Unsupported remote video MIME type: VIDEO/MP4"},
        {"https://cdn.example.test/v.mp4", "video/x-matroska", "Validation error: Unsupported remote video MIME type: video/x-matroska"},
    };
    for (const auto& c : refused) {
        auto r = validate_remote_video_url(c.url, c.mime);
        // Has to be an ASSERT: the next line reads the error, which exists only when the call was
        // refused.
        ASSERT_FALSE(r) << c.url;
        EXPECT_EQ(r.error().to_string(), c.message) << c.url << " " << c.mime;
    }
    // Text that does not parse as an address gets a different message from one that parses but has
    // the wrong scheme, such as the ftp row above.
    auto bad = validate_remote_video_url("no url here", "video/mp4");
    ASSERT_FALSE(bad);
    EXPECT_TRUE(bad.error().to_string().starts_with("Validation error: Remote video URL is invalid: "));
}

// The checks work on the text alone. The trimmed path is returned, so callers should go on with
// the result and not with their own argument.
TEST(LocalVideoPath, AnAbsolutePathIsReturnedTrimmed) {
    EXPECT_EQ(outcome(validate_local_video_path("  /home/u/v.mp4 \n")), "/home/u/v.mp4");
    EXPECT_EQ(outcome(validate_local_video_path("videos/v.mp4")), "Validation error: Local video path must be absolute.");
    EXPECT_EQ(outcome(validate_local_video_path(" ")), "Validation error: Local video path is required");
    // The length 24 is needed: built from the plain literal, the string would end at the NUL after
    // 19 characters and the check would never see it. With the NUL inside, the text ends in .mp4,
    // while a C file function would stop early and open the 19-character path in front of it.
    EXPECT_EQ(outcome(validate_local_video_path(std::string("/home/u/.ssh/id_rsa\0.mp4", 24))),
              "Validation error: Path must not contain NUL characters");
}

TEST(VideoExtractionPrompts, EachIntentHasItsRoleAndCategories) {
    const auto tutorial = build_video_extraction_system_prompt(GeminiVideoExtractionIntent::Tutorial);
    EXPECT_TRUE(tutorial.starts_with("You extract actionable knowledge from tutorial videos"));
    EXPECT_NE(tutorial.find("\nReturn only JSON matching the provided schema."), std::string::npos);
    EXPECT_TRUE(tutorial.ends_with("record that uncertainty in gaps instead of guessing."));
    EXPECT_TRUE(build_video_extraction_system_prompt(GeminiVideoExtractionIntent::Meeting)
                    .starts_with("You extract decisions, obligations, blockers, and unresolved questions"));
    // The whole text is compared, so any change of wording has to be made here too. The blanks
    // around "ship it" stay, because this function inserts the goal as given and leaves trimming
    // to its caller.
    EXPECT_EQ(build_video_extraction_prompt(GeminiVideoExtractionIntent::Meeting, " ship it "),
              "User goal:\n ship it \n\nExtract only information from the video that helps with this goal.\n"
              "Allowed finding categories for this intent: decision, requirement, blocker, actionItem, openQuestion.\n"
              "Merge repeated points. Prefer a concise set of load-bearing findings over a long shallow list.\n"
              "Do not infer versions, flags, names, owners, or requirements that are not audible or visible.\n"
              "If the video does not contain enough evidence for the goal, return an empty findings array and "
              "explain the missing evidence in gaps.");
    // The category list depends on the intent. The names, such as uiText and actionItem, are
    // spelled as in the rendered context, where a finding shows [openQuestion].
    EXPECT_NE(build_video_extraction_prompt(GeminiVideoExtractionIntent::Tutorial, "g")
                  .find("categories for this intent: concept, procedure, command, code, uiText, caveat."),
              std::string::npos);
}

TEST(VideoExtractionRender, TheContextMatchesLineForLine) {
    GeminiVideoExtraction extraction;
    extraction.video_title = " Deploy talk ";
    extraction.intent = GeminiVideoExtractionIntent::Meeting;
    extraction.relevance = " Covers the release. ";
    // The first finding has all three optional texts. The second has them blank, absent and empty,
    // and each of these must leave its line out altogether instead of printing an empty quote or
    // owner.
    extraction.findings = {
        {GeminiVideoFindingCategory::Decision, " Ship on Friday ", "01:02", std::string(" we ship "),
         std::string("release.yml"), std::string(" Ada ")},
        {GeminiVideoFindingCategory::OpenQuestion, "Who signs off?", "03:00-03:10", std::string("  "), std::nullopt,
         std::string("")},
    };
    // A blank gap is not dropped: it is trimmed to nothing and still gets its bullet, which is why
    // the expected text ends in "- ".
    extraction.gaps = {" audio cut at 04:00 ", " "};
    // The renderer trims the source and the goal itself, so it does not depend on the caller
    // having done so.
    const auto text = render::render_video_extraction_context(LocalVideoSource{" /v/talk.mp4 "}, " release plan ",
                                                              extraction);
    EXPECT_EQ(text, "# Video Context\n\nSource: /v/talk.mp4\nIntent: meeting\nGoal: release plan\nVideo: Deploy talk\n\n"
                    "## Relevance\nCovers the release.\n\n## Findings\n"
                    "- 01:02 [decision]: Ship on Friday\n  Quote: \"we ship\"\n  Visible text: `release.yml`\n  Owner: Ada\n"
                    "- 03:00-03:10 [openQuestion]: Who signs off?\n\n## Gaps\n- audio cut at 04:00\n- ");

    // A default extraction has no findings and no gaps, so both sections show their fixed sentence
    // and their headings remain. The last check also pins the default intent, which renders as
    // tutorial.
    GeminiVideoExtraction empty;
    const auto fallback = render::render_video_extraction_context(YoutubeVideoSource{std::string(kWatch)}, "g", empty);
    EXPECT_TRUE(fallback.ends_with("## Findings\n- No task-relevant findings were extracted.\n\n## Gaps\n- None reported."))
        << fallback;
    EXPECT_NE(fallback.find("Source: https://www.youtube.com/watch?v=dQw4w9WgXcQ\nIntent: tutorial"), std::string::npos);
}

} // namespace
} // namespace tovalo::commands::media::video_analysis::extraction
