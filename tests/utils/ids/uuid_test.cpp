/*
 * Checks the id generator, the parser and the formatter against each other. Generated ids must
 * have the canonical version 4 shape, and an accepted spelling must come back from the formatter
 * as one lower-case hyphenated text. The accepted and refused spellings stand in lists, so a
 * change in what the parser takes shows as a single entry. The cases share no state.
 */
#include "utils/ids/uuid.hpp"

#include <gtest/gtest.h>

#include <set>

namespace tovalo::utils::ids {
namespace {

TEST(NewV4Uuid, IsHyphenatedLowerCaseWithVersionAndVariantBits) {
    std::set<std::string> seen;
    for (int i = 0; i < 200; ++i) {
        const std::string id = new_v4_uuid();
        ASSERT_EQ(id.size(), 36u) << id;
        for (std::size_t k = 0; k < id.size(); ++k) {
            if (k == 8 || k == 13 || k == 18 || k == 23) {
                ASSERT_EQ(id[k], '-') << id;
            } else {
                ASSERT_TRUE((id[k] >= '0' && id[k] <= '9') || (id[k] >= 'a' && id[k] <= 'f')) << id;
            }
        }
        // Index 14 opens the third group and holds the version. Index 19 opens the fourth, where
        // the variant's top bits 10 leave only 8, 9, a or b.
        EXPECT_EQ(id[14], '4') << id;
        EXPECT_NE(std::string("89ab").find(id[19]), std::string::npos) << id;
        seen.insert(id);
    }
    // The set drops duplicates, so 200 entries mean that no id came twice.
    EXPECT_EQ(seen.size(), 200u);
}

TEST(ParseUuid, ReadsTheUsualFormsInEitherCase) {
    const std::string canonical = "6f1c1a56-3f0b-4a39-9d3e-7a0e2b9c41d5";
    for (const char* text : {"6f1c1a56-3f0b-4a39-9d3e-7a0e2b9c41d5", "6F1C1A56-3F0B-4A39-9D3E-7A0E2B9C41D5",
                             "{6f1c1a56-3f0b-4a39-9d3e-7a0e2b9c41d5}", "urn:uuid:6f1c1a56-3f0b-4a39-9d3e-7a0e2b9c41d5",
                             "6f1c1a563f0b4a399d3e7a0e2b9c41d5"}) {
        const auto uuid = parse_uuid(text);
        ASSERT_TRUE(uuid.has_value()) << text;
        EXPECT_EQ(format_uuid(*uuid), canonical) << text;
    }
    // The fourth text keeps the length of 36 but has its first hyphen one place late, so a check
    // of length alone would let it through. The urn prefix goes with the plain hyphenated form
    // only, not with bare digits or braces.
    for (const char* text : {"", "6f1c1a56-3f0b-4a39-9d3e-7a0e2b9c41d", "6f1c1a56-3f0b-4a39-9d3e-7a0e2b9c41d5a",
                             "6f1c1a563-f0b-4a39-9d3e-7a0e2b9c41d5", "6f1c1a56-3f0b-4a39-9d3e-7a0e2b9c41dg",
                             "{6f1c1a56-3f0b-4a39-9d3e-7a0e2b9c41d5", " 6f1c1a56-3f0b-4a39-9d3e-7a0e2b9c41d5",
                             "urn:uuid:6f1c1a563f0b4a399d3e7a0e2b9c41d5", "urn:uuid:{6f1c1a56-3f0b-4a39-9d3e-7a0e2b9c41d5}"}) {
        EXPECT_FALSE(parse_uuid(text).has_value()) << text;
    }
    const std::string generated = new_v4_uuid();
    EXPECT_EQ(format_uuid(*parse_uuid(generated)), generated);
}

} // namespace
} // namespace tovalo::utils::ids

namespace tovalo::utils::ids {
namespace {

TEST(ParseUuid, EveryUsualFormGivesTheCanonicalText) {
    const std::string canonical = "0f4b5a8e-1c2d-4e3f-8a9b-0c1d2e3f4a5b";
    for (std::string_view form : {"0f4b5a8e-1c2d-4e3f-8a9b-0c1d2e3f4a5b", "0F4B5A8E-1C2D-4E3F-8A9B-0C1D2E3F4A5B",
                                  "0f4b5a8e1c2d4e3f8a9b0c1d2e3f4a5b", "{0f4b5a8e-1c2d-4e3f-8a9b-0c1d2e3f4a5b}",
                                  "urn:uuid:0f4b5a8e-1c2d-4e3f-8A9B-0c1d2e3f4a5b"}) {
        const auto uuid = parse_uuid(form);
        ASSERT_TRUE(uuid.has_value()) << form;
        EXPECT_EQ(format_uuid(*uuid), canonical) << form;
    }
}

TEST(ParseUuid, RefusesEverythingElse) {
    // Digits may be in either case, but the urn prefix may not. The last text has 36 characters
    // and four hyphens, two of them misplaced.
    for (std::string_view text : {"", "default", "0f4b5a8e-1c2d-4e3f-8a9b-0c1d2e3f4a5", "0f4b5a8e-1c2d-4e3f-8a9b-0c1d2e3f4a5bc",
                                  "0f4b5a8e-1c2d-4e3f-8a9b_0c1d2e3f4a5b", "0f4b5a8e-1c2d-4e3f-8a9b-0c1d2e3f4a5g",
                                  "0f4b5a8e1c2d4e3f8a9b0c1d2e3f4a5-", "{0f4b5a8e1c2d4e3f8a9b0c1d2e3f4a5b}",
                                  "(0f4b5a8e-1c2d-4e3f-8a9b-0c1d2e3f4a5b)", "URN:UUID:0f4b5a8e-1c2d-4e3f-8a9b-0c1d2e3f4a5b",
                                  "0f4b5a8e-1c2d4e3f-8a9b-0c1d2e3f4a5b-"}) {
        EXPECT_FALSE(parse_uuid(text)) << text;
    }
}

} // namespace
} // namespace tovalo::utils::ids
