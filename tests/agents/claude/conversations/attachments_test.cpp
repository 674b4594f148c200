#include "agents/claude/conversations/attachments.hpp"
#include "agents/claude/conversations/native_conversation.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace tovalo::agents::claude::conversations {
namespace {

using chat::contracts::ChatTimelineAttachment;
using chat::contracts::ChatTimelineAttachmentKind;
using chat::contracts::ChatTimelineAttachmentSource;

TEST(ClaudeUserAttachments, ElementsThatDoNotReadAreSkipped) {
    const auto list = nlohmann::json::parse(
        R"([{"path":"/a.png","name":"a.png","kind":"image","mimeType":"image/png"},7,"x",null,{"path":"/b"},)"
        R"({"path":"/c.txt","name":"c.txt","kind":"file"}])");
    EXPECT_EQ(user_attachments(list),
              (std::vector<ChatTimelineAttachment>{
                  {"/a.png", "a.png", "image/png", std::nullopt, ChatTimelineAttachmentKind::Image,
                   ChatTimelineAttachmentSource::Pasted},
                  {"/c.txt", "c.txt", std::nullopt, std::nullopt, ChatTimelineAttachmentKind::File,
                   ChatTimelineAttachmentSource::Pasted}}));
    EXPECT_TRUE(user_attachments(nlohmann::json::object()).empty());
}

TEST(ClaudeNativeConversation, LastModifiedIsRequired) {
    auto read = read_native_conversation(nlohmann::json{{"sessionId", "c-1"}, {"summary", "s"}});
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error().detail(), "missing field `lastModified`");
}

} // namespace
} // namespace tovalo::agents::claude::conversations
