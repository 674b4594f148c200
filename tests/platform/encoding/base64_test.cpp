/*
 * Runs the base64 encoder and decoder against fixed tables and generated bytes, in both alphabets
 * and with and without padding. Valid text must survive the trip both ways, while text that
 * differs from the canonical form must be refused with an exact message. Alphabet and padding are
 * chosen per call, and the decoder is given the same pair as the encoder.
 */
#include "platform/encoding/base64.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace tovalo::platform::encoding {
namespace {

std::string as_text(const std::vector<std::uint8_t>& bytes) { return {bytes.begin(), bytes.end()}; }

// RFC 4648, section 10.
TEST(Base64, EncodesAndDecodesTheRfcVectors) {
    const std::pair<std::string_view, std::string_view> cases[] = {
        {"", ""},         {"f", "Zg=="},         {"fo", "Zm8="},         {"foo", "Zm9v"},
        {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"},
    };
    for (const auto& [plain, encoded] : cases) {
        // Calling without an alphabet or padding also pins the default: "f" must come out as
        // "Zg==", with its padding.
        EXPECT_EQ(base64_encode(plain), encoded) << plain;
        auto decoded = base64_decode(encoded);
        // The assertion leaves the test on failure, so the result is not dereferenced below when
        // it holds an error.
        ASSERT_TRUE(decoded) << encoded << ": " << decoded.error().detail();
        EXPECT_EQ(as_text(*decoded), plain);
    }
}

TEST(Base64, AlphabetsAndPaddingForms) {
    // Chosen to hit the two symbols on which the alphabets differ: FB FF BF splits into the
    // six-bit values 62, 63, 62, 63, giving "+/+/" or "-_-_". The lone FE leaves 63 and 32, "/g"
    // or "_g", and calls for two "=" when padded.
    const std::vector<std::uint8_t> bytes = {0xFB, 0xFF, 0xBF, 0xFE};
    struct Case {
        Base64Alphabet alphabet;
        Base64Padding padding;
        std::string_view encoded;
    };
    const Case cases[] = {
        {Base64Alphabet::Standard, Base64Padding::Padded, "+/+//g=="},
        {Base64Alphabet::Standard, Base64Padding::Unpadded, "+/+//g"},
        {Base64Alphabet::UrlSafe, Base64Padding::Padded, "-_-__g=="},
        {Base64Alphabet::UrlSafe, Base64Padding::Unpadded, "-_-__g"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(base64_encode(bytes, c.alphabet, c.padding), c.encoded);
        auto decoded = base64_decode(c.encoded, c.alphabet, c.padding);
        ASSERT_TRUE(decoded) << c.encoded << ": " << decoded.error().detail();
        EXPECT_EQ(*decoded, bytes);
    }
}

TEST(Base64, EveryByteValueAndLengthRoundTrips) {
    std::vector<std::uint8_t> bytes;
    for (int i = 0; i < 256; ++i) bytes.push_back(static_cast<std::uint8_t>(255 - i));
    // Lengths 0 to 8 are taken one by one, so the last group is met empty, full and with one or
    // two bytes; then the step grows (10, 12, 14, 16, 19) to keep the number of rounds low.
    for (std::size_t length = 0; length <= bytes.size(); length += 1 + length / 8) {
        const std::span<const std::uint8_t> prefix(bytes.data(), length);
        for (auto alphabet : {Base64Alphabet::Standard, Base64Alphabet::UrlSafe}) {
            for (auto padding : {Base64Padding::Padded, Base64Padding::Unpadded}) {
                const std::string encoded = base64_encode(prefix, alphabet, padding);
                auto decoded = base64_decode(encoded, alphabet, padding);
                ASSERT_TRUE(decoded) << encoded;
                EXPECT_EQ(*decoded, std::vector<std::uint8_t>(prefix.begin(), prefix.end()));
            }
        }
    }
}

TEST(Base64, StrictDecodingRefusesAnythingButTheCanonicalForm) {
    struct Case {
        std::string_view text;
        Base64Alphabet alphabet;
        Base64Padding padding;
        std::string_view description;
    };
    using enum Base64Alphabet;
    using enum Base64Padding;
    // The messages also fix which fault wins: "Zg===" is reported for its length of 5, not for its
    // padding. A last symbol must leave its unused bits zero: 'h' is 33 (100001), where one byte
    // needs the low four bits clear, as in 'g' (100000). '9' is 61 (111101), where two bytes need
    // the low two clear, as in '8' (111100).
    const Case cases[] = {
        {"Zm9vYg", Standard, Padded, "invalid base64 length 6"},           // padding missing
        {"Zm9vY", Standard, Unpadded, "invalid base64 length 5"},          // a lone symbol holds no byte
        {"Zm9vYg=", Standard, Padded, "invalid base64 length 7"},
        {"Zm9vYg==", Standard, Unpadded, "invalid base64 padding at offset 6"},
        {"Zg===", Standard, Padded, "invalid base64 length 5"},
        {"Z===", Standard, Padded, "invalid base64 padding at offset 1"},  // three "=" in one group
        {"====", Standard, Padded, "invalid base64 padding at offset 0"},
        {"Zg==Zm8=", Standard, Padded, "invalid base64 padding at offset 2"},  // padding in the middle
        {"Zm 9vA", Standard, Unpadded, "invalid base64 character 0x20 at offset 2"},
        {"Zm9v\nA", Standard, Unpadded, "invalid base64 character 0x0A at offset 4"},
        {"Zm9v!A==", Standard, Padded, "invalid base64 character '!' at offset 4"},
        {"-_8=", Standard, Padded, "invalid base64 character '-' at offset 0"},
        {"+/8=", UrlSafe, Padded, "invalid base64 character '+' at offset 0"},
        {"Zh==", Standard, Padded, "invalid last base64 character 'h' at offset 1"},  // stray low bits
        {"Zm9=", Standard, Padded, "invalid last base64 character '9' at offset 2"},
        {"Zm9", Standard, Unpadded, "invalid last base64 character '9' at offset 2"},
    };
    for (const auto& c : cases) {
        auto decoded = base64_decode(c.text, c.alphabet, c.padding);
        ASSERT_FALSE(decoded) << c.text;
        EXPECT_EQ(decoded.error().kind(), ErrorKind::ValidationError);
        EXPECT_EQ(decoded.error().detail(), c.description) << c.text;
    }
}

} // namespace
} // namespace tovalo::platform::encoding
