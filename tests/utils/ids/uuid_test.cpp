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
        EXPECT_EQ(id[14], '4') << id;
        EXPECT_NE(std::string("89ab").find(id[19]), std::string::npos) << id;
        seen.insert(id);
    }
    EXPECT_EQ(seen.size(), 200u);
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
        EXPECT_EQ(parse_uuid(form), canonical) << form;
    }
}

TEST(ParseUuid, RefusesEverythingElse) {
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
