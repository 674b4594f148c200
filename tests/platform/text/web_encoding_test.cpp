/*
 * Checks label lookup and decoding against two tables, then pins a few results by hand. Both
 * tables come from encoding_cases.inc, included twice with a different macro defined each time to
 * pick the rows. An empty expected column stands for a refusal, so the loops branch on it before
 * they compare.
 */
#include "platform/text/web_encoding.hpp"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace tovalo::platform::text {
namespace {

struct LabelCase {
    std::string_view label;
    std::string_view encoding;
};
constexpr LabelCase kLabelCases[] = {
#define TOVALO_LABEL_CASES
#include "encoding_cases.inc"
#undef TOVALO_LABEL_CASES
};

struct DecodeCase {
    std::string_view encoding;
    std::string_view input_hex;
    std::string_view output_hex;
};
constexpr DecodeCase kDecodeCases[] = {
#define TOVALO_DECODE_CASES
#include "encoding_cases.inc"
#undef TOVALO_DECODE_CASES
};

std::string from_hex(std::string_view hex) {
    std::string out;
    // Two digits make one byte, so "E282" gives E2 82. A lone last digit is dropped, and std::stoi
    // throws on a pair that does not begin with a number.
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2) out += static_cast<char>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16));
    return out;
}

// Node's decoder lacks these two encodings of the standard; ours has them.
bool missing_in_node(std::string_view encoding) { return encoding == "iso-8859-16" || encoding == "x-user-defined"; }

TEST(WebEncoding, ResolvesLabelsLikeTheBrowser) {
    for (const auto& c : kLabelCases) {
        const auto ours = encoding_for_label(c.label);
        // A label that finds nothing passes here. The message reads *ours only when the check
        // fails, and then ours holds a value.
        if (c.encoding.empty()) {
            // The browser's decoder refuses the replacement encoding's labels outright.
            EXPECT_TRUE(!ours || *ours == "replacement" || missing_in_node(*ours)) << c.label << " -> " << *ours;
        } else {
            EXPECT_EQ(ours.value_or("(none)"), c.encoding) << c.label;
        }
    }
}

TEST(WebEncoding, DecodesLikeTheBrowser) {
    for (const auto& c : kDecodeCases) {
        if (missing_in_node(c.encoding)) continue;
        const auto decoded = decode_with_encoding(c.encoding, from_hex(c.input_hex));
        if (c.output_hex.empty()) {
            EXPECT_TRUE(decoded.malformed) << c.encoding << " " << c.input_hex;
        } else {
            EXPECT_FALSE(decoded.malformed) << c.encoding << " " << c.input_hex;
            EXPECT_EQ(decoded.text, from_hex(c.output_hex)) << c.encoding << " " << c.input_hex;
        }
    }
}

TEST(WebEncoding, OwnDecodersReplaceAndGoOn) {
    // The literal is split after \xFF because the b would otherwise be read as a further hex
    // digit.
    auto utf8 = decode_with_encoding("utf-8", "a\xFF" "b");
    EXPECT_TRUE(utf8.malformed);
    EXPECT_EQ(utf8.text, "a\xEF\xBF\xBD" "b");
    // 0xFF becomes U+F7FF, that is 0xF780 + (0xFF - 0x80), which is EF 9F BF in UTF-8.
    EXPECT_EQ(decode_with_encoding("x-user-defined", "A\xFF").text, "A\xEF\x9F\xBF");
    EXPECT_TRUE(decode_with_encoding("replacement", "x").malformed);
    EXPECT_FALSE(decode_with_encoding("replacement", "").malformed);
    EXPECT_EQ(encoding_for_label("ISO-8859-1"), "windows-1252");
    // The standard's windows-1252: the code page's 0x80 to 0x9F, its five gaps as C1 controls.
    const auto cp1252 = decode_with_encoding("windows-1252", "\x80\x81\x9F\xA0\xFF" "A");
    EXPECT_FALSE(cp1252.malformed);
    EXPECT_EQ(cp1252.text, "\xE2\x82\xAC\xC2\x81\xC5\xB8\xC2\xA0\xC3\xBF" "A");
}

} // namespace
} // namespace tovalo::platform::text
