// The attachments of an entry as its send arguments carry them.
#include "chat/outbox/service/attachment_metadata.hpp"

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

namespace tovalo::chat::outbox::service {
namespace {

// Turns outbox attachments into JSON metadata and checks that the two optional members are written
// as null when empty instead of being left out, and that an empty list gives an empty result.
TEST(OutboxAttachmentMetadata, OptionalMembersArePresentAsNull) {
    const std::vector<model::records::WorkspaceChatOutboxAttachment> attachments{
        {"/tmp/a.png", "a.png", "image", "image/png", 42},
        {"/tmp/b", "b", "file", {}, {}},
    };
    const auto metadata = attachment_metadata(attachments);
    ASSERT_EQ(metadata.size(), 2u);
    EXPECT_EQ(metadata[0], nlohmann::json::parse(
                               R"({"path":"/tmp/a.png","name":"a.png","kind":"image","mimeType":"image/png","sizeBytes":42})"));
    EXPECT_EQ(metadata[1],
              nlohmann::json::parse(R"({"path":"/tmp/b","name":"b","kind":"file","mimeType":null,"sizeBytes":null})"));
    // Comparing values does not show the number type, as nlohmann treats signed and unsigned 42 as
    // equal, so it is checked separately.
    EXPECT_TRUE(metadata[0]["sizeBytes"].is_number_unsigned());
    EXPECT_TRUE(attachment_metadata({}).empty());
}

} // namespace
} // namespace tovalo::chat::outbox::service
