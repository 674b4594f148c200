#include "utils/text/unicode.hpp"

#include <gtest/gtest.h>

#include <string>

namespace tovalo::utils::text {
namespace {

TEST(UnicodeLowerCase, FullMapping) {
    struct Case {
        std::string in;
        std::string out;
    };
    const Case cases[] = {
        {"Device-ABC_09", "device-abc_09"},
        {"\xC3\x80\xC3\x89\xC3\x8E Stra\xC3\x9F" "e", "\xC3\xA0\xC3\xA9\xC3\xAE stra\xC3\x9F" "e"},
        {"\xC3\x86\xC3\x98\xC3\x85-DEV", "\xC3\xA6\xC3\xB8\xC3\xA5-dev"},
        // Capital I with dot above lower-cases to two characters.
        {"\xC4\xB0", "i\xCC\x87"},
        // Title-case digraph, Ohm and Kelvin signs, a Deseret capital (4 bytes).
        {"\xC7\x85", "\xC7\x86"},
        {"\xE2\x84\xA6", "\xCF\x89"},
        {"\xE2\x84\xAA", "k"},
        {"\xF0\x90\x90\x80", "\xF0\x90\x90\xA8"},
        // Capital sigma: final at a word's end, ordinary elsewhere and alone.
        {"\xCE\x8C\xCE\xA3\xCE\x9F\xCE\xA3", "\xCF\x8C\xCF\x83\xCE\xBF\xCF\x82"},
        {"\xCE\xA3", "\xCF\x83"},
        {"\xCE\x91\xCE\xA3.", "\xCE\xB1\xCF\x82."},
        {"\xCE\x91\xCE\xA3\xCC\x81\xCE\x92", "\xCE\xB1\xCF\x83\xCC\x81\xCE\xB2"},
        // Invalid bytes stay as they are.
        {"A\xFF" "B\xC3", "a\xFF" "b\xC3"},
        {"", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(to_lower(c.in), c.out) << c.in;
}

} // namespace
} // namespace tovalo::utils::text
