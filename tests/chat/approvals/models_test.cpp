/*
 * Pins down how approval requests are identified, read from JSON and compared. An id is either a
 * text or a signed 64-bit integer, and that difference has to survive block ids, hashing, equality
 * and JSON. The readers are checked with accepted and refused input, including parts of their
 * error messages, so rewording an error can break these tests. Most cases sit in tables that a
 * loop walks through, with the input as the trace where the failure text would not show it.
 */
#include "chat/approvals/models.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <unordered_set>

namespace tovalo::chat::approvals::models {
namespace {

using nlohmann::json;
using presentation::ChatTimelineApprovalKind;

// Fills only the four parts that make up a block id; the rest keeps its defaults, so tests set
// further fields themselves.
ChatApprovalRequest request_with(std::string thread, std::string turn, std::string item, ChatApprovalRequestId id) {
    ChatApprovalRequest request;
    request.request_id = std::move(id);
    request.thread_id = std::move(thread);
    request.turn_id = std::move(turn);
    request.item_id = std::move(item);
    return request;
}

// Each text part is written as its length, a colon and the text, with nothing between parts. In
// "5:thr_16:turn_2" the 6 is therefore the length of "turn_2", not the end of "thr_1". An integer
// id has no length, a text id does: integer 7 gives "integer:7", text "7" gives "string:1:7".
TEST(ApprovalBlockId, EncodesLengthsAndTheIdVariant) {
    struct Case {
        const char* thread;
        const char* turn;
        const char* item;
        ChatApprovalRequestId id;
        const char* expected;
    };
    // Colons inside values are harmless because of the lengths: "a:b" becomes "3:a:b". Lengths
    // count bytes, so the two-byte character in the last row gets 2. Its literal is split in two
    // because a hex escape would otherwise take in the digit 1 that follows.
    const Case cases[] = {
        {"thr_1", "turn_2", "item_3", ChatApprovalRequestId::integer(7), "approval:integer:7:5:thr_16:turn_26:item_3"},
        {"thr_1", "turn_2", "item_3", ChatApprovalRequestId::text("7"), "approval:string:1:7:5:thr_16:turn_26:item_3"},
        {"thr_1", "turn_2", "item_3", ChatApprovalRequestId::integer(-3), "approval:integer:-3:5:thr_16:turn_26:item_3"},
        {"a:b", "c", "d", ChatApprovalRequestId::text("x:y"), "approval:string:3:x:y:3:a:b1:c1:d"},
        {"", "", "", ChatApprovalRequestId::text(""), "approval:string:0::0:0:0:"},
        {"\xC3\xA9", "t", "i", ChatApprovalRequestId::integer(-1), "approval:integer:-1:2:\xC3\xA9" "1:t1:i"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(request_with(c.thread, c.turn, c.item, c.id).block_id(), c.expected);
    }
}

TEST(ApprovalRequestId, TextAndIntegerWithTheSameDigitsDiffer) {
    const auto text = ChatApprovalRequestId::text("42");
    const auto integer = ChatApprovalRequestId::integer(42);
    EXPECT_NE(text, integer);
    // A hash set would work even with equal hashes; the test asks for more, namely that the
    // variant goes into the hash and not just the digits.
    EXPECT_NE(std::hash<ChatApprovalRequestId>{}(text), std::hash<ChatApprovalRequestId>{}(integer));
    std::unordered_set<ChatApprovalRequestId> set{text, integer};
    EXPECT_EQ(set.size(), 2u);
    // Both variants print the same digits, so `to_string()` can't serve as a key where the two
    // must stay apart.
    EXPECT_EQ(text.to_string(), "42");
    EXPECT_EQ(integer.to_string(), "42");
    EXPECT_EQ(ChatApprovalRequestId::integer(-5).to_string(), "-5");
    // The first 19 characters end with the first digit of the id: "approval:" is 9, "string:" 7,
    // "2:" 2 and "4" 1. That is enough to show the text form with its length.
    EXPECT_EQ(request_with("t", "t", "i", text).block_id().substr(0, 19), "approval:string:2:4");
}

TEST(ApprovalRequestId, FromJsonValue) {
    const std::string integer_message = "request id must be a signed 64-bit integer";
    const std::string type_message = "request id must be a string or integer";
    struct Case {
        const char* input;
        std::optional<ChatApprovalRequestId> expected;
        std::string error;
    };
    // The integer range is tested at both ends and one past the top: 9223372036854775807 is read,
    // 9223372036854775808 is refused. 42.0 and 1e3 are whole numbers but parse as floating point,
    // so they are refused too. Numbers get the integer message, other types the type message.
    const Case cases[] = {
        {"\"42\"", ChatApprovalRequestId::text("42"), ""},
        {"\"\"", ChatApprovalRequestId::text(""), ""},
        {"42", ChatApprovalRequestId::integer(42), ""},
        {"-1", ChatApprovalRequestId::integer(-1), ""},
        {"9223372036854775807", ChatApprovalRequestId::integer(9223372036854775807LL), ""},
        {"-9223372036854775808", ChatApprovalRequestId::integer(std::numeric_limits<std::int64_t>::min()), ""},
        {"9223372036854775808", std::nullopt, integer_message},
        {"42.0", std::nullopt, integer_message},
        {"1e3", std::nullopt, integer_message},
        {"42.5", std::nullopt, integer_message},
        {"null", std::nullopt, type_message},
        {"true", std::nullopt, type_message},
        {"[]", std::nullopt, type_message},
        {"{}", std::nullopt, type_message},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.input);
        auto id = ChatApprovalRequestId::from_json_value(json::parse(c.input));
        if (c.expected) {
            ASSERT_TRUE(id.has_value());
            EXPECT_EQ(*id, *c.expected);
        } else {
            ASSERT_FALSE(id.has_value());
            EXPECT_EQ(id.error(), c.error);
        }
    }
    EXPECT_EQ(ChatApprovalRequestId::from_json_value(json(-1))->to_json(), json(-1));
}

// The same inputs as above, but through the reader for command arguments, which gives one message
// for every refusal here and doesn't say whether the type or the range was wrong.
TEST(ApprovalRequestId, UntaggedArgumentReader) {
    // `json("42")` builds a JSON string, while `json::parse("42")` on the next line reads the
    // characters as a number. Swapping one for the other changes the variant under test.
    EXPECT_EQ(*read_request_id(json("42")), ChatApprovalRequestId::text("42"));
    EXPECT_EQ(*read_request_id(json::parse("42")), ChatApprovalRequestId::integer(42));
    for (const char* input : {"42.5", "true", "null", "9223372036854775808", "[]", "{}", "1e3"}) {
        SCOPED_TRACE(input);
        auto id = read_request_id(json::parse(input));
        ASSERT_FALSE(id.has_value());
        EXPECT_EQ(id.error().kind(), ErrorKind::JsonError);
        EXPECT_EQ(id.error().detail(), "data did not match any variant of untagged enum ChatApprovalRequestId");
    }
}

TEST(ApprovalDecision, ReaderForms) {
    EXPECT_EQ(*read_decision(json("accept")), ChatApprovalDecision::Accept);
    // A decision may also come as an object with the name as its single key and null as the value;
    // it means the same as the bare string.
    EXPECT_EQ(*read_decision(json::parse(R"({"accept": null})")), ChatApprovalDecision::Accept);
    EXPECT_EQ(*read_decision(json("acceptForSession")), ChatApprovalDecision::AcceptForSession);
    EXPECT_EQ(*read_decision(json("cancel")), ChatApprovalDecision::Cancel);
    struct Case {
        const char* input;
        const char* contains;
    };
    // Names are case-sensitive in both forms. In the object form there must be exactly one key, so
    // zero and two keys give the same message, and a known name with a value other than null fails
    // on the value.
    const Case refused[] = {
        {R"("Accept")", "unknown variant `Accept`, expected one of `accept`, `acceptForSession`, `acceptBroadly`, "
                        "`decline`, `cancel`"},
        {R"({"Accept": null})", "unknown variant `Accept`"},
        {R"({"accept": 1})", "expected unit"},
        {R"({})", "expected map with a single key"},
        {R"({"accept": null, "decline": null})", "expected map with a single key"},
        {"null", "expected string or map"},
        {"true", "expected string or map"},
        {"3", "expected string or map"},
        {"[]", "expected string or map"},
    };
    for (const auto& c : refused) {
        SCOPED_TRACE(c.input);
        auto decision = read_decision(json::parse(c.input));
        ASSERT_FALSE(decision.has_value());
        EXPECT_NE(decision.error().detail().find(c.contains), std::string::npos) << decision.error().detail();
    }
    // The two failures differ in their opening words as well: a wrong payload is an invalid type,
    // an object with the wrong number of keys an invalid value.
    EXPECT_NE(std::string(read_decision(json::parse(R"({"accept": 1})")).error().detail()).find("invalid type"),
              std::string::npos);
    EXPECT_NE(std::string(read_decision(json::parse("{}")).error().detail()).find("invalid value"), std::string::npos);
}

// Starts from one filled request and changes a single field per copy, so each inequality can only
// come from that field.
TEST(ApprovalRequest, EqualityComparesEveryFieldAndParamsAsValues) {
    auto base = request_with("t", "u", "i", ChatApprovalRequestId::integer(7));
    base.kind = ChatTimelineApprovalKind::FileChange;
    base.available_decisions = {ChatApprovalDecision::Accept, ChatApprovalDecision::Decline};
    base.params = json::parse(R"({"a": 1, "b": [1, 2]})");
    base.broad_access_rule = ChatApprovalBroadAccess{ChatApprovalBroadAccess::CommandPrefix{{"git", "status"}}};

    auto same = base; // a deep copy
    // The same members in another order. Objects compare by key and value, so the order in which
    // the text names them makes no difference.
    same.params = json::parse(R"({"b": [1, 2], "a": 1})");
    EXPECT_EQ(base, same);

    auto reordered = base;
    // Unlike object members, the decisions are an ordered list: the same two in reverse make a
    // different request.
    reordered.available_decisions = {ChatApprovalDecision::Decline, ChatApprovalDecision::Accept};
    EXPECT_NE(base, reordered);

    auto text_id = base;
    text_id.request_id = ChatApprovalRequestId::text("7");
    EXPECT_NE(base, text_id);

    auto other_params = base;
    other_params.params = json::parse(R"({"a": 1, "b": [2, 1]})");
    EXPECT_NE(base, other_params);

    auto host = base;
    // Holds the text "git" as the prefix rule does, but as another kind of rule, so the kind must
    // count in the comparison.
    host.broad_access_rule = ChatApprovalBroadAccess{ChatApprovalBroadAccess::NetworkHost{"git"}};
    EXPECT_NE(base, host);

    auto with_profile = base;
    // A profile that is present but empty is not the same as no profile.
    with_profile.permissions = permissions::ChatApprovalPermissions{};
    EXPECT_NE(base, with_profile);
}

TEST(ApprovalKind, WireNamesAndRequestMethods) {
    EXPECT_EQ(presentation::wire_name(ChatTimelineApprovalKind::CommandExecution), "command-execution");
    EXPECT_EQ(presentation::wire_name(ChatTimelineApprovalKind::FileChange), "file-change");
    EXPECT_EQ(presentation::wire_name(ChatTimelineApprovalKind::Permissions), "permissions");
    EXPECT_EQ(presentation::approval_kind_for_method("item/fileChange/requestApproval"), ChatTimelineApprovalKind::FileChange);
    EXPECT_EQ(presentation::approval_kind_for_method("item/permissions/requestApproval"),
              ChatTimelineApprovalKind::Permissions);
    EXPECT_EQ(presentation::approval_kind_for_method("item/commandExecution/requestApproval"),
              ChatTimelineApprovalKind::CommandExecution);
    // An unknown method gives no kind at all; it doesn't fall back to one of the three.
    EXPECT_EQ(presentation::approval_kind_for_method("item/other/requestApproval"), std::nullopt);
}

} // namespace
} // namespace tovalo::chat::approvals::models
