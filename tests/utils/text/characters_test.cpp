// Upper case of single characters and of a text's first character.
#include "utils/text/characters.hpp"

#include <gtest/gtest.h>

#include <string>

namespace tovalo::utils::text {
namespace {

TEST(UnicodeUpper, FullMappingOfOneCharacter) {
    struct Case {
        char32_t c;
        const char* upper;
    };
    // One character can become several, as ß gives SS and ﬃ gives FFI, which is why the result is
    // a string. The digraph ǆ goes to its full capital, not to the title-case form.
    for (const auto& c : {Case{U'a', "A"}, Case{U'ß', "SS"}, Case{U'ŉ', "ʼN"}, Case{U'ǆ', "Ǆ"}, Case{U'ﬃ', "FFI"},
                          Case{U'i', "I"}, Case{U'1', "1"}, Case{U'Ä', "Ä"}, Case{U'𐐨', "𐐀"}}) {
        EXPECT_EQ(to_upper_full(c.c), c.upper) << static_cast<unsigned>(c.c);
    }
}

TEST(UnicodeUpper, UppercaseProperty) {
    EXPECT_TRUE(is_uppercase(U'A'));
    EXPECT_TRUE(is_uppercase(U'Ä'));
    EXPECT_TRUE(is_uppercase(U'Ⓐ'));  // Other_Uppercase
    EXPECT_FALSE(is_uppercase(U'a'));
    EXPECT_FALSE(is_uppercase(U'ǅ'));  // title case
    EXPECT_FALSE(is_uppercase(U'1'));
}

TEST(UnicodeUpper, FirstCharacterOnly) {
    EXPECT_EQ(upper_case_first("straße ist"), "Straße ist");
    EXPECT_EQ(upper_case_first("ßig"), "SSig");
    EXPECT_EQ(upper_case_first(""), "");
    // An invalid first byte is kept, and the "a" behind it is not capitalised in its place.
    EXPECT_EQ(upper_case_first("\xff" "abc"), "\xff" "abc");
    EXPECT_EQ(upper_case_first("éa"), "Éa");
}

TEST(UnicodeChars, CountAndPrefix) {
    // The text takes 1 + 2 + 3 + 4 = 10 bytes but counts as four characters, and its first three
    // end after byte 6.
    EXPECT_EQ(char_count("aé€😀"), 4u);
    // An invalid byte counts as one character.
    EXPECT_EQ(char_count("a\xffz"), 3u);
    EXPECT_EQ(first_chars("aé€😀", 3), "aé€");
    EXPECT_EQ(first_chars("ab", 5), "ab");
}

} // namespace
} // namespace tovalo::utils::text
