/*
 * Pins down the text formats and stopping rules behind timeline paging: the history source hash,
 * the generation token, the thread items cursor, the first window's pagination and the scan over
 * pages without blocks. Tokens and cursors share one shape, a fixed prefix followed by a JSON
 * record in unpadded URL-safe base64, so the tests build or open them with the same base64 calls.
 * Some checks compare the raw JSON bytes, which fixes member order and escaping as well as values.
 * The source token and generation are stored in the cursor, so a change to either format also
 * changes what a cursor carries.
 */
#include "agents/codex/history/timeline/protocol/pagination.hpp"

#include "platform/encoding/base64.hpp"
#include "utils/content/hashing.hpp"

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

namespace tovalo::agents::codex::history::timeline::protocol::pagination {
namespace {

using chat::presentation::models::timeline_blocks::ChatTimelineAgentReplyBlock;
using chat::presentation::models::timeline_blocks::ChatTimelineUserBlock;
using platform::encoding::Base64Alphabet;
using platform::encoding::Base64Padding;

using namespace std::string_literals;

ChatTimelineBlock user_block(std::string id) {
    ChatTimelineUserBlock block;
    block.id = std::move(id);
    return ChatTimelineBlock{std::move(block)};
}
ChatTimelineBlock reply_block(std::string id) {
    ChatTimelineAgentReplyBlock block;
    block.id = std::move(id);
    return ChatTimelineBlock{std::move(block)};
}

// Wraps any text in a valid prefix and valid base64 without checking that it is JSON. A case built
// with it can therefore only be refused for what the record says, not for how it is encoded.
std::string encoded_record(const std::string& json) {
    return std::string(kThreadItemsCursorPrefix) +
           platform::encoding::base64_encode(json, Base64Alphabet::UrlSafe, Base64Padding::Unpadded);
}

// Parses the record into a JSON object, which suits checks on single members. It can't show member
// order, because nlohmann::json sorts its keys; tests that care about order compare the decoded
// bytes instead.
nlohmann::json decoded_payload(std::string_view text, std::string_view prefix) {
    EXPECT_TRUE(text.starts_with(prefix)) << text;
    const auto bytes = platform::encoding::base64_decode(text.substr(prefix.size()), Base64Alphabet::UrlSafe,
                                                      Base64Padding::Unpadded);
    EXPECT_TRUE(bytes.has_value());
    return nlohmann::json::parse(bytes->begin(), bytes->end());
}

TEST(CodexHistorySourceToken, PathWhenNotBlankElseTrimmedProfile) {
    // Without a usable path, the hash input is a fixed label plus the trimmed profile. "
    // profile-1\t" therefore gives the same token as "profile-1", and a missing, blank or empty
    // path all take this route.
    const auto owned = utils::content::sha256_hash(std::string_view("owned-thread-store:profile-1"));
    EXPECT_EQ(history_source_token("  profile-1\t", std::nullopt), owned);
    EXPECT_EQ(history_source_token("profile-1", "   "s), owned);
    EXPECT_EQ(history_source_token("profile-1", ""s), owned);
    // A path is hashed after trimming and without the label. The profile plays no part then, so
    // "other" with the same path gives the same token.
    const auto by_path = utils::content::sha256_hash(std::string_view("/home/u/.codex/sessions/a.jsonl"));
    EXPECT_EQ(history_source_token("profile-1", " /home/u/.codex/sessions/a.jsonl\n"s), by_path);
    EXPECT_EQ(history_source_token("other", "/home/u/.codex/sessions/a.jsonl"s), by_path);
    // Taken as text: another spelling of the same file is another source.
    EXPECT_NE(history_source_token("profile-1", "/home/u/.codex/sessions/./a.jsonl"s), by_path);
    // SHA-256 yields 32 bytes, written as 64 lowercase hex digits.
    EXPECT_EQ(by_path.size(), 64u);
    EXPECT_EQ(by_path.find_first_not_of("0123456789abcdef"), std::string::npos);
}

TEST(CodexTimelineGeneration, RecordsBothEndsAndTheNextCursorInTableOrder) {
    const std::vector<ChatTimelineBlock> blocks{user_block("u1"), reply_block("r9")};
    // Only the first and last block enter the generation, so two different kinds are used to show
    // which key lands at which end.
    const auto generation = timeline_generation("thread-1", "tok", blocks, "older"s);
    ASSERT_TRUE(generation.has_value());
    const auto bytes = platform::encoding::base64_decode(generation->substr(kTimelineGenerationPrefix.size()),
                                                      Base64Alphabet::UrlSafe, Base64Padding::Unpadded);
    ASSERT_TRUE(bytes.has_value());
    EXPECT_EQ(std::string(bytes->begin(), bytes->end()),
              R"({"threadId":"thread-1","historySourceToken":"tok","leadingBlockKey":"user\u0000u1",)"
              R"("trailingBlockKey":"agent-reply\u0000r9","nextCursor":"older"})");

    // With no blocks both keys become empty strings, while an absent cursor becomes null. That
    // keeps "no next page" distinct from a next cursor that is itself empty.
    const auto empty = timeline_generation("thread-1", "tok", {}, std::nullopt);
    ASSERT_TRUE(empty.has_value());
    const auto record = decoded_payload(*empty, kTimelineGenerationPrefix);
    EXPECT_EQ(record["leadingBlockKey"], "");
    EXPECT_EQ(record["trailingBlockKey"], "");
    EXPECT_TRUE(record["nextCursor"].is_null());
}

TEST(CodexThreadItemsCursor, RoundTripsEveryFieldIncludingNulInKeysAndTheLargestRevision) {
    // The s suffix keeps the full length; as a plain C string the key would end at the NUL and
    // become "user".
    const auto prior = "user\0u-1"s;
    // The largest value, 18446744073709551615, would lose digits if the revision passed through a
    // double on its way in or out.
    for (const std::uint64_t revision : {std::uint64_t{0}, std::uint64_t{7}, std::numeric_limits<std::uint64_t>::max()}) {
        // The app-server cursor is opaque, so empty and blank values must survive unchanged,
        // unlike the generation, source token and prior key, which are refused when blank.
        for (const auto& app_cursor : {"opaque=/+"s, ""s, " "s}) {
            const auto text = encode_thread_items_cursor("thread-1", app_cursor, "protocol:gen", "tok", prior, revision);
            ASSERT_TRUE(text.has_value());
            EXPECT_TRUE(text->starts_with("thread-items-v5:"));
            // The app cursor "opaque=/+" contains an equals sign, but it sits inside the encoded
            // record, so none may appear in the outer text.
            EXPECT_EQ(text->find('='), std::string::npos);
            const auto decoded = decode_thread_items_cursor("thread-1", *text);
            ASSERT_TRUE(decoded.has_value()) << *text;
            EXPECT_EQ(*decoded, (ThreadItemsCursor{"thread-1", app_cursor, "protocol:gen", "tok", prior, revision}));
        }
    }
    const auto text = encode_thread_items_cursor("thread-1", "c", "g", "tok", prior, 3);
    ASSERT_TRUE(text.has_value());
    const auto bytes = platform::encoding::base64_decode(std::string_view(*text).substr(kThreadItemsCursorPrefix.size()),
                                                      Base64Alphabet::UrlSafe, Base64Padding::Unpadded);
    ASSERT_TRUE(bytes.has_value());
    EXPECT_EQ(std::string(bytes->begin(), bytes->end()),
              R"({"threadId":"thread-1","cursor":"c","generation":"g","historySourceToken":"tok",)"
              R"("priorLeadingBlockKey":"user\u0000u-1","revision":3})");
}

TEST(CodexThreadItemsCursor, RefusesEveryMalformedFormWithTheOneReloadMessage) {
    const auto good = *encode_thread_items_cursor("thread-1", "c", "g", "tok", "user\0u"s, 1);
    // The cut stops before the colon, so only the letter case differs from a good cursor. The "no
    // colon" case below cuts the whole prefix, colon included.
    const auto upper_prefix = "THREAD-ITEMS-V5" + good.substr(std::string_view("thread-items-v5").size());
    // Each entry breaks one rule, from the outer text inward to single fields.
    // 18446744073709551616 is one more than a 64-bit revision can hold. The blank-field cases come
    // from the encoder itself, which accepts such values, so refusing them is the decoder's job.
    // Blank also covers the no-break space, not just ASCII whitespace.
    const std::vector<std::pair<std::string, std::string>> cases{
        {"padding appended", good + "="},
        {"capital prefix", upper_prefix},
        {"no colon", "thread-items-v5" + good.substr(kThreadItemsCursorPrefix.size())},
        {"leading blank", " " + good},
        {"foreign character", good + "!"},
        {"not json", encoded_record("not json")},
        {"two values", encoded_record(R"({"a":1} {"b":2})")},
        {"array", encoded_record("[]")},
        {"missing revision",
         encoded_record(R"({"threadId":"thread-1","cursor":"c","generation":"g","historySourceToken":"t",)"
                        R"("priorLeadingBlockKey":"p"})")},
        {"negative revision",
         encoded_record(R"({"threadId":"thread-1","cursor":"c","generation":"g","historySourceToken":"t",)"
                        R"("priorLeadingBlockKey":"p","revision":-1})")},
        {"fractional revision",
         encoded_record(R"({"threadId":"thread-1","cursor":"c","generation":"g","historySourceToken":"t",)"
                        R"("priorLeadingBlockKey":"p","revision":1.5})")},
        {"revision beyond 64 bits",
         encoded_record(R"({"threadId":"thread-1","cursor":"c","generation":"g","historySourceToken":"t",)"
                        R"("priorLeadingBlockKey":"p","revision":18446744073709551616})")},
        {"revision as text",
         encoded_record(R"({"threadId":"thread-1","cursor":"c","generation":"g","historySourceToken":"t",)"
                        R"("priorLeadingBlockKey":"p","revision":"1"})")},
        {"cursor not a string",
         encoded_record(R"({"threadId":"thread-1","cursor":null,"generation":"g","historySourceToken":"t",)"
                        R"("priorLeadingBlockKey":"p","revision":1})")},
        {"missing cursor",
         encoded_record(R"({"threadId":"thread-1","generation":"g","historySourceToken":"t",)"
                        R"("priorLeadingBlockKey":"p","revision":1})")},
        {"another thread", *encode_thread_items_cursor("thread-2", "c", "g", "tok", "p", 1)},
        {"thread in another case", *encode_thread_items_cursor("Thread-1", "c", "g", "tok", "p", 1)},
        {"thread with blanks", *encode_thread_items_cursor(" thread-1", "c", "g", "tok", "p", 1)},
        {"blank generation", *encode_thread_items_cursor("thread-1", "c", " \t", "tok", "p", 1)},
        {"blank token", *encode_thread_items_cursor("thread-1", "c", "g", "", "p", 1)},
        {"blank prior key", *encode_thread_items_cursor("thread-1", "c", "g", "tok", " ", 1)},
        {"no-break space prior key", *encode_thread_items_cursor("thread-1", "c", "g", "tok", "\u00a0", 1)},
        {"empty", ""},
    };
    // Every refusal carries the same code and detail, so callers can't tell the causes apart; the
    // case name is streamed to show which input failed.
    for (const auto& [name, text] : cases) {
        const auto decoded = decode_thread_items_cursor("thread-1", text);
        ASSERT_FALSE(decoded.has_value()) << name;
        EXPECT_EQ(decoded.error().code(), "VALIDATION_ERROR") << name;
        EXPECT_EQ(decoded.error().detail(), kTimelineCursorInvalid) << name;
    }
    // Unknown members are ignored, even nested ones, so a record with additions still decodes as
    // long as the required fields are valid.
    const auto extra_key =
        encoded_record(R"({"threadId":"thread-1","cursor":"c","generation":"g","historySourceToken":"t",)"
                       R"("priorLeadingBlockKey":"p","revision":2,"later":{"x":1}})");
    const auto decoded = decode_thread_items_cursor("thread-1", extra_key);
    ASSERT_TRUE(decoded.has_value());
    EXPECT_EQ(decoded->revision, 2u);
}

TEST(CodexWindowPagination, CursorAnchorsTheOldestBlockAtRevisionZero) {
    // Blocks run oldest first, so u1 is the anchor. The next cursor is present but empty, which
    // still counts as having an older page.
    ProtocolTimelinePage page{.blocks = {user_block("u1"), reply_block("r1")}, .next_cursor = ""s, .item_count = 5,
                              .has_older = true};
    const auto pagination = initial_window_pagination("thread-1", "tok", page);
    ASSERT_TRUE(pagination.has_value());
    ASSERT_TRUE(pagination->cursor.has_value());
    // An empty app-server cursor still makes a cursor that reads back.
    const auto cursor = decode_thread_items_cursor("thread-1", *pagination->cursor);
    ASSERT_TRUE(cursor.has_value());
    // The cursor embeds the same generation that the pagination returns, and its prior key is that
    // of the first block.
    EXPECT_EQ(*cursor, (ThreadItemsCursor{"thread-1", "", pagination->generation, "tok", "user\0u1"s, 0}));
    EXPECT_EQ(decoded_payload(pagination->generation, kTimelineGenerationPrefix)["nextCursor"], "");

    page.next_cursor.reset();
    page.has_older = false;
    const auto oldest = initial_window_pagination("thread-1", "tok", page);
    ASSERT_TRUE(oldest.has_value());
    EXPECT_FALSE(oldest->cursor.has_value());

    // A page without blocks is fine when nothing older exists, since no anchor is needed.
    const auto empty_oldest = initial_window_pagination("thread-1", "tok", ProtocolTimelinePage{});
    ASSERT_TRUE(empty_oldest.has_value());
    EXPECT_FALSE(empty_oldest->cursor.has_value());

    // Here older history exists but no block can supply the prior key, so the call fails instead
    // of issuing a cursor that the decoder would refuse as blank.
    const auto invisible = initial_window_pagination(
        "thread-1", "tok", ProtocolTimelinePage{.blocks = {}, .next_cursor = "older"s, .item_count = 3, .has_older = true});
    ASSERT_FALSE(invisible.has_value());
    EXPECT_EQ(invisible.error().code(), "EXTERNAL_SERVICE_ERROR");
    EXPECT_EQ(invisible.error().detail(), kOlderPageWithoutAnchor);
}

// has_older follows whether a cursor is present, not whether it has text, so an empty string still
// means that an older page exists.
ProtocolTimelinePage invisible_page(std::optional<std::string> next) {
    const bool older = next.has_value();
    return ProtocolTimelinePage{.blocks = {}, .next_cursor = std::move(next), .item_count = 1, .has_older = older};
}

TEST(CodexVisibleProtocolPageScan, StopsAtVisibleOldestOrFourthPage) {
    auto visible = VisibleProtocolPageScan::from_initial_cursor(std::nullopt);
    ProtocolTimelinePage with_blocks{
        .blocks = {user_block("u")}, .next_cursor = "older"s, .item_count = 1, .has_older = true};
    // Success holding nullopt means stop scanning; it is separate from an error. Here the page has
    // a next cursor, yet one visible block is enough to end the scan.
    EXPECT_EQ(visible.next_cursor_to_fetch(with_blocks).value(), std::nullopt);

    auto oldest = VisibleProtocolPageScan::from_initial_cursor(std::nullopt);
    EXPECT_EQ(oldest.next_cursor_to_fetch(invisible_page(std::nullopt)).value(), std::nullopt);

    auto scan = VisibleProtocolPageScan::from_initial_cursor("c0"s);
    EXPECT_EQ(scan.next_cursor_to_fetch(invisible_page("c1"s)).value(), "c1"s);
    // Cursors compare byte for byte.
    EXPECT_EQ(scan.next_cursor_to_fetch(invisible_page("C1"s)).value(), "C1"s);
    EXPECT_EQ(scan.next_cursor_to_fetch(invisible_page(""s)).value(), ""s);
    // The first page counts before any cursor is handed out: one page plus the three cursors
    // returned above makes four.
    EXPECT_EQ(scan.pages_fetched(), 4u);
    // The limit ends the scan without an error even though "c4" is new and would lead further
    // back.
    EXPECT_EQ(scan.next_cursor_to_fetch(invisible_page("c4"s)).value(), std::nullopt);
}

TEST(CodexVisibleProtocolPageScan, RepeatedCursorFailsBeforeAnotherRequest) {
    // The initial cursor counts as already seen, so a page that points back to it is caught on the
    // first call.
    auto scan = VisibleProtocolPageScan::from_initial_cursor("start"s);
    const auto repeated = scan.next_cursor_to_fetch(invisible_page("start"s));
    ASSERT_FALSE(repeated.has_value());
    EXPECT_EQ(repeated.error().code(), "EXTERNAL_SERVICE_ERROR");
    EXPECT_EQ(repeated.error().detail(), kRepeatedCursorWithoutVisibleHistory);
    // The count stays at one because the refused cursor leads to no further fetch.
    EXPECT_EQ(scan.pages_fetched(), 1u);
}

} // namespace
} // namespace tovalo::agents::codex::history::timeline::protocol::pagination
