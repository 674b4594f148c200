// Timeline anchors: the token's round trip and every way a token is refused,
// reading the load anchor argument with its JSON errors, resolving it into a
// place, and finding the designated row among loaded rows.
#include "chat/presentation/messages/anchor/anchor.hpp"

#include "platform/encoding/base64.hpp"
#include "platform/json/json.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

namespace tovalo::chat::presentation::messages::anchor {
namespace {

using models::timeline_blocks::ChatTimelineActivityBlock;
using models::timeline_blocks::ChatTimelineAgentReplyBlock;
using models::timeline_blocks::ChatTimelineSystemBlock;
using models::timeline_blocks::ChatTimelineUserBlock;
using platform::json::Json;
using platform::encoding::Base64Alphabet;
using platform::encoding::Base64Padding;
using Anchor = ChatTimelineAnchor;

// Symbols in order of their value, so a position in this string is the six-bit number a symbol
// stands for.
constexpr std::string_view kUrlAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

// A token carrying exactly `json`, as another writer could have made it.
std::string token_of(std::string_view json, Base64Alphabet alphabet = Base64Alphabet::UrlSafe,
                     Base64Padding padding = Base64Padding::Unpadded) {
    // The prefix is plain text in front of the base64 part, which is why tests skip four
    // characters to reach the data.
    return "ta1." + platform::encoding::base64_encode(json, alphabet, padding);
}

// All refusals share one error, so a caller cannot tell from it what was wrong with a token.
void expect_invalid(const Result<Anchor>& decoded, std::string_view token) {
    // Stops the helper before error() is read from a successful result. It ends this function but
    // not the calling test, so the remaining tokens are still checked.
    ASSERT_FALSE(decoded.has_value()) << token;
    EXPECT_EQ(decoded.error(), AppError::validation_error(std::string(kInvalidAnchor))) << token;
}

TEST(TimelineAnchorToken, EncodesTheCompactObjectWithTheCaseFirst) {
    // Comparing with a hand-written object pins member order and spacing, which a round trip would
    // not notice.
    EXPECT_EQ(Anchor{Anchor::After{5}}.encode(), token_of(R"({"k":"after","at":5})"));
    EXPECT_EQ(Anchor{Anchor::Before{-7}}.encode(), token_of(R"({"k":"before","at":-7})"));
    EXPECT_EQ(Anchor{Anchor::SessionMessageSent{"c\"1"}}.encode(),
              token_of(R"({"k":"session-message-sent","call":"c\"1"})"));
    EXPECT_EQ(Anchor{Anchor::SessionMessageReceived{"op"}}.encode(),
              token_of(R"({"k":"session-message-received","operation":"op"})"));
    EXPECT_EQ((Anchor{Anchor::Newer{"b", "a"}}.encode()), token_of(R"({"k":"newer","boundary":"b","after":"a"})"));
    const Anchor anchor{Anchor::Newer{"b", "a"}};
    // Encoding the same anchor twice must give the same text, so tokens can be compared as
    // strings.
    EXPECT_EQ(anchor.encode(), anchor.encode());
}

TEST(TimelineAnchorToken, EveryAnchorWithTextRoundTrips) {
    const std::int64_t max = std::numeric_limits<std::int64_t>::max();
    const std::int64_t min = std::numeric_limits<std::int64_t>::min();
    // Covers what JSON must escape, text beyond ASCII, blanks that must survive, and both ends of
    // the integer range. The NUL case passes its length of 10, or the string would end after three
    // characters.
    const std::vector<Anchor> anchors{
        {Anchor::SessionMessageSent{"call \"quoted\" \\ back"}},
        {Anchor::SessionMessageSent{"tab\there\nline\x01\x1f"}},
        {Anchor::SessionMessageReceived{"Grüße 🚀 日本"}},
        {Anchor::SessionMessageReceived{"  padded  "}},
        {Anchor::After{0}},
        {Anchor::After{-1}},
        {Anchor::After{max}},
        {Anchor::Before{min}},
        {Anchor::Newer{"boundary", std::string("nul\0inside", 10)}},
    };
    for (const auto& anchor : anchors) {
        const std::string token = anchor.encode();
        auto decoded = Anchor::decode(token);
        ASSERT_TRUE(decoded.has_value()) << token << ": " << decoded.error().to_string();
        // Compares the anchor, not the text, so a value altered on the way through JSON shows up
        // here.
        EXPECT_EQ(*decoded, anchor) << token;
    }
}

TEST(TimelineAnchorToken, AcceptsWhiteSpaceAroundMembersInAnyOrderAndTheArrayForm) {
    const std::string token = Anchor{Anchor::After{42}}.encode();
    // Blanks are dropped around the token, including the wide space U+3000, and inside the JSON
    // between members. In the array form the position replaces the member names, with the case
    // first.
    const std::vector<std::string> accepted{
        "  " + token + "\n",
        "\t" + token + "\u3000",
        token_of(R"({"at":42,"k":"after"})"),
        token_of(R"( { "k" : "after" , "at" : 42 } )"),
        token_of(R"(["after",42])"),
    };
    for (const auto& text : accepted) {
        auto decoded = Anchor::decode(text);
        ASSERT_TRUE(decoded.has_value()) << text;
        EXPECT_EQ(*decoded, (Anchor{Anchor::After{42}})) << text;
    }
    // With two text members of the same type, a swapped order would go unnoticed by the decoder,
    // so this fixes boundary before after.
    auto newer = Anchor::decode(token_of(R"(["newer","b","a"])"));
    ASSERT_TRUE(newer.has_value());
    EXPECT_EQ(*newer, (Anchor{Anchor::Newer{"b", "a"}}));
}

// A token whose base64 text is valid except for its last symbol, which carries
// bits beyond the data.
std::string token_with_stray_bits() {
    std::string token = token_of(R"({"k":"after","at":1})");  // 20 bytes: the last symbol has 2 unused bits
    const auto index = kUrlAlphabet.find(token.back());
    // The final symbol holds the last four bits of the closing brace, 1101, and two zero bits,
    // which makes 52. Adding one gives 53, which sets an unused bit and leaves the data as it was.
    // A decoder that ignored such bits would accept two spellings of one token.
    token.back() = kUrlAlphabet[index + 1];
    return token;
}

TEST(TimelineAnchorToken, RefusesEveryDamagedToken) {
    const std::string valid = Anchor{Anchor::After{1}}.encode();
    // The length matters: 21 bytes fill 28 symbols exactly, so the symbol added below stands
    // alone.
    std::string dangling = token_of(R"({"k":"after","at":10})");  // 21 bytes: 28 symbols
    // Four characters of prefix are taken off first. This guards the setup, since a changed JSON
    // text could make the case test something else.
    ASSERT_EQ((dangling.size() - 4) % 4, 0U);
    // One leftover symbol carries six bits, too few for a byte, so no valid encoding has this
    // length.
    dangling += "A";
    // 20 bytes need 27 symbols and one = to reach 28. A length divisible by three would have no
    // padding to refuse.
    const std::string padded = token_of(R"({"k":"after","at":1})", Base64Alphabet::UrlSafe, Base64Padding::Padded);
    ASSERT_NE(padded.find('='), std::string::npos);
    // Of three equal bytes in a row, one falls last in its group of three, and its low six bits
    // become a symbol. For > that is 62, written + in the standard alphabet; for ? below it is 63,
    // written /.
    const std::string plus = token_of(R"({"k":"session-message-sent","call":">>>"})", Base64Alphabet::Standard);
    const std::string slash = token_of(R"({"k":"session-message-sent","call":"???"})", Base64Alphabet::Standard);
    ASSERT_NE(plus.find('+'), std::string::npos);
    ASSERT_NE(slash.find('/'), std::string::npos);

    // The groups run from the outer layer inwards: prefix and blanks, base64 form, then the JSON.
    // Members must be exactly those of the case, each given once. Integers must be written as such
    // and fit 64 bits, so 5.0 and 1e3 fail, as does 9223372036854775808, one above the maximum.
    // Text must not be blank, and the last entry holds a byte that is not UTF-8.
    const std::vector<std::string> refused{
        valid.substr(0, 10) + " " + valid.substr(10),
        "TA1." + valid.substr(4),
        "ta2." + valid.substr(4),
        "",
        "ta1",
        "ta1.",
        "  ta1.  ",
        padded,
        plus,
        slash,
        dangling,
        token_with_stray_bits(),
        token_of(R"({"k":"after","at":1,"extra":2})"),
        token_of(R"({"k":"after"})"),
        token_of(R"({"at":1})"),
        token_of(R"({"k":"after","k":"after","at":1})"),
        token_of(R"({"k":"after","at":1,"at":2})"),
        token_of(R"({"k":"after","at":5.0})"),
        token_of(R"({"k":"after","at":1e3})"),
        token_of(R"({"k":"after","at":9223372036854775808})"),
        token_of(R"({"k":"before","at":-9223372036854775809})"),
        token_of(R"({"k":"after","at":"1"})"),
        token_of(R"({"k":"After","at":1})"),
        token_of(R"({"k":"later","at":1})"),
        token_of(R"({"k":"session-message-sent","call":" \t "})"),
        token_of(R"({"k":"session-message-sent","call":7})"),
        token_of(R"({"k":"session-message-received","operation":""})"),
        token_of(R"({"k":"newer","boundary":" ","after":"a"})"),
        token_of(R"({"k":"newer","boundary":"b","after":"\u3000"})"),
        token_of(R"({"k":"session-message-sent","call":"c","operation":"o"})"),
        token_of(R"([])"),
        token_of(R"(["after"])"),
        token_of(R"(["after",1,2])"),
        token_of(R"("after")"),
        token_of(R"({"k":"after","at":1} x)"),
        token_of("{\"k\":\"session-message-sent\",\"call\":\"\xff\"}"),
    };
    for (const auto& token : refused) expect_invalid(Anchor::decode(token), token);
    // encode writes a token even for a blank call; the rule is enforced on decoding.
    expect_invalid(Anchor::decode(Anchor{Anchor::SessionMessageSent{"   "}}.encode()), "blank call");
}

// Goes from text through the JSON layer, so syntax and shape errors arrive in the same result.
Result<ChatLoadAnchor> read(std::string_view text) { return platform::json::read_text(text, read_load_anchor); }

TEST(LoadAnchorReading, ReadsEachKindInObjectAndArrayForm) {
    // The token need not be a real one: reading checks the shape of the argument and leaves
    // decoding to resolve.
    const ChatLoadAnchor link{ChatLoadAnchor::Link{"tok"}};
    const ChatLoadAnchor newer{ChatLoadAnchor::Newer{"tok"}};
    const ChatLoadAnchor row{ChatLoadAnchor::Row{{"user", "u1"}}};
    // The array form may nest either form of the row key, and an object's kind may come after its
    // other members.
    const std::vector<std::pair<std::string_view, ChatLoadAnchor>> cases{
        {R"({"kind":"link","token":"tok"})", link},
        {R"({"token":"tok","kind":"link"})", link},
        {R"({"kind":"newer","token":"tok"})", newer},
        {R"({"kind":"row","row":{"id":"u1","type":"user"}})", row},
        {R"(["link","tok"])", link},
        {R"(["newer","tok"])", newer},
        {R"(["row",["user","u1"]])", row},
        {R"(["row",{"type":"user","id":"u1"}])", row},
    };
    for (const auto& [text, expected] : cases) {
        auto anchor = read(text);
        ASSERT_TRUE(anchor.has_value()) << text << ": " << anchor.error().to_string();
        EXPECT_EQ(*anchor, expected) << text;
    }
}

TEST(LoadAnchorReading, NamesWhatIsWrongInTheJsonLayersWords) {
    // The full wording is compared. Lengths count the kind, so ["link"] has length 1 of 2, while
    // an empty array is reported as a missing kind. Names are case-sensitive, which makes Link an
    // unknown variant.
    const std::vector<std::pair<std::string_view, std::string_view>> cases{
        {R"({"kind":"link"})", "missing field `token`"},
        {R"({"kind":"row"})", "missing field `row`"},
        {R"({"token":"t"})", "missing field `kind`"},
        {R"([])", "missing field `kind`"},
        {R"("ta1.abc")", R"(invalid type: string "ta1.abc", expected internally tagged enum ChatLoadAnchor)"},
        {R"(null)", "invalid type: null, expected internally tagged enum ChatLoadAnchor"},
        {R"(true)", "invalid type: boolean `true`, expected internally tagged enum ChatLoadAnchor"},
        {R"(5)", "invalid type: integer `5`, expected internally tagged enum ChatLoadAnchor"},
        {R"({"kind":"page","token":"t"})", "unknown variant `page`, expected one of `link`, `newer`, `row`"},
        {R"({"kind":"Link","token":"t"})", "unknown variant `Link`, expected one of `link`, `newer`, `row`"},
        {R"({"kind":5,"token":"t"})", "invalid type: integer `5`, expected variant identifier"},
        {R"({"kind":"link","kind":"link","token":"t"})", "duplicate field `kind`"},
        {R"({"kind":"link","token":"a","token":"b"})", "duplicate field `token`"},
        {R"({"kind":"link","token":"t","row":{}})", "unknown field `row`, expected `token`"},
        {R"({"kind":"row","token":"t","row":{"type":"user","id":"u"}})", "unknown field `token`, expected `row`"},
        {R"({"kind":"link","token":5})", "invalid type: integer `5`, expected a string"},
        {R"(["link"])", "invalid length 1, expected struct variant ChatLoadAnchor::Link with 2 elements"},
        {R"(["newer","a","b"])", "invalid length 3, expected struct variant ChatLoadAnchor::Newer with 2 elements"},
        {R"(["row"])", "invalid length 1, expected struct variant ChatLoadAnchor::Row with 2 elements"},
        {R"({"kind":"row","row":"u1"})", R"(invalid type: string "u1", expected struct ChatTimelineRowKey)"},
        {R"({"kind":"row","row":{"type":"user"}})", "missing field `id`"},
        {R"({"kind":"row","row":{"id":"u1"}})", "missing field `type`"},
        {R"({"kind":"row","row":{"type":"user","id":"u","at":1}})", "unknown field `at`, expected `type` or `id`"},
        {R"({"kind":"row","row":{"type":"user","id":"u","id":"v"}})", "duplicate field `id`"},
        {R"({"kind":"row","row":["user"]})", "invalid length 1, expected struct ChatTimelineRowKey with 2 elements"},
    };
    for (const auto& [text, message] : cases) {
        auto anchor = read(text);
        ASSERT_FALSE(anchor.has_value()) << text;
        // A malformed argument is a JSON error, unlike the validation errors that resolve gives
        // for a well-formed one.
        EXPECT_EQ(anchor.error().kind(), error::ErrorKind::JsonError) << text;
        EXPECT_EQ(anchor.error().detail(), message) << text;
    }
}

TEST(LoadAnchorReading, NullIsNoAnchorWhereTheAnchorIsOptional) {
    // The outer result says whether reading worked and the inner optional whether there is an
    // anchor, so null is a success without a value.
    auto none = read_optional_load_anchor(Json(nullptr));
    ASSERT_TRUE(none.has_value());
    EXPECT_FALSE(none->has_value());

    auto present = read_optional_load_anchor(Json::parse(R"({"kind":"link","token":"t"})"));
    ASSERT_TRUE(present.has_value());
    EXPECT_EQ(*present, (ChatLoadAnchor{ChatLoadAnchor::Link{"t"}}));

    // The reader refers to the value: it must outlive the reader.
    const Json body = Json::parse(R"({"sessionId":"s","anchor":null})");
    auto request = platform::json::ObjectReader::open(body, "request");
    ASSERT_TRUE(request.has_value());
    // A null member inside a request gives the same answer as a bare null does above.
    auto anchor = request->optional_field("anchor", read_load_anchor);
    ASSERT_TRUE(anchor.has_value());
    EXPECT_FALSE(anchor->has_value());
}

TEST(RowKeyWriters, BothFormsHoldTypeThenId) {
    const ChatTimelineRowKey key{"agent-reply", "r\"1"};
    EXPECT_EQ(to_json_text(key), R"({"type":"agent-reply","id":"r\"1"})");
    // Ties the two writers together: a member added to one of them and not the other fails here.
    EXPECT_EQ(to_json_value(key), Json::parse(to_json_text(key)));
    // The reader must accept what the writer makes, so a key sent out can come back as a row
    // anchor.
    auto back = read_row_key(to_json_value(key));
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(*back, key);
}

void expect_validation(const Result<ChatTimelinePlace>& place, std::string_view message, std::string_view what) {
    ASSERT_FALSE(place.has_value()) << what;
    EXPECT_EQ(place.error().code(), "VALIDATION_ERROR") << what;
    // The text form puts a fixed prefix before the message, while shape_error returns the message
    // alone.
    EXPECT_EQ(place.error().to_string(), "Validation error: " + std::string(message)) << what;
}

TEST(LoadAnchorResolution, ShapeProblemsComeBeforeAnyDecoding) {
    // Blank includes the no-break space U+00A0. For a row key, one blank half is enough to refuse
    // it.
    const std::vector<std::pair<ChatLoadAnchor, std::string_view>> cases{
        {{ChatLoadAnchor::Link{""}}, kBlankToken},
        {{ChatLoadAnchor::Link{" \n\u00a0"}}, kBlankToken},
        {{ChatLoadAnchor::Newer{"\t"}}, kBlankToken},
        {{ChatLoadAnchor::Row{{" ", "u1"}}}, kBlankRow},
        {{ChatLoadAnchor::Row{{"user", ""}}}, kBlankRow},
        {{ChatLoadAnchor::Row{{"", ""}}}, kBlankRow},
    };
    for (const auto& [anchor, message] : cases) {
        // The same message must come from the check alone and from resolve, which shows that
        // resolve applies this check first.
        EXPECT_EQ(anchor.shape_error(), message);
        expect_validation(anchor.resolve(), message, message);
    }
    // A token that is not blank has a good shape even if it is garbage; the next line shows that
    // decoding then refuses it.
    EXPECT_EQ((ChatLoadAnchor{ChatLoadAnchor::Link{"not a token"}}.shape_error()), std::nullopt);
    expect_validation(ChatLoadAnchor{ChatLoadAnchor::Link{"not a token"}}.resolve(), kInvalidAnchor, "garbage");
}

TEST(LoadAnchorResolution, TokenKindsMustCarryTheirOwnCases) {
    const std::string newer = Anchor{Anchor::Newer{"b", "a"}}.encode();
    // The cases a link may carry. Newer is left out because it belongs to the other kind.
    const std::vector<Anchor> link_cases{{Anchor::SessionMessageSent{"c"}},
                                         {Anchor::SessionMessageReceived{"o"}},
                                         {Anchor::After{1}},
                                         {Anchor::Before{2}}};
    for (const auto& anchor : link_cases) {
        // The added blanks show that resolve accepts the same outer white space as decode.
        auto place = ChatLoadAnchor{ChatLoadAnchor::Link{" " + anchor.encode() + " "}}.resolve();
        ASSERT_TRUE(place.has_value());
        EXPECT_EQ(*place, (ChatTimelinePlace{anchor}));
        // The token itself is valid here, so the refusal comes from the mismatch between the kind
        // and the case it carries.
        expect_validation(ChatLoadAnchor{ChatLoadAnchor::Newer{anchor.encode()}}.resolve(), kInvalidAnchor,
                          "newer kind carrying another case");
    }
    expect_validation(ChatLoadAnchor{ChatLoadAnchor::Link{newer}}.resolve(), kInvalidAnchor, "link carrying newer");
    auto place = ChatLoadAnchor{ChatLoadAnchor::Newer{newer}}.resolve();
    ASSERT_TRUE(place.has_value());
    EXPECT_EQ(*place, (ChatTimelinePlace{Anchor{Anchor::Newer{"b", "a"}}}));
}

TEST(LoadAnchorResolution, RowKeysResolveAsGivenWhateverTheirType) {
    // The blanks around the id are kept and the type is not checked against known rows. Such a key
    // simply finds nothing later.
    auto place = ChatLoadAnchor{ChatLoadAnchor::Row{{"no-such-type", " id "}}}.resolve();
    ASSERT_TRUE(place.has_value());
    EXPECT_EQ(*place, (ChatTimelinePlace{ChatTimelineRowKey{"no-such-type", " id "}}));
}

// Fills in just the id and the timestamp, the fields that lookups on most rows compare; the rest
// keeps its defaults.
template <class Block>
ChatTimelineBlock row_of(std::string id, std::int64_t at) {
    Block row;
    row.id = std::move(id);
    row.timestamp = at;
    return {row};
}

ChatTimelineBlock activity(std::string id, std::int64_t at, std::optional<std::string> tool_call_id) {
    ChatTimelineBlock row = row_of<ChatTimelineActivityBlock>(std::move(id), at);
    // The get names the same block type that row_of was given, so it cannot throw.
    std::get<ChatTimelineActivityBlock>(row.value).activity.tool_call_id = std::move(tool_call_id);
    return row;
}

TEST(AnchorRowLookup, FindsTheDesignatedRow) {
    // Rows stand in order of time, as the lookups by time expect. The first two share an id but
    // differ in type, three share the time 20, and one activity has no call id, so that each
    // lookup has a wrong row to step over.
    const std::vector<ChatTimelineBlock> rows{
        row_of<ChatTimelineSystemBlock>("user-message::c1", 5),
        row_of<ChatTimelineUserBlock>("user-message::c1", 10),
        activity("no-call", 20, std::nullopt),
        activity("a-op", 20, "op"),
        row_of<ChatTimelineSystemBlock>("s20", 20),
        row_of<ChatTimelineAgentReplyBlock>("r30", 30),
    };
    using Key = ChatTimelineRowKey;
    // After picks the first row at or later than its time, so 11 and 20 both give no-call. Before
    // picks the last row at or earlier, so 20 and 29 both give s20. A sent message is found among
    // user rows by the id user-message:: plus the call, skipping the system row with the same id.
    // A received one is found by the activity's call id. Text and row keys must match exactly,
    // including case and blanks.
    const std::vector<std::pair<ChatAnchorRow, std::optional<Key>>> cases{
        {{Anchor::SessionMessageSent{"c1"}}, Key{"user", "user-message::c1"}},
        {{Anchor::SessionMessageSent{"c2"}}, std::nullopt},
        {{Anchor::SessionMessageSent{"C1"}}, std::nullopt},
        {{Anchor::SessionMessageReceived{"op"}}, Key{"activity", "a-op"}},
        {{Anchor::SessionMessageReceived{"op "}}, std::nullopt},
        {{Anchor::After{20}}, Key{"activity", "no-call"}},
        {{Anchor::After{11}}, Key{"activity", "no-call"}},
        {{Anchor::After{std::numeric_limits<std::int64_t>::min()}}, Key{"system", "user-message::c1"}},
        {{Anchor::After{31}}, std::nullopt},
        {{Anchor::Before{20}}, Key{"system", "s20"}},
        {{Anchor::Before{29}}, Key{"system", "s20"}},
        {{Anchor::Before{30}}, Key{"agent-reply", "r30"}},
        {{Anchor::Before{4}}, std::nullopt},
        {{Key{"activity", "a-op"}}, Key{"activity", "a-op"}},
        {{Key{"system", "user-message::c1"}}, Key{"system", "user-message::c1"}},
        {{Key{"Activity", "a-op"}}, std::nullopt},
        {{Key{"no-such-type", "a-op"}}, std::nullopt},
    };
    for (std::size_t i = 0; i < cases.size(); ++i) {
        // The index in the message identifies the failing entry.
        EXPECT_EQ(cases[i].first.find(rows), cases[i].second) << "case " << i;
        // Without loaded rows every kind of anchor must come back empty and not read past the end.
        EXPECT_EQ(cases[i].first.find({}), std::nullopt) << "case " << i;
    }
}

} // namespace
} // namespace tovalo::chat::presentation::messages::anchor
