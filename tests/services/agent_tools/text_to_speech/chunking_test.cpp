// Cutting speech text into parts: paragraphs, sentence ends, the character
// limit counted in scalar values.
#include "services/agent_tools/text_to_speech/chunking.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tovalo::services::agent_tools::text_to_speech::chunking {
namespace {

// Zero times gives an empty string, so sentence(1) is just the full stop.
std::string repeat(std::string_view piece, std::size_t times) {
    std::string out;
    for (std::size_t i = 0; i < times; ++i) out += piece;
    return out;
}

// A sentence of exactly `chars` characters ending in a full stop.
std::string sentence(std::size_t chars) { return repeat("a", chars - 1) + "."; }

// Returns only the texts, but checks on the way that the chunk indexes run 0, 1, 2 without a gap.
std::vector<std::string> texts(std::string_view input) {
    std::vector<std::string> out;
    std::size_t expected_index = 0;
    for (const auto& chunk : split_text_for_speech(input)) {
        // EXPECT is needed here: ASSERT returns without a value and would not compile in a
        // function that returns a vector.
        EXPECT_EQ(chunk.index, expected_index++);
        out.push_back(chunk.text);
    }
    return out;
}

struct Case {
    std::string name;
    std::string input;
    std::vector<std::string> parts;
};

TEST(SpeechChunking, SplitsAtParagraphsAndSentencesWithinTheLimit) {
    // The lengths are chosen around the limit of 1800, where the joining space counts too: 1000 +
    // 1 + 799 = 1800 still fits one part, while 1000 + 1 + 800 = 1801 makes two.
    const std::string s1000 = sentence(1000);
    const std::string s800 = sentence(800);
    const std::string s799 = sentence(799);
    const std::string long_paragraph = repeat("word ", 999) + "words";  // 5000 characters, no sentence end
    const std::string accents = repeat("\xc3\xa9", 1800);              // 1800 characters, 3600 bytes
    // Only adjacent line feeds part paragraphs. In "\r\n\r\n" a carriage return stands between
    // them, so the run is ordinary white space and shrinks to one space. Three line feeds leave no
    // empty part between "A" and "B". A sentence of 1900 characters exceeds the limit but is not
    // cut; its short neighbours cannot join it and become parts of their own.
    const std::vector<Case> cases = {
        {"empty", "", {}},
        {"only white space", " \t\n \n\n\u00a0", {}},
        {"one sentence", "Hello world", {"Hello world"}},
        {"two sentences", "First. Second.", {"First. Second."}},
        {"paragraphs never share a part", "One.\n\nTwo.", {"One.", "Two."}},
        {"CRLF paragraphs are one paragraph", "One.\r\n\r\nTwo.", {"One. Two."}},
        {"three line feeds", "A\n\n\nB", {"A", "B"}},
        {"a single line feed becomes one space", "Hello.\nWorld.", {"Hello. World."}},
        {"1801 characters make two parts", s1000 + " " + s800, {s1000, s800}},
        {"1800 characters make one part", s1000 + " " + s799, {s1000 + " " + s799}},
        {"no sentence end stays whole", long_paragraph, {long_paragraph}},
        {"characters, not bytes", accents, {accents}},
        {"a full stop before a letter ends nothing", "Version 3.14 is out.Next", {"Version 3.14 is out.Next"}},
        {"a long sentence stands alone", "Short. " + sentence(1900) + " Tail.", {"Short.", sentence(1900), "Tail."}},
    };
    for (const auto& c : cases) EXPECT_EQ(texts(c.input), c.parts) << c.name;
    // Several sentence ends, some of repeated marks, still make one part, as the sentences are
    // packed together while they fit.
    EXPECT_EQ(split_text_for_speech("Wait... what?! Yes.").size(), 1u);
}

TEST(SpeechChunking, PushCurrentKeepsOnlyATrimmedNonBlankBuffer) {
    std::vector<std::string> parts;
    std::string buffer = "  spoken \n";
    push_current(parts, buffer);
    buffer = " \t ";
    // A blank buffer adds no part but is still emptied. The buffer was refilled after the first
    // call, so the last check speaks of this call.
    push_current(parts, buffer);
    EXPECT_EQ(parts, std::vector<std::string>{"spoken"});
    EXPECT_TRUE(buffer.empty());
}

} // namespace
} // namespace tovalo::services::agent_tools::text_to_speech::chunking
