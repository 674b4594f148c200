// The texts the send_session_message tool answers with, and that the calling
// row reads back.
#include "chat/session_messages/tool/replies.hpp"
#include "chat/session_messages/tool/sent_session_message.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tovalo::chat::session_messages::tool {
namespace {

using send::SessionMessageFailure;
using send::SessionMessageReceipt;

// The title contains quotes so that escaping is tested in both directions: written into the JSON
// text and read back to an equal peer.
const ChatSessionPeer kPeer{"s-2", "Review \"A\"", runtime::ChatAgent::Claude};
// Keys stand in alphabetical order here and in the expected texts. The comparison is on the exact
// string, so key order and spacing count.
const std::string kPeerJson = R"({"agent":"claude","sessionId":"s-2","title":"Review \"A\""})";

TEST(SessionMessageToolReplies, Receipts) {
    struct Case {
        SessionMessageReceipt receipt;
        std::string text;
    };
    // The approval reason is set between two fixed sentences of "next": after "sends it from
    // there." comes "Waiting for your approval. Because." and then "Tell the user."
    const std::vector<Case> cases = {
        {{kPeer, SessionMessageReceipt::Queued{}},
         R"({"next":"The recipient gets the message in its running turn after its current step. A recipient that does )"
         R"(not run starts a turn for it. A reply, if one comes, arrives later as a new message in this session. Do )"
         R"(not wait or poll for it.","recipient":)" + kPeerJson + R"(,"status":"queued"})"},
        {{kPeer, SessionMessageReceipt::WaitingForApproval{"Waiting for your approval. Because."}},
         R"({"next":"The message is in the recipient's queue, but it waits until the user sends it from there. )"
         R"(Waiting for your approval. Because. Tell the user.","recipient":)" + kPeerJson +
             R"(,"status":"waiting-for-approval"})"},
        {{kPeer, SessionMessageReceipt::AlreadySent{}},
         R"({"next":"This tool call already queued the message. Do not send it again.","recipient":)" + kPeerJson +
             R"(,"status":"already-sent"})"},
    };
    for (const auto& c : cases) {
        const auto text = receipt_text(c.receipt);
        EXPECT_EQ(text, c.text);
        // The reader must accept what the writer produced, so a change to the format has to be
        // made in both together.
        const auto read = sent_session_message(text);
        ASSERT_TRUE(read.has_value()) << text;
        EXPECT_EQ(read->recipient, kPeer);
    }
}

// Optional parts are left out, not written as null: without a peer there is no "recipient", and
// without a next step no "next".
TEST(SessionMessageToolReplies, Failures) {
    EXPECT_EQ(failure_text(SessionMessageFailure::make(std::nullopt, "The message names no recipient session.")),
              R"({"reason":"The message names no recipient session.","status":"failed"})");
    EXPECT_EQ(failure_text(SessionMessageFailure::make(kPeer, "The message has no text.")
                               .next("Send the complete message in `message`.")),
              R"({"next":"Send the complete message in `message`.","reason":"The message has no text.","recipient":)" +
                  kPeerJson + R"(,"status":"failed"})");
    // A failed reply also reads back to a value, so has_value does not mean that the message was
    // sent; the outcome tells. The decltype wraps Failed in the outcome's own type so that the two
    // can be compared.
    const auto read = sent_session_message(failure_text(SessionMessageFailure::make(kPeer, "No.")));
    ASSERT_TRUE(read.has_value());
    EXPECT_EQ(read->outcome, decltype(read->outcome){SentSessionMessage::Failed{"No."}});
}

} // namespace
} // namespace tovalo::chat::session_messages::tool
