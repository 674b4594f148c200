/*
 * Checks percent decoding against a table of inputs and the exact bytes expected.
 */
#include "platform/encoding/percent.hpp"

#include <gtest/gtest.h>

namespace tovalo::platform::encoding {
namespace {

TEST(PercentDecode, EscapesBecomeBytesAndMalformedOnesStay) {
    // In "%zz%41" the bad escape stays and decoding goes on to "A"; the NUL case gives its length,
    // since a bare literal would end at "x".
    const std::pair<std::string_view, std::string_view> cases[] = {
        {"a%20b", "a b"},         {"%2e%2E/x", "../x"},     {"%2Fetc", "/etc"},
        {"a+b", "a+b"},           {"%", "%"},               {"%4", "%4"},
        {"%zz%41", "%zzA"},       {"100%", "100%"},         {"%41", "A"},
        {"x%00y", std::string_view("x\0y", 3)}, {"%ff", "\xff"},
    };
    for (auto [in, out] : cases) EXPECT_EQ(percent_decode(in), out) << in;
}

} // namespace
} // namespace tovalo::platform::encoding
