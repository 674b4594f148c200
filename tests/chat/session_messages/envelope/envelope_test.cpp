// The envelope in which a message from another session reaches the
// recipient's agent, and its reader.
#include "chat/outbox/entry_fixtures.hpp"
#include "chat/session_messages/envelope/envelope.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tovalo::chat::session_messages::envelope {
namespace {

// The wording the writer must produce to the letter. The reader is less strict: one of its cases
// accepts a different instruction after the opening sentence.
const std::string kFirstLine =
    "Message from another Tovalo session. Answer this message in one of three ways: do it, ask one question, or "
    "object with the reason.";

// Replaces the sender alone. The other sample values stay, and the exact text below shows that
// none of them enters the envelope.
SessionMessageOrigin origin_from(std::string session_id, std::string title, runtime::ChatAgent agent) {
    auto origin = outbox::testing::sample_origin();
    origin.sender = {std::move(session_id), std::move(title), agent};
    return origin;
}

// The body loses its outer blanks but keeps its inner line break, and the agent is written in
// lower case, the one spelling the reader accepts.
TEST(SessionMessageEnvelope, ExactText) {
    const auto text = envelope(origin_from("s-1", "Plans", runtime::ChatAgent::Codex), "  \n Do the thing.\nThen stop.\t ");
    EXPECT_EQ(text, kFirstLine +
                        "\n<session_message from_session_id=\"s-1\" from_title=\"Plans\" from_agent=\"codex\">\n"
                        "Do the thing.\nThen stop.\n</session_message>");
}

TEST(SessionMessageEnvelope, EscapesAttributeValues) {
    EXPECT_EQ(escape("a&b\"c<d>e"), "a&amp;b&quot;c&lt;d&gt;e");
    // Each control character becomes one blank and runs are not merged, so "\r\x7f" gives two. The
    // literal is split because a hex escape swallows all hex digits after it, and the e of "end"
    // is one.
    EXPECT_EQ(escape("tab\there\nline\r\x7f" "end"), "tab here line  end");
    // U+0085 and U+009F are C1 controls; U+00A0 is not.
    EXPECT_EQ(escape("x\xC2\x85y\xC2\x9Fz\xC2\xA0"), "x y z\xC2\xA0");
    // An entity already in the text is escaped again. Undoing one level on reading then returns
    // "&amp;" as it was typed.
    EXPECT_EQ(escape("&amp;"), "&amp;amp;");
}

// Titles survive the round trip except for control characters, which were turned into blanks on
// writing and cannot be recovered. The padded id " s&1 " also comes back whole, blanks and
// ampersand included.
TEST(SessionMessageEnvelope, TitlesReadBack) {
    struct Case {
        std::string title;
        std::string read;
    };
    const std::vector<Case> cases = {
        {R"(Say "hi" & <go> &amp; &lt;)", R"(Say "hi" & <go> &amp; &lt;)"},
        {"tab\there\nand line", "tab here and line"},
        {"", ""},
        {"  spaced  ", "  spaced  "},
    };
    for (const auto& c : cases) {
        const auto text = envelope(origin_from(" s&1 ", c.title, runtime::ChatAgent::Claude), "Body");
        const auto read = incoming_session_message(std::nullopt, text);
        ASSERT_TRUE(read.has_value()) << c.title;
        EXPECT_EQ(read->sender, (ChatSessionPeer{" s&1 ", c.read, runtime::ChatAgent::Claude})) << c.title;
        EXPECT_EQ(read->message, "Body");
    }
}

// The body ends at the last closing tag, not the first, so a message may quote the tag itself.
TEST(SessionMessageEnvelope, AnInnerClosingTagStaysInTheBody) {
    const std::string body = "First\n</session_message>\nstill the body";
    const auto read = incoming_session_message("session-message-1", envelope(origin_from("s", "t", runtime::ChatAgent::Codex), body));
    ASSERT_TRUE(read.has_value());
    EXPECT_EQ(read->message, body);
}

// The header is matched strictly: fixed attribute order, one blank before each name, lower-case
// agents, and an id and body that are not blank. An empty title is allowed, as are blanks around
// the whole envelope.
TEST(SessionMessageEnvelope, ReaderCases) {
    const std::string head = kFirstLine + "\n<session_message";
    // Builds a complete envelope around the given attributes and body. Cases with a broken frame
    // assemble their text from head instead.
    const auto text = [&](std::string attributes, std::string body) {
        return head + attributes + ">\n" + body + "\n</session_message>";
    };
    // The leading blank belongs to the first attribute, since head stops right after the tag name.
    const std::string ok = R"( from_session_id="s-1" from_title="T" from_agent="codex")";
    struct Case {
        const char* name;
        // No operation id is accepted. A given one must start with "session-message-" and go on
        // after it: "session-message-abc" reads, while "session-message" and "op-1" do not.
        std::optional<std::string> operation_id;
        std::string text;
        bool reads;
    };
    // In the overlap case, one newline stands between the header and the closing tag. It would
    // have to end the header line and also open the closing marker, so the text is refused.
    const std::vector<Case> cases = {
        {"plain", std::nullopt, text(ok, "Hi"), true},
        {"session-message operation", "session-message-abc", text(ok, "Hi"), true},
        {"other operation", "op-1", text(ok, "Hi"), false},
        {"prefix alone is too short", "session-message", text(ok, "Hi"), false},
        {"surrounding blanks", std::nullopt, "\n  " + text(ok, "Hi") + " \n", true},
        {"another instruction line", std::nullopt,
         "Message from another Tovalo session. whatever\n<session_message" + ok + ">\nHi\n</session_message>", true},
        {"no line after the header", std::nullopt, "Message from another Tovalo session. <session_message" + ok, false},
        {"agent Codex", std::nullopt, text(R"( from_session_id="s-1" from_title="T" from_agent="Codex")", "Hi"), false},
        {"agent gemini", std::nullopt, text(R"( from_session_id="s-1" from_title="T" from_agent="gemini")", "Hi"), false},
        {"other order", std::nullopt, text(R"( from_title="T" from_session_id="s-1" from_agent="codex")", "Hi"), false},
        {"two blanks", std::nullopt, text(R"(  from_session_id="s-1" from_title="T" from_agent="codex")", "Hi"), false},
        {"blank body", std::nullopt, text(ok, " \n\t "), false},
        {"empty body", std::nullopt, head + ok + ">\n\n</session_message>", false},
        {"markers overlap", std::nullopt, head + ok + ">\n</session_message>", false},
        {"blank id", std::nullopt, text(R"( from_session_id="  " from_title="T" from_agent="codex")", "Hi"), false},
        {"empty title", std::nullopt, text(R"( from_session_id="s" from_title="" from_agent="claude")", "Hi"), true},
        {"no closing quote", std::nullopt, head + R"( from_session_id="s-1)", false},
        {"no closing tag", std::nullopt, head + ok + ">\nHi\n", false},
        {"not the header", std::nullopt, "Message from a Tovalo session.\n<session_message" + ok + ">\nHi\n</session_message>", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(incoming_session_message(c.operation_id, c.text).has_value(), c.reads) << c.name;
    }
}

// Reading neither trims nor unescapes the body. The writer escapes attribute values but not the
// body, so undoing entities here would change a message that really contains "&amp;".
TEST(SessionMessageEnvelope, BodyIsReadAsItLies) {
    const auto read = incoming_session_message(
        std::nullopt, kFirstLine + "\n<session_message from_session_id=\"s\" from_title=\"t\" from_agent=\"codex\">\n"
                                   "  keep &amp; blanks \n</session_message>");
    ASSERT_TRUE(read.has_value());
    EXPECT_EQ(read->message, "  keep &amp; blanks ");
}

// The reader gives the unescaped value and the text after its closing quote, so attributes can be
// read one after another, each from the rest the previous one left.
TEST(SessionMessageEnvelope, AttributeReader) {
    const auto value = attribute(R"( from_title="a &quot;b&quot;" rest)", " from_title=\"");
    ASSERT_TRUE(value.has_value());
    EXPECT_EQ(value->first, "a \"b\"");
    // The blank stays in the rest because the next attribute's prefix begins with it.
    EXPECT_EQ(value->second, " rest");
    EXPECT_FALSE(attribute(R"( from_title="open)", " from_title=\"").has_value());
    // The prefix must match from the very first character. Here the blank before the name is
    // absent, so nothing is read.
    EXPECT_FALSE(attribute(R"(from_title="x")", " from_title=\"").has_value());
}

} // namespace
} // namespace tovalo::chat::session_messages::envelope
