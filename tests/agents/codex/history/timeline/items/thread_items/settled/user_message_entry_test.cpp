/*
 * Checks how a user message item becomes a timeline entry: which id it gets, what text remains and
 * which attachments it carries. The text depends on the attachments, because image tags that refer
 * to an attached image are removed from it. The entry id in turn goes into the names of the files
 * stored for inline images.
 */
#include "agents/codex/history/timeline/items/thread_items/settled/user_message_entry.hpp"

#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace tovalo::agents::codex::history::timeline::items::thread_items::settled {
namespace {

using chat::contracts::ChatTimelineEntryKind;
using nlohmann::json;

TEST(CodexUserMessageEntry, IdFromTheTrimmedClientIdElseTheFallback) {
    struct Case {
        std::string item;
        std::string id;
        std::optional<std::string> client_id;
        std::optional<std::string> item_id;
    };
    // A usable client id is trimmed and yields both the operation id and the prefixed entry id.
    // Blank or non-string values count as absent and leave the caller's fallback. The item id
    // follows a looser rule: an empty string is kept as a value.
    const Case cases[] = {
        {R"({"clientId": " abc ", "id": "item-1"})", "user-message::abc", "abc", "item-1"},
        {R"({"clientId": "   ", "id": "item-1"})", "fallback", std::nullopt, "item-1"},
        {R"({"clientId": 7})", "fallback", std::nullopt, std::nullopt},
        {R"({"id": ""})", "fallback", std::nullopt, ""},
    };
    for (const auto& c : cases) {
        const auto entry = user_message_entry("fallback", 1234, json::parse(c.item));
        EXPECT_EQ(entry.id, c.id) << c.item;
        EXPECT_EQ(entry.operation_id, c.client_id) << c.item;
        EXPECT_EQ(entry.item_id, c.item_id) << c.item;
        EXPECT_EQ(entry.kind, ChatTimelineEntryKind::UserMessage);
        EXPECT_EQ(entry.timestamp, 1234);
        EXPECT_TRUE(entry.source_order.is_live());
        EXPECT_FALSE(entry.attachments) << c.item;  // none rather than empty
        EXPECT_FALSE(entry.turn);
        EXPECT_FALSE(entry.activity);
        EXPECT_FALSE(entry.async_message);
        EXPECT_EQ(entry.text, "");
    }
}

TEST(CodexUserMessageEntry, TextWithoutTheTagsOfItsImages) {
    // The first tag goes because "./docs/a.png" and the attachment "docs/a.png" are the same path
    // once the leading "./" is dropped. 'other.png' is relative and not attached, so its tag
    // stays. Removing a tag leaves the blanks around it, hence the double space after "look".
    const auto item = json::parse(R"({"clientId": "op", "content": [
        {"type": "text", "text": "look <image path=\"./docs/a.png\"> and <image path='other.png'>"},
        {"type": "localImage", "path": "docs/a.png"},
        {"type": "text", "text": "</image>done"}
    ]})");
    const auto entry = user_message_entry("fallback", 1, item);
    EXPECT_EQ(entry.text, "look  and <image path='other.png'>\ndone");
    ASSERT_TRUE(entry.attachments);
    ASSERT_EQ(entry.attachments->size(), 1u);
    EXPECT_EQ(entry.attachments->front().path, "docs/a.png");
    EXPECT_EQ(entry.attachments->front().name, "a.png");
}

// Inline images are stored under the system temporary folder, here the test's own.
TEST(CodexUserMessageEntry, AttachmentIdsCountEveryContentPart) {
    // Declared before the environment override that reads its path, and therefore destroyed after
    // it.
    testing::TempDir dir;
    testing::ScopedEnv tmpdir{"TMPDIR", dir.path().c_str()};
    const auto entry = user_message_entry("fallback", 1, json::parse(R"({"clientId": "abc", "content": [
        {"type": "text", "text": "a"}, {"type": "image", "url": "data:image/png"},
        {"type": "image", "url": "data:image/png;base64,iVBORw0KGgo="}, {"type": "text", "text": "b"}]})"));
    ASSERT_TRUE(entry.attachments);
    ASSERT_EQ(entry.attachments->size(), 1u);  // a data URL without a payload gives nothing
    // The number is the zero-based position in the whole content list: text 0, the image without
    // payload 1, this image 2. Counting only the attachments that were kept would give 0.
    EXPECT_EQ(entry.attachments->front().name, "user-message::abc-attachment-2.png");
    EXPECT_TRUE(entry.attachments->front().path.starts_with(dir.path().string()));
    EXPECT_EQ(entry.text, "a\nb");
}

} // namespace
} // namespace tovalo::agents::codex::history::timeline::items::thread_items::settled
