/*
 * Checks the helpers that take a user message apart: one normalises path tokens, one strips image
 * tags from text, and two read attachments and text from an item's content list. The tag stripping
 * depends on the normalised form, since a quoted or "./"-prefixed path in a tag has to match an
 * attachment's plain path. The last test measures that stripping large and unclosed tags stays
 * cheap.
 */
#include "agents/codex/history/timeline/items/thread_items/user_messages.hpp"

#include "support/cpu_time.hpp"

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tovalo::agents::codex::history::timeline::items::thread_items::user_messages {
namespace {

using chat::contracts::ChatTimelineAttachment;
using chat::contracts::ChatTimelineAttachmentKind;
using chat::contracts::ChatTimelineAttachmentSource;

TEST(UserMessageParts, NormalizePathToken) {
    // Outer blanks go first, then nested pairs of quotes or backticks, then leading "./" parts,
    // while backslashes become slashes. So " './a.png' " turns into './a.png' and then a.png.
    // Blanks inside the quotes are kept, as is a "./" in the middle of a path. In ".//a" only the
    // "./" is dropped, which leaves "/a".
    const std::pair<std::string, std::string> cases[] = {
        {" './a.png' ", "a.png"},
        {"\"`x.png`\"", "x.png"},
        {"C:\\Users\\me\\a.png", "C:/Users/me/a.png"},
        {"././a", "a"},
        {"./", ""},
        {".//a", "/a"},
        {"' a b '", " a b "},
        {"` `", " "},
        {"``", ""},
        {"  ", ""},
        {"docs/./a.png", "docs/./a.png"},
    };
    for (const auto& [text, expected] : cases) {
        EXPECT_EQ(normalize_path_token(text), expected) << text;
    }
}

ChatTimelineAttachment attachment_at(std::string path) {
    return ChatTimelineAttachment{std::move(path), "a.png", "image/png", std::nullopt,
                                  ChatTimelineAttachmentKind::Image, ChatTimelineAttachmentSource::File};
}

TEST(UserMessageParts, ImageTagsOfShownOrAbsoluteImagesLeaveTheText) {
    const std::vector<ChatTimelineAttachment> none;
    const std::vector<ChatTimelineAttachment> docs{attachment_at("docs/a.png")};
    struct Case {
        std::string name;
        std::string text;
        // A reference, so the vectors named in the table must outlive it; none and docs are
        // declared before the cases for that reason.
        const std::vector<ChatTimelineAttachment>& attachments;
        std::string expected;
    };
    // A tag with an absolute path goes even when nothing is attached, while a relative one goes
    // only if it matches an attachment. Paths that are empty or blank after normalising keep their
    // tag, so "./" and "` `" stay. Letter case is ignored for tags with a path, but the bare tags
    // are removed only in lower case. Just the tag itself is cut, never the blanks or line breaks
    // around it.
    const Case cases[] = {
        {"upper case, single quotes, a Windows drive path", "see <IMAGE PATH='C:\\Users\\me\\a.png'> here", none,
         "see  here"},
        {"a relative path that is no attachment stays", "<image path=\"./docs/a.png\">", none,
         "<image path=\"./docs/a.png\">"},
        {"a relative path that is an attachment goes", "x<image path=\"./docs/a.png\">y", docs, "xy"},
        {"self-closing with an absolute path", "a <image path=\"/tmp/a.png\" /> b", none, "a  b"},
        {"backticks around the path", "<image path=\"`/tmp/a.png`\">", none, ""},
        {"other attributes and a line break inside the tag", "<image alt=\"x\"\n path = '/tmp/a.png' \nwidth=3>",
         none, ""},
        {"line breaks around a removed tag stay", "a\n<image path=\"/x.png\">\nb", none, "a\n\nb"},
        {"a path of backticks and spaces stays", "<image path=\"` `\">", none, "<image path=\"` `\">"},
        {"a path of ./ stays", "<image path=\"./\">", none, "<image path=\"./\">"},
        {"stray tags go", "x <image> y </image> z", none, "x  y  z"},
        {"a capital I without a path stays", "<Image> and </Image>", none, "<Image> and </Image>"},
        {"no word boundary after image", "<imagepath=\"/x.png\">", none, "<imagepath=\"/x.png\">"},
        {"several tags in order", "<image path='/a.png'><image path='rel.png'><image path='D:/b.png'>", none,
         "<image path='rel.png'>"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(without_attachment_image_tags(c.text, c.attachments), c.expected) << c.name;
    }
}

TEST(UserMessageParts, AttachmentsByContentPosition) {
    // Of the five parts that are not text, two give an attachment: an image without a url, a
    // mention and a localImage with a numeric path are passed over. The path of the clip is
    // trimmed, and its kind comes out as Video although the part is called localImage.
    const auto item = nlohmann::json::parse(R"({"content": [
        {"type": "text", "text": "one"},
        {"type": "image", "url": "/tmp/shot.png"},
        {"type": "image"},
        {"type": "localImage", "path": " /home/me/clip.mp4 "},
        {"type": "mention", "path": "/tmp/other.png"},
        {"type": "localImage", "path": 5},
        {"type": "text", "text": "two"}
    ]})");
    const auto attachments = user_message_attachments_from_app_server_item(item, "e1");
    ASSERT_EQ(attachments.size(), 2u);
    EXPECT_EQ(attachments[0].path, "/tmp/shot.png");
    EXPECT_EQ(attachments[0].name, "shot.png");
    EXPECT_EQ(attachments[0].source, ChatTimelineAttachmentSource::File);
    EXPECT_EQ(attachments[1].path, "/home/me/clip.mp4");
    EXPECT_EQ(attachments[1].kind, ChatTimelineAttachmentKind::Video);
    EXPECT_EQ(user_message_text(item), "one\ntwo");
}

TEST(UserMessageParts, TextOfEveryPartThatHasOne) {
    // An object as text is written as compact JSON with sorted keys. An empty text still counts as
    // a part, which is where the leading line break in "\nx" comes from, and the type "other" does
    // not keep its text out. Content that is not a list, or is absent, gives an empty text.
    const std::pair<std::string, std::string> cases[] = {
        {R"({"content": [{"type": "text", "text": {"b": 1, "a": 2}}]})", R"({"a":2,"b":1})"},
        {R"({"content": [{"type": "text", "text": ""}, {"type": "other", "text": "x"}, {"text": 3}]})", "\nx"},
        {R"({"content": "text"})", ""},
        {R"({})", ""},
    };
    for (const auto& [item, expected] : cases) {
        EXPECT_EQ(user_message_text(nlohmann::json::parse(item)), expected) << item;
    }
}

std::string repeated(std::string_view part, std::size_t times) {
    std::string out;
    out.reserve(part.size() * times);
    for (std::size_t i = 0; i < times; ++i) out += part;
    return out;
}

// User text is outside input: cleaning many tags, or one tag that never closes, grows linearly.
TEST(UserMessageParts, TagCleaningCostGrowsLinearly) {
    // Three shapes stress different paths: many complete tags, one tag with endless attributes
    // that never closes, and many openings without an end. The last two would turn quadratic if
    // each opening or attribute led to a new scan to the end of the input.
    const auto cost = [](std::size_t n) {
        const std::string inputs[] = {
            repeated("<image path='/tmp/a.png'> <image> word ", n),
            "<image " + repeated("path='x' ", n),
            repeated("<image path=", n),
        };
        // CPU time of this thread is measured rather than elapsed time, so waiting for a busy
        // machine weighs less on the result.
        const auto start = testing::thread_cpu_time();
        for (const auto& input : inputs) (void)without_attachment_image_tags(input, {});
        return testing::thread_cpu_time() - start;
    };
    const auto small = cost(4'000);
    const auto large = cost(32'000);
    // The input grows eightfold, so linear work costs about 8 times as much and quadratic work
    // about 64 times. The limit of 24 lies between the two and leaves room for noise in the
    // measurement.
    EXPECT_LT(large.count(), small.count() * 24) << "small " << small.count() << " ns, large " << large.count() << " ns";
}

} // namespace
} // namespace tovalo::agents::codex::history::timeline::items::thread_items::user_messages
