// The history cursor, the page request, the reading of page and saved-message
// answers and the projection of one page: pure rules, no host.
#include "agents/claude/history/cursor.hpp"
#include "agents/claude/history/history.hpp"
#include "agents/claude/history/links.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <limits>
#include <string>
#include <vector>

namespace tovalo::agents::claude::history {
namespace {

using cursor::HistoryCursor;
using nlohmann::json;

// Checks the rules that turn host answers into pages and page boundaries into cursor texts. A
// cursor is encoded from an answer's "before" and the anchor of a row, travels as JSON text, and
// is decoded against the conversation it is used in; its "before" then goes into the request for
// the older page. The later tests take the answers apart, first member by member and then as a
// whole page of timeline rows. Members that only describe a page fall back to a default when
// malformed, while a missing message list is an error.
constexpr std::string_view kCursorBefore = "0b7e8e6c-3c3f-4d2a-9a53-8f0f7c2d1e10";

// Uses ordered_json, which keeps the order of insertion. Plain json sorts its keys and would put
// "anchor" first, so the comparison with the encoded text would fail.
std::string cursor_token(std::string_view session, std::string_view before, std::string_view anchor,
                         std::uint64_t revision) {
    nlohmann::ordered_json record;
    record["session"] = session;
    record["before"] = before;
    record["anchor"] = anchor;
    record["revision"] = revision;
    return record.dump();
}

TEST(ClaudeHistoryCursor, EncodesTheFourKeysInOrderAndReadsThemBack) {
    // The length 6 is needed: the anchor contains a zero byte, and a string built from the bare
    // literal would stop after "user". The test shows that the byte survives the way there and
    // back.
    auto token = HistoryCursor::encode("native-1", json{{"before", kCursorBefore}}, std::string("user\0a", 6), 3);
    ASSERT_TRUE(token);
    // Two layers: the outer result says whether encoding worked, the inner optional whether there
    // is a cursor at all.
    ASSERT_TRUE(token->has_value());
    EXPECT_EQ(**token, cursor_token("native-1", kCursorBefore, std::string("user\0a", 6), 3));
    EXPECT_TRUE(token.value()->starts_with(R"({"session":"native-1","before":")"));
    auto decoded = HistoryCursor::decode(**token, "native-1");
    ASSERT_TRUE(decoded) << decoded.error().to_string();
    EXPECT_EQ(*decoded, (HistoryCursor{"native-1", std::string(kCursorBefore), std::string("user\0a", 6), 3}));
}

TEST(ClaudeHistoryCursor, EncodingWithoutBoundaryOrWithoutAnchor) {
    // No text "before": no cursor, whatever the anchor.
    for (const json& answer : {json::object(), json{{"before", 5}}, json{{"before", nullptr}}}) {
        auto token = HistoryCursor::encode("s", answer, std::string("a"), 0);
        ASSERT_TRUE(token);
        EXPECT_FALSE(token->has_value()) << answer.dump();
    }
    // With a boundary but no anchor a cursor would be needed and cannot be built, so this is an
    // error and not an empty optional.
    auto unanchored = HistoryCursor::encode("s", json{{"before", kCursorBefore}}, std::nullopt, 0);
    ASSERT_FALSE(unanchored);
    EXPECT_EQ(unanchored.error().code(), "EXTERNAL_SERVICE_ERROR");
    EXPECT_EQ(unanchored.error().detail(), "Claude history has no visible page boundary.");
}

TEST(ClaudeHistoryCursor, DecodingRefusesWhatIsNotACursorOfThisConversation) {
    const std::string valid = cursor_token("native-1", kCursorBefore, "anchor", 2);
    // Pads the anchor so that the whole token is `size` bytes long.
    const auto sized = [&](std::size_t size) {
        const std::size_t base = cursor_token("native-1", kCursorBefore, "", 2).size();
        return cursor_token("native-1", kCursorBefore, std::string(size - base, 'x'), 2);
    };
    struct Case {
        std::string name;
        std::string token;
        std::string code;  // empty: accepted
        std::string detail;
    };
    // Two kinds of refusal: a text that does not have the form of a cursor is a validation error,
    // while a well-formed cursor whose values do not fit is a conflict.
    const std::string invalid = "The Claude history cursor is invalid.";
    const std::string mismatch = "The Claude history cursor does not match this conversation.";
    // The form is strict about content but not about layout. Keys may come in another order, and
    // an array of the four values in their fixed order is accepted. An extra, missing or repeated
    // key is refused, and so is a revision given as text. 4096 bytes is the longest token
    // accepted. Among well-formed cursors, "before" must read as a UUID, where braces are allowed,
    // the anchor must not be empty, the largest 64-bit revision is refused, and the session must
    // equal the target.
    const std::vector<Case> cases{
        {"valid", valid, "", ""},
        {"4096 bytes", sized(4096), "", ""},
        {"4097 bytes", sized(4097), "VALIDATION_ERROR", "The Claude history cursor is too long."},
        {"other key order",
         R"({"revision":2,"anchor":"anchor","session":"native-1","before":")" + std::string(kCursorBefore) + "\"}", "",
         ""},
        {"array form", json::array({"native-1", kCursorBefore, "anchor", 2}).dump(), "", ""},
        {"fifth key", R"({"session":"native-1","before":")" + std::string(kCursorBefore) +
                          R"(","anchor":"anchor","revision":2,"extra":1})",
         "VALIDATION_ERROR", invalid},
        {"missing key", R"({"session":"native-1","before":")" + std::string(kCursorBefore) + R"(","anchor":"anchor"})",
         "VALIDATION_ERROR", invalid},
        {"duplicated key", R"({"session":"native-1","session":"native-1","before":")" + std::string(kCursorBefore) +
                               R"(","anchor":"anchor","revision":2})",
         "VALIDATION_ERROR", invalid},
        {"text revision", R"({"session":"native-1","before":")" + std::string(kCursorBefore) +
                              R"(","anchor":"anchor","revision":"2"})",
         "VALIDATION_ERROR", invalid},
        {"short array", json::array({"native-1", kCursorBefore, "anchor"}).dump(), "VALIDATION_ERROR", invalid},
        {"not JSON", "ta1.abc", "VALIDATION_ERROR", invalid},
        {"before abc", cursor_token("native-1", "abc", "anchor", 2), "CONFLICT", mismatch},
        {"empty anchor", cursor_token("native-1", kCursorBefore, "", 2), "CONFLICT", mismatch},
        {"largest revision",
         cursor_token("native-1", kCursorBefore, "anchor", std::numeric_limits<std::uint64_t>::max()), "CONFLICT",
         mismatch},
        {"another target", cursor_token("agent7", kCursorBefore, "anchor", 2), "CONFLICT", mismatch},
        {"braced before", cursor_token("native-1", "{" + std::string(kCursorBefore) + "}", "anchor", 2), "", ""},
    };
    for (const auto& c : cases) {
        auto decoded = HistoryCursor::decode(c.token, "native-1");
        if (c.code.empty()) {
            // The message calls decoded.error(), which is fine because the streamed part is
            // evaluated only when the expectation fails.
            EXPECT_TRUE(decoded) << c.name << ": " << decoded.error().to_string();
            continue;
        }
        ASSERT_FALSE(decoded) << c.name;
        EXPECT_EQ(decoded.error().code(), c.code) << c.name;
        EXPECT_EQ(decoded.error().detail(), c.detail) << c.name;
    }
}

TEST(ClaudeHistoryRequests, KeysInByteOrderAndOnlyThoseOfTheTarget) {
    // Without an agent or a boundary both keys are left out entirely, not sent as null.
    const json newest = page_request("/p", "native-1", std::nullopt, std::nullopt, 50);
    EXPECT_EQ(newest.dump(), R"({"cwd":"/p","limit":50,"method":"history","sessionId":"native-1"})");
    // The agent id does two things: it adds "agentId" and changes the method from "history" to
    // "subagentHistory". "sessionId" remains that of the parent session.
    const json older = page_request("/p", "native-1", std::string("agent7"), std::string(kCursorBefore), 20);
    EXPECT_EQ(older.dump(), R"({"agentId":"agent7","before":")" + std::string(kCursorBefore) +
                                R"(","cwd":"/p","limit":20,"method":"subagentHistory","sessionId":"native-1"})");
    EXPECT_EQ(message_saved_request("/p", "native-1", "m-1").dump(),
              R"({"cwd":"/p","messageId":"m-1","method":"messageSaved","sessionId":"native-1"})");
}

TEST(ClaudeHistoryRequests, SubagentIds) {
    // 64 characters is the upper limit, and the loop below starts with 65.
    EXPECT_TRUE(validate_agent_id(std::string(64, 'a')));
    EXPECT_TRUE(validate_agent_id("aZ09"));
    // Only ASCII letters and digits pass. The last entry ends in the two UTF-8 bytes of an
    // accented letter, which must not count as a letter.
    for (const std::string& bad : {std::string(65, 'a'), std::string(), std::string("a-b"), std::string("a_b"),
                                  std::string("a b"), std::string("caf\xc3\xa9")}) {
        auto refused = validate_agent_id(bad);
        ASSERT_FALSE(refused) << bad;
        EXPECT_EQ(refused.error().to_string(), "Validation error: The Claude subagent id is invalid.");
    }
}

TEST(ClaudeHistoryAnswers, SavedMessageAnswers) {
    struct Case {
        json value;
        std::optional<bool> saved;  // none: JSON error
    };
    // The answer may be an object, where extra members are ignored, or an array, which must hold
    // exactly one value. In both forms the value must be a real boolean; a bare true without a
    // container is refused.
    const std::vector<Case> cases{
        {json{{"saved", true}, {"extra", 1}}, true},
        {json::array({false}), false},
        {json{{"saved", "true"}}, std::nullopt},
        {json::object(), std::nullopt},
        {json::array({true, false}), std::nullopt},
        {json(true), std::nullopt},
        {json(nullptr), std::nullopt},
    };
    for (const auto& c : cases) {
        auto read = MessageSaved::read(c.value);
        if (c.saved) {
            ASSERT_TRUE(read) << c.value.dump();
            EXPECT_EQ(read->saved, *c.saved);
        } else {
            ASSERT_FALSE(read) << c.value.dump();
            EXPECT_EQ(read.error().code(), "JSON_ERROR") << c.value.dump();
        }
    }
}

TEST(ClaudeHistoryAnswers, PageMembersReadLeniently) {
    // A "messages" member that is not a list is treated like a missing one. An empty list is valid
    // and means a page without messages.
    auto none = page_messages(json{{"messages", json::object()}});
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error().to_string(), "External service error: Claude history has no messages.");
    EXPECT_FALSE(page_messages(json::array()));
    EXPECT_TRUE(page_messages(json{{"messages", json::array()}}));

    EXPECT_EQ(page_start(json{{"start", 40}}), 40u);
    // A start that is negative, fractional or text becomes 0 and not an error, so the page can
    // still be shown.
    EXPECT_EQ(page_start(json{{"start", -3}}), 0u);
    EXPECT_EQ(page_start(json{{"start", 2.5}}), 0u);
    EXPECT_EQ(page_start(json{{"start", "4"}}), 0u);
    EXPECT_TRUE(answer_flag(json{{"hasOlder", true}}, "hasOlder"));
    // Only the JSON value true sets a flag; neither the text "true" nor the number 1 is converted.
    EXPECT_FALSE(answer_flag(json{{"hasOlder", "true"}}, "hasOlder"));
    EXPECT_FALSE(answer_flag(json{{"hasOlder", 1}}, "hasOlder"));
    EXPECT_FALSE(answer_flag(json::object(), "hasOlder"));
}

// The two ids are separate: `uuid` belongs to the transcript record, `message_id` to the message
// inside it.
json history_assistant(const std::string& uuid, const std::string& message_id, json content) {
    return json{{"type", "assistant"},
                {"uuid", uuid},
                {"timestamp", "2026-01-01T00:00:00Z"},
                {"message", {{"id", message_id}, {"model", "claude"}, {"content", std::move(content)}}}};
}

::tovalo::runtime::Session history_session() {
    ::tovalo::runtime::Session session;
    session.id = "app-1";
    session.project_directory = "/p";
    session.created_at = 500;
    return session;
}

// Keeps the order of the rows, so comparing two lists also compares their order.
std::vector<std::string> history_row_ids(const std::vector<ChatTimelineBlock>& rows) {
    std::vector<std::string> ids;
    for (const auto& row : rows) ids.push_back(row.id());
    return ids;
}

TEST(ClaudeHistoryProjection, MessagesTakeTheirPlaceInTheWholeTranscript) {
    // One text block per message gives one row per message, so row i belongs to message i.
    json messages = json::array({history_assistant("u1", "m1", json::array({{{"type", "text"}, {"text", "one"}}})),
                                 history_assistant("u2", "m2", json::array({{{"type", "text"}, {"text", "two"}}})),
                                 history_assistant("u3", "m3", json::array({{{"type", "text"}, {"text", "three"}}}))});
    struct Case {
        json start;
        std::uint64_t first;
    };
    // With start 40 the three rows get positions 40, 41 and 42. The other starts are unusable and
    // give 0, 1 and 2; nullptr stands for an answer without the member.
    for (const auto& c : {Case{40, 40}, Case{-3, 0}, Case{2.5, 0}, Case{nullptr, 0}}) {
        json answer{{"messages", messages}};
        if (!c.start.is_null()) answer["start"] = c.start;
        auto page = project(nullptr, history_session(), std::nullopt, "native-1", answer, {}, {});
        ASSERT_TRUE(page) << page.error().to_string();
        EXPECT_EQ(page->messages, 3u);
        ASSERT_EQ(page->rows.size(), 3u) << c.start.dump();
        for (std::size_t i = 0; i < 3; ++i) {
            const auto key = page->rows[i].source_order().ordering_key();
            // The position in the transcript is the third part of the ordering key, so the length
            // is checked before it is read.
            ASSERT_GE(key.size(), 3u);
            EXPECT_EQ(key[2], c.first + i) << c.start.dump();
        }
    }
    auto failed = project(nullptr, history_session(), std::nullopt, "native-1", json{{"start", 1}}, {}, {});
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().detail(), "Claude history has no messages.");
}

TEST(ClaudeHistoryProjection, CallsAnsweredLaterAreLeftOut) {
    // One message that gives three rows: the text and the calls "t1" and "t2", neither with a
    // result on this page.
    const json messages = json::array({history_assistant(
        "u1", "m1",
        json::array({{{"type", "text"}, {"text", "reading"}},
                     {{"type", "tool_use"}, {"id", "t1"}, {"name", "Read"}, {"input", {{"file_path", "/p/a"}}}},
                     {{"type", "tool_use"}, {"id", "t2"}, {"name", "Read"}, {"input", {{"file_path", "/p/b"}}}}}))});
    // Projects the same message with a varying "laterToolResults"; null leaves the member out.
    const auto ids_of = [&](json later) {
        json answer{{"messages", messages}};
        if (!later.is_null()) answer["laterToolResults"] = std::move(later);
        auto page = project(nullptr, history_session(), std::nullopt, "native-1", answer, {}, {});
        // ASSERT_TRUE would not compile here, since it returns without a value and this lambda
        // returns a list. A failed page therefore yields an empty list.
        EXPECT_TRUE(page);
        return page ? history_row_ids(page->rows) : std::vector<std::string>{};
    };
    const auto all = ids_of(nullptr);
    ASSERT_EQ(all.size(), 3u);
    EXPECT_EQ(ids_of(json::array()), all);
    EXPECT_EQ(ids_of(json("t1")), all);  // not a list
    // The 7 is skipped because it is not text, and "t1" still counts. Of the three rows two
    // remain: the text and the call "t2", whose result is not listed as coming later.
    const auto without = ids_of(json::array({"t1", 7}));
    EXPECT_EQ(without.size(), 2u);
    EXPECT_EQ(std::ranges::find(without, "tool:t1:call"), without.end());
    EXPECT_NE(std::ranges::find(without, "tool:t2:call"), without.end());
}

} // namespace
} // namespace tovalo::agents::claude::history
