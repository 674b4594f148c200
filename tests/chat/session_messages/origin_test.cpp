// Reading, writing, comparing and recording the origin of a message between
// sessions.
#include "chat/outbox/entry_fixtures.hpp"
#include "chat/session_messages/origin.hpp"
#include "platform/json/json.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace tovalo::chat::session_messages {
namespace {

using platform::json::Json;

// Pins the exact text: members sorted by name, and unset optional members left out instead of
// written as null. The blanks around the title are kept.
TEST(SessionMessageOrigin, WrittenWithSortedMembersAndOmissions) {
    auto origin = outbox::testing::sample_origin();
    origin.sender_run_id.reset();
    EXPECT_EQ(platform::json::dump(to_json_value(origin)),
              R"({"chainId":"chain-1","hop":2,"sender":{"agent":"claude","sessionId":"s-sender",)"
              R"("title":"  Planning session "},"senderAccessMode":"full-access","senderCallId":"call-1",)"
              R"("senderProjectDirectory":"/work/project"})");
    // Approval is written once it is true, and the thread id once it is set. Neither appears in
    // the text above.
    origin.approved = true;
    origin.sender_thread_id = "th-9";
    const auto value = to_json_value(origin);
    EXPECT_EQ(value["approved"], true);
    EXPECT_EQ(value["senderThreadId"], "th-9");
}

// The changes add up, because origin lives outside the loop: variant 0 is the plain sample,
// variant 1 drops the run id, and variant 2 still lacks it while adding approval and a thread id.
TEST(SessionMessageOrigin, ReadsBackWhatItWrites) {
    auto origin = outbox::testing::sample_origin();
    for (int variant = 0; variant < 3; ++variant) {
        if (variant == 1) origin.sender_run_id.reset();
        if (variant == 2) {
            origin.approved = true;
            origin.sender_thread_id = "th-9";
        }
        const auto read = SessionMessageOrigin::deserialize_struct(to_json_value(origin));
        ASSERT_TRUE(read.has_value()) << read.error().to_string();
        EXPECT_EQ(*read, origin);
    }
}

// Builds a new value on each call, so one case's change cannot leak into the next.
Json origin_json() { return to_json_value(outbox::testing::sample_origin()); }

// Each case makes one change to a valid origin. Unknown members are refused in the origin and in
// its sender alike, and blanks around an access mode are not trimmed.
TEST(SessionMessageOrigin, ReaderCases) {
    struct Case {
        const char* name;
        std::function<void(Json&)> change;
        // A piece of text the error detail must contain, so that a case refused for an unrelated
        // reason does not pass.
        const char* refusal;  // empty: reads
    };
    // Null is fine for senderRunId, which is optional, but not for senderCallId. The hop must fit
    // 32 unsigned bits: 4294967296 is one too many. An access mode may also come as an object with
    // the mode as its key and null as its value.
    const std::vector<Case> cases = {
        {"senderRunId null", [](Json& o) { o["senderRunId"] = nullptr; }, ""},
        {"approved false", [](Json& o) { o["approved"] = false; }, ""},
        {"agent as a unit variant object", [](Json& o) { o["senderAccessMode"] = Json::parse(R"({"read-only":null})"); },
         ""},
        {"one more member", [](Json& o) { o["note"] = "x"; }, "note"},
        {"no hop", [](Json& o) { o.erase("hop"); }, "hop"},
        {"hop -1", [](Json& o) { o["hop"] = -1; }, "hop"},
        {"hop 2^32", [](Json& o) { o["hop"] = 4294967296ULL; }, "hop"},
        {"hop a fraction", [](Json& o) { o["hop"] = 1.5; }, "hop"},
        {"unknown agent", [](Json& o) { o["sender"]["agent"] = "gemini"; }, "gemini"},
        {"peer with an extra member", [](Json& o) { o["sender"]["id"] = "x"; }, "id"},
        {"access mode with a blank", [](Json& o) { o["senderAccessMode"] = "full-auto "; }, "full-auto "},
        {"call id null", [](Json& o) { o["senderCallId"] = nullptr; }, "senderCallId"},
        {"not a struct", [](Json& o) { o = "origin"; }, "struct SessionMessageOrigin"},
        {"peer not a struct", [](Json& o) { o["sender"] = 5; }, "struct ChatSessionPeer"},
    };
    for (const auto& c : cases) {
        auto json = origin_json();
        c.change(json);
        const auto read = SessionMessageOrigin::deserialize_struct(json);
        if (std::string(c.refusal).empty()) {
            // The streamed text is evaluated only when the check fails, so error() is not called
            // on a successful read.
            EXPECT_TRUE(read.has_value()) << c.name << ": " << read.error().to_string();
        } else {
            ASSERT_FALSE(read.has_value()) << c.name;
            EXPECT_NE(read.error().detail().find(c.refusal), std::string::npos) << c.name << ": " << read.error().detail();
        }
    }
}

// Spelling out null or false must read the same as leaving the member out, even though the writer
// itself never produces a false approval.
TEST(SessionMessageOrigin, NullOptionalsAndAFalseApprovalReadAsAbsent) {
    auto without = outbox::testing::sample_origin();
    without.sender_run_id.reset();
    auto json = to_json_value(without);
    EXPECT_FALSE(json.contains("approved"));
    json["senderRunId"] = nullptr;
    json["senderThreadId"] = nullptr;
    json["approved"] = false;
    const auto read = SessionMessageOrigin::deserialize_struct(json);
    ASSERT_TRUE(read.has_value()) << read.error().to_string();
    EXPECT_EQ(*read, without);
    // The largest accepted hop, 2^32 - 1, one below the value refused among the reader cases.
    json["hop"] = 4294967295ULL;
    EXPECT_EQ(SessionMessageOrigin::deserialize_struct(json)->hop, 4294967295u);
}

// An array is read by position: sender, call id, run id, thread id, access mode, project
// directory, chain id, hop. The null is the thread id. Approval is not given and reads as not
// approved, as in the sample.
TEST(SessionMessageOrigin, ArrayForm) {
    const auto expected = outbox::testing::sample_origin();
    const auto read = SessionMessageOrigin::deserialize_struct(Json::parse(
        R"([["s-sender","  Planning session ","claude"],"call-1","run-s",null,"full-access","/work/project","chain-1",2])"));
    ASSERT_TRUE(read.has_value()) << read.error().to_string();
    EXPECT_EQ(*read, expected);
    // Stops after the call id, so required values such as the hop are absent and the read fails.
    EXPECT_FALSE(SessionMessageOrigin::deserialize_struct(Json::parse(R"([["s","t","codex"],"c"])")).has_value());
}

// Equality takes in the optional thread id and compares titles to the character, so losing the
// outer blanks makes a different origin.
TEST(SessionMessageOrigin, EqualityAndRowFacts) {
    const auto origin = outbox::testing::sample_origin();
    auto with_thread = origin;
    with_thread.sender_thread_id = "th-1";
    EXPECT_NE(with_thread, origin);
    auto other_title = origin;
    other_title.sender.title = "Planning session";
    EXPECT_NE(other_title, origin);

    // The flag picks the delivery state: true gives NeedsApproval, false gives Sent. The record
    // keeps the ids and the hop but not the sender's title or agent.
    const auto held = with_thread.record(true);
    EXPECT_EQ(held, (SessionMessageRecord{"s-sender", "call-1", "run-s", "chain-1", "th-1", 2,
                                          SessionMessageDelivery::NeedsApproval}));
    EXPECT_EQ(origin.record(false).delivery, SessionMessageDelivery::Sent);
    EXPECT_EQ(origin.record(false).sender_thread_id, std::nullopt);
}

} // namespace
} // namespace tovalo::chat::session_messages
