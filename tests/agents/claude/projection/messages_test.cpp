/*
 * Checks the steps that turn raw Claude records into row content. Text helpers strip reminders and
 * read tags, classify sorts user records into classes by origin, flags and tags, and prompt_images
 * turns inline images into named attachments. The last test feeds stream events through a
 * projection, where message_start must come first, a block start opens a thinking block, and
 * deltas with the same index fill it. Most checks are tables of input and expected output, with
 * odd input giving an empty result instead of a failure.
 */
#include "agents/claude/projection/messages.hpp"
#include "agents/claude/projection/projection.hpp"

#include "chat/timeline/attachments/attachments.hpp"
#include "support/cpu_time.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace tovalo::agents::claude::projection::messages {
namespace {

using nlohmann::json;
using Class = ClaudeUserMessageClass;

TEST(ClaudeMessageText, StripSystemReminders) {
    struct Case {
        std::string in;
        std::string out;
    };
    // A reminder that is never closed hides everything to the end, while a closing tag alone stays
    // as text. The result is trimmed at both ends: the fourth case leaves "   one two \n" after
    // the cuts and comes out as "one two".
    const std::vector<Case> cases{
        {"a<system-reminder>hidden</system-reminder>b", "ab"},
        {"a <system-reminder>never closed", "a"},
        {"a </system-reminder> b", "a </system-reminder> b"},
        {"  <system-reminder>x</system-reminder> one <system-reminder>y</system-reminder>two \n", "one two"},
        {"", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(strip_system_reminders(c.in), c.out) << c.in;
}

TEST(ClaudeMessageText, TagText) {
    struct Case {
        std::string text;
        std::string tag;
        std::optional<std::string> body;
    };
    // The tag name must be followed by ">" or white space, so "<command-names>" is no match, and
    // the fourth case gives nothing even though a real tag follows. An empty body gives empty
    // text, which differs from the missing value of an absent or unclosed tag.
    const std::vector<Case> cases{
        {"<command-name> /model </command-name>", "command-name", "/model"},
        {"<command-name kind=\"x\">/model</command-name>", "command-name", "/model"},
        {"<command-name\n>/a</command-name>", "command-name", "/a"},
        {"<command-names>/model</command-names><command-name>x</command-name>", "command-name", std::nullopt},
        {"<command-args></command-args>", "command-args", ""},
        {"<command-args>never closed", "command-args", std::nullopt},
        {"<command-args", "command-args", std::nullopt},
        {"no tag", "command-args", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(tag_text(c.text, c.tag), c.body) << c.text;
}

TEST(ClaudeMessageText, TextBlocksAndNonEmpty) {
    // Content that is plain text comes back as it is, spaces included. In an array, blocks of
    // another type and blocks whose text is not a string are skipped without leaving an extra
    // separator, so "a" and "b" join as "a\nb".
    EXPECT_EQ(text_blocks(json{{"content", " raw "}}, "\n"), " raw ");
    EXPECT_EQ(text_blocks(json{{"content", json::array({{{"type", "text"}, {"text", "a"}},
                                                          {{"type", "image"}, {"text", "no"}},
                                                          {{"type", "text"}, {"text", 3}},
                                                          {{"type", "text"}, {"text", "b"}}})}},
                          "\n"),
              "a\nb");
    EXPECT_EQ(text_blocks(json{{"content", 5}}, "\n"), "");
    EXPECT_EQ(text_blocks(json(), "\n"), "");
    // Blankness is judged on the trimmed text, but the value returned keeps its spaces.
    EXPECT_EQ(non_empty(" x "), " x ");
    EXPECT_FALSE(non_empty(" \n\t"));
}

// Keys in extra are merged at the top level, so flags such as isCompactSummary or an origin can be
// laid over a plain user record. An extra "message" would replace the whole message and its text.
json classified_record(const std::string& text, json extra = json::object()) {
    json record{{"type", "user"}, {"uuid", "u"}, {"message", {{"content", text}}}};
    record.update(extra);
    return record;
}

TEST(ClaudeMessageClassify, EveryClass) {
    using Peer = Class::Peer;
    struct Case {
        const char* name;
        json record;
        std::optional<Class> expected;
    };
    // The first and last lines are fixed wrapping around the coordinator's message. classify
    // removes both and trims the rest, which leaves "Fix the test."
    const std::string coordinator =
        "The coordinator sent a message while you were working:\n  Fix the test.  \nAddress this before completing your current task.";
    // The order of the checks shows where a record fits two classes: a summary flag wins over a
    // command tag. For a peer, name and body in the origin win over those in the text, even when
    // blank or empty. The continuation sentence marks a summary just on a meta or synthetic
    // record, since a user could type it too. A command gets a leading slash if it lacks one, and
    // its trimmed arguments follow after a space, so "/model" with " opus " gives "/model opus".
    // No class means an ordinary prompt.
    const std::vector<Case> cases{
        {"peer send notification",
         classified_record(" hi ", {{"origin", {{"kind", "task-notification"}, {"subkind", "peer-send-message"}}}}),
         Class{Peer{Peer::External{}, " hi "}}},
        {"coordinator", classified_record(coordinator, {{"origin", {{"kind", "coordinator"}}}}),
         Class{Peer{Peer::Coordinator{}, "Fix the test."}}},
        {"peer with from-name",
         classified_record("<cross-session-message from-name=\"Ann\"> body </cross-session-message>",
                           {{"origin", {{"kind", "peer"}}}}),
         Class{Peer{Peer::External{"Ann"}, "body"}}},
        {"peer with blank from-name",
         classified_record("from-name=\"  \" text", {{"origin", {{"kind", "peer"}}}}),
         Class{Peer{Peer::External{}, "from-name=\"  \" text"}}},
        {"peer with blank origin name",
         classified_record("from-name=\"Ann\" text", {{"origin", {{"kind", "peer"}, {"name", "  "}, {"body", ""}}}}),
         Class{Peer{Peer::External{}, ""}}},
        {"compact summary over a command", classified_record("<command-name>/x</command-name>", {{"isCompactSummary", true}}),
         Class{Class::CompactSummary{"<command-name>/x</command-name>"}}},
        {"continuation on a meta record",
         classified_record("This session is being continued from a previous conversation. S", {{"is_meta", true}}),
         Class{Class::CompactSummary{"This session is being continued from a previous conversation. S"}}},
        {"continuation on a synthetic record",
         classified_record("This session is being continued from a previous conversation.", {{"isSynthetic", true}}),
         Class{Class::CompactSummary{"This session is being continued from a previous conversation."}}},
        {"continuation on a plain record",
         classified_record("This session is being continued from a previous conversation."), std::nullopt},
        {"cancelled", classified_record("x", {{"turnEnd", {{"outcome", "cancelled"}}}}), Class{Class::Cancelled{}}},
        {"caveat", classified_record("<local-command-caveat>careful</local-command-caveat>"),
         Class{Class::CommandCaveat{}}},
        {"exit without a slash", classified_record("<command-name>exit</command-name>"), Class{Class::Exit{}}},
        {"exit", classified_record("<command-name>/exit</command-name><command-args></command-args>"),
         Class{Class::Exit{}}},
        {"command with empty arguments",
         classified_record("<command-name>model</command-name><command-args></command-args>"),
         Class{Class::LocalCommand{"/model"}}},
        {"command with arguments",
         classified_record("<command-name>/model</command-name><command-args> opus </command-args>"),
         Class{Class::LocalCommand{"/model opus"}}},
        {"command tag without a name", classified_record("<command-message>x</command-message>"), std::nullopt},
        {"output", classified_record("<local-command-stdout>out</local-command-stdout><local-command-stderr>err</local-command-stderr>"),
         Class{Class::LocalCommandOutput{"out\nerr"}}},
        {"empty output", classified_record("<local-command-stderr></local-command-stderr>"),
         Class{Class::LocalCommandOutput{""}}},
        {"prompt", classified_record("hello"), std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(classify(c.record), c.expected) << c.name;
}

TEST(ClaudeMessageActivities, NoteActivityCarriesKindAndTitleOnly) {
    const auto activity = note_activity(kNoteActivity, "Local command");
    EXPECT_EQ(activity.title, "Local command");
    EXPECT_EQ(activity.activity_kind, kNoteActivity);
    EXPECT_FALSE(activity.summary_text);
    EXPECT_FALSE(activity.marker_kind);
    EXPECT_FALSE(activity.agent_message);
}

// "iVBORw0KGgo=" is the PNG signature.
json base64_image(const char* data = "iVBORw0KGgo=") {
    return json{{"type", "image"}, {"source", {{"type", "base64"}, {"media_type", "image/png"}, {"data", data}}}};
}

TEST(ClaudePromptImages, Base64ImagesAreNumberedInOrderAroundOthers) {
    Projection p;
    // The URL image and the text block take no number, so the second inline image is 1 although it
    // is the fourth block.
    const json content = json::array({base64_image(),
                                      {{"type", "image"}, {"source", {{"type", "url"}, {"url", "https://x/y.png"}}}},
                                      {{"type", "text"}, {"text", "look"}},
                                      base64_image("iVBORw0KGgoA")});
    const auto images = p.prompt_images(content, "u1");
    ASSERT_EQ(images.size(), 2U);
    EXPECT_EQ(images[0].name, "u1-image-0.png");
    EXPECT_EQ(images[1].name, "u1-image-1.png");
    EXPECT_EQ(images[0].source, chat::contracts::ChatTimelineAttachmentSource::Pasted);
    EXPECT_EQ(images[0].kind, chat::contracts::ChatTimelineAttachmentKind::Image);
}

TEST(ClaudePromptImages, ABlockWithoutAnAttachmentStillTakesItsNumber) {
    Projection p;
    json broken = base64_image();
    // Without data no attachment can be made, but the block is still an inline image and uses up
    // number 0. The next image therefore keeps the name "u1-image-1.png" whether or not the first
    // one could be read.
    broken["source"].erase("data");
    const auto images = p.prompt_images(json::array({broken, base64_image()}), "u1");
    ASSERT_EQ(images.size(), 1U);
    EXPECT_EQ(images[0].name, "u1-image-1.png");
}

TEST(ClaudePromptImages, ARecordIdShapedLikeAPathStaysAName) {
    Projection p;
    const auto folder = chat::timeline::attachments::inline_attachment_folder();
    ASSERT_TRUE(folder);
    for (const std::string id : {"../x", "a/../../b", "/abs/..", "..\\y"}) {
        const auto images = p.prompt_images(json::array({base64_image()}), id);
        ASSERT_EQ(images.size(), 1U) << id;
        EXPECT_EQ(images[0].name.find('/'), std::string::npos) << images[0].name;
        EXPECT_EQ(images[0].name.find(".."), std::string::npos) << images[0].name;
        // The parent folder is compared as well as the name, so an ID with separators or ".."
        // can't move the file out of the attachment folder.
        EXPECT_EQ(std::filesystem::path(images[0].path).parent_path(), *folder) << images[0].path;
    }
}

TEST(ClaudePromptImages, ImageNamesKeepOnlyLettersDigitsUnderscoresAndDashes) {
    struct Case {
        std::string_view id;
        std::string_view name;
    };
    // Every byte outside the allowed set becomes one underscore. "../x" turns into "___x", and
    // "\\é" gives three, one for the backslash and two for the UTF-8 bytes of the accented letter.
    for (const auto& c : {Case{"toolu_01Ab-9", "toolu_01Ab-9-image-3"}, Case{"a.b c", "a_b_c-image-3"},
                          Case{"../x", "___x-image-3"}, Case{"\\é", "___-image-3"}}) {
        EXPECT_EQ(tovalo::agents::claude::projection::messages::image_name(c.id, 3), c.name) << c.id;
    }
}

// The id is the transcript's: a long run of dots must cost one pass, not a
// pass per pair. The eightfold id may cost eightfold, not sixty-four-fold.
TEST(ClaudePromptImages, ARunOfDotsInTheRecordIdCostsOnePass) {
    Projection p;
    // Measures the processor time of this thread, so waiting and work on other threads count
    // little towards the result. The checks on the name prove that the long ID was really
    // processed.
    auto cpu_for = [&](std::size_t dots) {
        const std::string id(dots, '.');
        const auto start = tovalo::testing::thread_cpu_time();
        const auto images = p.prompt_images(json::array({base64_image()}), id);
        const auto spent = tovalo::testing::thread_cpu_time() - start;
        EXPECT_EQ(images.size(), 1U);
        if (!images.empty()) EXPECT_EQ(images[0].name.find(".."), std::string::npos);
        return spent;
    };
    const auto small = cpu_for(100000);
    const auto large = cpu_for(800000);
    // Eight times the dots should cost about 8 times as much in one pass and about 64 times with a
    // pass per pair. The factor 16 lies between the two, and the extra 50 ms absorbs noise when
    // the small run is very short.
    EXPECT_LT(large, 16 * small + std::chrono::milliseconds(50));
}

// The index is a JSON value and not a number, so that a test can also send one of the wrong type.
// The extra keys go into the inner event, not the outer record.
json thinking_event(const char* type, json index, json extra = json::object()) {
    json event{{"type", type}, {"index", std::move(index)}};
    event.update(extra);
    return json{{"type", "stream_event"}, {"event", std::move(event)}};
}
json thinking_start(json index) {
    return thinking_event("content_block_start", std::move(index), {{"content_block", {{"type", "thinking"}}}});
}
json thinking_piece(json index, const char* text) {
    return thinking_event("content_block_delta", std::move(index),
                          {{"delta", {{"type", "thinking_delta"}, {"thinking", text}}}});
}

TEST(ClaudeStreamedThinking, DeltasFillTheOpenBlockOnly) {
    const Operations none;
    Projection p;
    p.message(thinking_start(0), none, 1);  // before any message: nothing opens
    EXPECT_FALSE(p.open_thinking);
    p.message({{"type", "stream_event"}, {"event", {{"type", "message_start"}, {"message", {{"id", "m1"}}}}}}, none, 1);
    p.message(thinking_start(0), none, 1);
    p.message(thinking_piece(0, "  "), none, 2);  // blank so far: no row yet
    EXPECT_TRUE(p.rows.empty());
    p.message(thinking_piece(0, "Let me"), none, 3);
    // Block 0 is the open one, so a delta for index 1 is dropped and must not show up in the
    // summary.
    p.message(thinking_piece(1, "other block"), none, 4);
    p.message(thinking_piece(0, " think"), none, 5);
    ASSERT_EQ(p.rows.size(), 1U);
    EXPECT_EQ(p.rows[0].id, "m1:thinking:0");
    // The blank first piece was kept back, not shown: the joined text is "  Let me think" and the
    // summary has it trimmed.
    EXPECT_EQ(p.rows[0].activity->summary_text, "Let me think");
    // The time is that of the first piece that made the row visible, not of the block start at 1
    // or the last piece at 5.
    EXPECT_EQ(p.rows[0].timestamp, 3);

    p.message(thinking_start(2), none, 6);
    p.message(thinking_piece(2, "second"), none, 7);
    ASSERT_EQ(p.rows.size(), 2U);
    // The number in the row ID counts the thinking blocks of the message and is not the stream
    // index. Index 2 is the second thinking block here, so its row ends in 1.
    EXPECT_EQ(p.rows[1].id, "m1:thinking:1");
    EXPECT_EQ(p.rows[1].activity->summary_text, "second");

    // An unusable index still counts the block but closes the open one.
    p.message(thinking_start("x"), none, 8);
    EXPECT_FALSE(p.open_thinking);
    // The blocks with index 0, 2 and "x" make three. The unusable one is counted so that the
    // numbers of later blocks in this message stay in step.
    EXPECT_EQ(p.stream_thinking_counts.at("m1"), 3U);
    // A new message start closes the open block.
    p.message({{"type", "stream_event"}, {"event", {{"type", "message_start"}, {"message", {{"id", "m2"}}}}}}, none, 9);
    // Index 2 was in use under the previous message, but no block is open now, so the piece is
    // dropped instead of growing an old row.
    p.message(thinking_piece(2, "late"), none, 10);
    EXPECT_EQ(p.rows.size(), 2U);
}

} // namespace
} // namespace tovalo::agents::claude::projection::messages
