// Tool output envelopes of both agents turned into display text.
#include "chat/timeline/tool_output/tool_output.hpp"

#include "platform/json/json.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace tovalo::chat::timeline::tool_output {
namespace {

using platform::json::Json;

// Since text is a plain C string, it ends at its first zero byte, so a row cannot carry an
// embedded NUL.
struct Case {
    const char* text;
    std::string shown;
};

// Rows are checked with EXPECT_EQ, so a failing row is recorded and the rest still run. The input
// is streamed into the message because all rows of a test fail at this same source line.
void expect_decoded(std::initializer_list<Case> cases) {
    for (const auto& c : cases) EXPECT_EQ(decode_tool_output_container(c.text), c.shown) << c.text;
}

// Parsing as JSON is not enough to count as an envelope. " 42 " is valid JSON, yet it keeps its
// spaces, and an object with a foreign key is not even reformatted. Adding "_meta" to the
// "output"/"other" object changes the answer to "x", as the output member test shows. The \xFF row
// is not valid UTF-8 and must still pass through untouched.
TEST(ToolOutputDecoding, TextThatIsNoEnvelopeComesBackByteForByte) {
    expect_decoded({
        {"  plain output \n", "  plain output \n"},
        {"", ""},
        {" 42 ", " 42 "},
        {"true", "true"},
        {R"( "a string" )", R"( "a string" )"},
        {R"({"output": "x", "other": 1})", R"({"output": "x", "other": 1})"},  // an unknown key, no marker
        {R"({"a": 1})", R"({"a": 1})"},
        {"[1, 2]", "[1, 2]"},
        {"[]", "[]"},
        {"not json {\"stdout\": 1}", "not json {\"stdout\": 1}"},
        {"bad \xFF bytes", "bad \xFF bytes"},
    });
}

// Non-empty pieces are joined by a blank line in the order code, stdout, stderr; code 0 and empty
// or null streams add nothing. A code may be an integer or a trimmed string with one sign.
// Unusable codes are ignored and the streams still shown: 1.0 is a float, and 18446744073709551615
// is above the signed 64-bit range, whose lowest value is still accepted. A stream that is not a
// string is shown as JSON indented by two spaces.
TEST(ToolOutputDecoding, ProcessStreamsAndExitCodes) {
    expect_decoded({
        {R"({"stdout": "a", "stderr": "b", "exit_code": "1"})", "Process exited with code 1\n\na\n\nb"},
        {R"({"stdout": "a", "stderr": "b", "exit_code": 0})", "a\n\nb"},
        {R"({"exit_code": 2})", "Process exited with code 2"},
        {R"({"stdout": "", "stderr": "", "exit_code": 0})", ""},
        {R"({"stderr": "only err"})", "only err"},
        {R"({"stdout": {"k": [1]}, "stderr": null})", "{\n  \"k\": [\n    1\n  ]\n}"},
        {R"({"exit_code": " 7 "})", "Process exited with code 7"},
        {R"({"exit_code": "+7"})", "Process exited with code 7"},
        {R"({"exit_code": "-1"})", "Process exited with code -1"},
        {R"({"exit_code": 1.0, "stdout": "x"})", "x"},
        {R"({"exit_code": "1.5", "stdout": "x"})", "x"},
        {R"({"exit_code": "", "stdout": "x"})", "x"},
        {R"({"exit_code": "+-3", "stdout": "x"})", "x"},
        {R"({"exit_code": "99999999999999999999", "stdout": "x"})", "x"},
        {R"({"exit_code": 18446744073709551615, "stdout": "x"})", "x"},
        {R"({"exit_code": -9223372036854775808})", "Process exited with code -9223372036854775808"},
    });
}

// The envelope's own code wins over the one in metadata, and there exitCode wins over exit_code: 5
// beats 4, and 4 beats 1. For the text, a null or empty "output" passes the turn to
// "formatted_output" and then to "aggregated_output". An object under "output" is decoded again,
// so the nested envelope ends as "inner".
TEST(ToolOutputDecoding, OutputMembersWithTheirEnvelopeExitCode) {
    expect_decoded({
        {R"({"output": "done", "metadata": {"exit_code": 1}})", "Process exited with code 1\n\ndone"},
        {R"({"output": "done", "metadata": {"exit_code": 1, "exitCode": 4}})", "Process exited with code 4\n\ndone"},
        {R"({"output": "done", "exit_code": 5, "metadata": {"exitCode": 4}})", "Process exited with code 5\n\ndone"},
        {R"({"output": "", "exit_code": 3})", "Process exited with code 3"},
        {R"({"output": null, "formatted_output": "f", "aggregated_output": "a"})", "f"},
        {R"({"output": "", "aggregated_output": "agg"})", "agg"},
        {R"({"output": "x", "_meta": {}, "other": 1})", "x"},  // a marker makes any object an envelope
        {R"({"output": {"output": "inner", "_meta": 1}})", "inner"},
        {R"({"output": [1, 2], "_meta": 1})", "[\n  1,\n  2\n]"},
    });
}

// Text parts are joined with no separator, so "a" and "b" give "ab". A single part of another
// type, or a joined text that is empty, turns the whole array into indented JSON with sorted keys,
// so no part vanishes silently. Type names match by exact case: "Text" is unknown and the input
// comes back as it was. A "content" key that is present but null still hides "contentItems".
TEST(ToolOutputDecoding, ContentParts) {
    expect_decoded({
        {R"([{"type": "text", "text": "a"}, {"type": "output_text", "text": "b"}])", "ab"},
        {R"([{"type": "inputText", "output_text": "x"}, {"type": "outputText", "content": "y"}])", "xy"},
        {R"([{"type": "text", "text": "a"}, {"type": "image", "url": "u"}])",
         "[\n  {\n    \"text\": \"a\",\n    \"type\": \"text\"\n  },\n  {\n    \"type\": \"image\",\n    \"url\": \"u\"\n  }\n]"},
        {R"([{"type": "text", "text": ""}])", "[\n  {\n    \"text\": \"\",\n    \"type\": \"text\"\n  }\n]"},
        {R"([{"type": "Text", "text": "a"}, {"kind": "x"}])", R"([{"type": "Text", "text": "a"}, {"kind": "x"}])"},
        {R"({"content": [{"type": "text", "text": "c"}], "isError": false})", "c"},
        {R"({"content": [{"type": "text", "text": "c"}], "extra": 1})", "c"},  // typed parts make an envelope
        {R"({"content": null, "contentItems": [{"type": "text", "text": "hidden"}], "_meta": 1})", ""},
        {R"({"contentItems": [{"type": "text", "text": "shown"}]})", "shown"},
        {R"({"content": "text content", "exit_code": 2})", "Process exited with code 2\n\ntext content"},
        {R"({"structuredContent": {"a": 1}})", "{\n  \"a\": 1\n}"},
    });
}

// An exit code alone is no such evidence: with a blank chunk_id beside it, the string stays as it
// is. A wall time or a session_id of 7 is enough, while -7 is not. An array of text parts needs no
// evidence at all.
TEST(ToolOutputDecoding, EnvelopesInsideStrings) {
    // A serialised object is decoded only when it carries exec evidence.
    expect_decoded({
        {R"({"output": "{\"output\": \"inner\"}"})", R"({"output": "inner"})"},
        {R"({"output": "{\"output\": \"inner\", \"exit_code\": 0, \"wall_time_seconds\": 0.5}"})", "inner"},
        {R"({"output": "{\"stdout\": \"s\", \"session_id\": 7}"})", "s"},
        {R"({"output": "{\"stdout\": \"s\", \"session_id\": -7}"})", R"({"stdout": "s", "session_id": -7})"},
        {R"({"output": "{\"stdout\": \"s\", \"chunk_id\": \" \", \"exit_code\": 1}"})",
         R"({"stdout": "s", "chunk_id": " ", "exit_code": 1})"},
        {R"({"output": "[{\"type\": \"text\", \"text\": \"t\"}]"})", "t"},
        {R"({"output": " 12 "})", " 12 "},  // a parsed number is no envelope: the string as it was
    });
}

// The note has to speak of truncated or omitted output, in any letter case; "Output follows" does
// not qualify. The rest must be one complete JSON object with a marker key such as stdout, so a
// trailing " tail" leaves everything as it was. On success the line breaks between note and
// envelope shrink to one, and an envelope without text leaves the note alone.
TEST(ToolOutputDecoding, NoteFollowedByAnEnvelope) {
    expect_decoded({
        {"Output truncated\n\n{\"stdout\": \"x\"}", "Output truncated\nx"},
        {"Some lines OMITTED:\r\n\r\n  {\"stdout\": \"x\", \"exit_code\": 0}", "Some lines OMITTED:\nx"},
        {"Output truncated\n{\"stdout\": \"x\"}", "Output truncated\nx"},  // the first line break will do
        {"Output truncated\n\n{\"stdout\": \"\"}", "Output truncated"},
        {"Output follows\n\n{\"stdout\": \"x\"}", "Output follows\n\n{\"stdout\": \"x\"}"},
        {"Output truncated\n\n{\"output\": \"x\"}", "Output truncated\n\n{\"output\": \"x\"}"},  // no marker key
        {"truncated\n\n{\"stdout\": \"x\"} tail", "truncated\n\n{\"stdout\": \"x\"} tail"},
        // The last "{" after a blank line starts the envelope.
        {"truncated {a}\n\n{\"stdout\": \"first\"}\n\n{\"stderr\": \"last\"}",
         "truncated {a}\n\n{\"stdout\": \"first\"}\nlast"},
    });
    // Inside an "output" string the note form is read too.
    EXPECT_EQ(decode_tool_output_container(R"({"output": "truncated\n\n{\"stderr\": \"e\"}"})"), "truncated\ne");
}

TEST(ToolOutputDecoding, DeepNestingIsShownAsPrettyJsonAtTheLimit) {
    // Built from the inside out: wrapped(2) is
    // {"_meta":1,"output":{"_meta":1,"output":{"stdout":"bottom"}}}. It is dumped to text because
    // the decoder takes text, not a parsed value.
    const auto wrapped = [](int levels) {
        Json value = Json::object({{"stdout", "bottom"}});
        for (int level = 0; level < levels; ++level) value = Json::object({{"output", value}, {"_meta", 1}});
        return platform::json::dump(value);
    };
    // The member value met below the fifth level is rendered, not decoded.
    EXPECT_EQ(decode_tool_output_container(wrapped(6)), "{\n  \"stdout\": \"bottom\"\n}");
    // Six objects are opened here as well, so of seven wrappers the last one stays visible around
    // the stdout object.
    EXPECT_EQ(decode_tool_output_container(wrapped(7)),
              "{\n  \"_meta\": 1,\n  \"output\": {\n    \"stdout\": \"bottom\"\n  }\n}");
    // Five wrappers and the stdout object make six opened objects, which just fits, so the plain
    // text is reached.
    EXPECT_EQ(decode_tool_output_container(wrapped(5)), "bottom");
}

// A parser that recurses once per bracket could run out of stack at this depth. The brackets reach
// the decoder by three routes: as the whole text, behind a note and inside an "output" string. In
// the third the outer envelope is valid and is still unwrapped; only its content is left
// undecoded.
TEST(ToolOutputDecoding, HostileNestingComesBackAsText) {
    const std::string brackets(100000, '[');
    EXPECT_EQ(decode_tool_output_container(brackets), brackets);
    const std::string note = "truncated\n\n{\"stdout\": " + std::string(100000, '[');
    EXPECT_EQ(decode_tool_output_container(note), note);
    const std::string nested_string = "{\"output\": \"" + std::string(100000, '[') + "\"}";
    EXPECT_EQ(decode_tool_output_container(nested_string), std::string(100000, '['));
}

TEST(ToolOutputExitCode, ValuesThatHoldACode) {
    // An empty code means that the value holds none, which differs from holding 0.
    struct CodeCase {
        Json value;
        std::optional<std::int64_t> code;
    };
    // The type counts as well as the value: 1.0 and true are refused although both could be
    // converted to 1. Strings are trimmed of spaces and tabs and read as decimal, so "0x1" and a
    // lone sign hold no code.
    const CodeCase cases[] = {
        {Json(3), 3},        {Json(-3), -3},   {Json(1.0), std::nullopt}, {Json(" 9\t"), 9},
        {Json("0x1"), std::nullopt}, {Json("-"), std::nullopt}, {Json(true), std::nullopt}, {Json(nullptr), std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(exit_code::exit_code_from_value(c.value), c.code) << c.value.dump();
    // A null pointer stands for an envelope without a code. It leaves the text as it is, just like
    // a code of 0 below.
    EXPECT_EQ(exit_code::with_exit_code("t", nullptr), "t");
    const Json zero(0);
    EXPECT_EQ(exit_code::with_exit_code("t", &zero), "t");
}

TEST(ToolOutputTransportEvidence, RecognisedEnvelopes) {
    // The parsed value is a temporary that dies with the return statement, so only the result of
    // the null test leaves the lambda, never the pointer.
    const auto recognised = [](const char* text) {
        return transport_evidence::recognized_tool_output_object(Json::parse(text)) != nullptr;
    };
    EXPECT_TRUE(recognised(R"({"output": "x", "exit_code": 1})"));
    EXPECT_TRUE(recognised(R"({"isError": true})"));
    EXPECT_FALSE(recognised(R"({})"));
    // "output" is a known key, but "name" is foreign and there is no marker to make up for it.
    EXPECT_FALSE(recognised(R"({"output": "x", "name": "y"})"));
    // Foreign keys beside "content" are tolerated only if its parts are typed. An empty array has
    // no part to show that, and in the next check the type is a number instead of a string.
    EXPECT_FALSE(recognised(R"({"content": [], "name": "y"})"));
    EXPECT_FALSE(recognised(R"({"content": [{"type": 1}], "name": "y"})"));
    EXPECT_FALSE(recognised(R"([])"));
    EXPECT_TRUE(content_payload::is_text_content_part_type("input_text"));
    EXPECT_FALSE(content_payload::is_text_content_part_type("TEXT"));
}

} // namespace
} // namespace tovalo::chat::timeline::tool_output
