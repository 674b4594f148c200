// Reading a window of protocol-held command output.
#include "chat/timeline/saved_command_output.hpp"

#include <gtest/gtest.h>

#include <limits>

namespace tovalo::chat::timeline::saved_command_output {
namespace {

// Checks how a byte window of held output is cut, encoded as base64 and returned with the offset
// to read from next. A window is clamped to the bytes that remain, so a reader can pass each next
// offset back in until it equals the available bytes.
TEST(SavedCommandOutputRange, Windows) {
    struct Case {
        std::uint64_t offset;
        std::uint64_t max;
        std::uint64_t next;
        const char* data;
    };
    const std::string output = "hello world";
    // An offset equal to the length gives an empty window, not an error. In the last case offset
    // plus maximum would wrap around 64 bits, so the end has to come from the one byte that
    // remains: 11, with "d" as data.
    for (const auto& c : {Case{0, 5, 5, "aGVsbG8="}, Case{6, 100, 11, "d29ybGQ="}, Case{11, 4, 11, ""},
                          Case{1, 0, 1, ""}, Case{10, std::numeric_limits<std::uint64_t>::max(), 11, "ZA=="}}) {
        const auto result = saved_command_output_range(output, "th", "tu", "it", 9, c.offset, c.max);
        ASSERT_TRUE(result) << c.offset;
        EXPECT_EQ(result->offset, c.offset);
        EXPECT_EQ(result->next_offset, c.next);
        EXPECT_EQ(result->available_bytes, 11u);
        EXPECT_TRUE(result->complete);
        EXPECT_EQ(result->data_base64, c.data);
        EXPECT_EQ(result->source, (contracts::CommandOutputReadSource{contracts::ProtocolOutputSource{"th", "tu", "it", 9}}));
    }
}

TEST(SavedCommandOutputRange, OffsetPastTheEndIsRefused) {
    const auto result = saved_command_output_range("abc", "th", "tu", "it", 0, 4, 1);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().to_string(), "Invalid argument: Protocol command output range is invalid");
    EXPECT_FALSE(saved_command_output_range("", "th", "tu", "it", 0, std::numeric_limits<std::uint64_t>::max(), 1));
    // Offset 0 equals the length of empty output, so it is accepted.
    EXPECT_TRUE(saved_command_output_range("", "th", "tu", "it", 0, 0, 1));
}

TEST(SavedCommandOutputRange, BytesAreCarriedAsTheyAre) {
    // The explicit length keeps the zero byte and what follows it. The bytes are not valid UTF-8,
    // so any repair of the text would change the base64.
    const std::string bytes("\xE2\x82\x00\xFF", 4);
    const auto result = saved_command_output_range(bytes, "th", "tu", "it", 0, 0, 10);
    ASSERT_TRUE(result);
    EXPECT_EQ(result->data_base64, "4oIA/w==");
}

} // namespace
} // namespace tovalo::chat::timeline::saved_command_output
