/*
 * Checks how the device's display name is chosen and cleaned. Sources are tried in order until one
 * gives a usable name, which is trimmed and cut to 64 characters; if none does, the name is
 * "Unknown Device".
 */
#include "utils/device/name.hpp"

#include <gtest/gtest.h>

namespace tovalo::utils::device {
namespace {

TEST(DeviceName, Normalize) {
    EXPECT_EQ(normalize("  My Laptop \n"), "My Laptop");
    EXPECT_EQ(normalize(" \t\n"), "Unknown Device");
    EXPECT_EQ(normalize(std::string(70, 'a')), std::string(64, 'a'));
    EXPECT_EQ(normalize(std::string(64, 'b')), std::string(64, 'b'));
    // 40 two-byte characters are 80 bytes but only 40 characters: kept whole.
    std::string umlauts;
    for (int i = 0; i < 40; ++i) umlauts += "\xC3\xA4";
    EXPECT_EQ(normalize(umlauts), umlauts);
    // 70 two-byte characters: the first 64 characters, never half a character.
    std::string longer;
    for (int i = 0; i < 70; ++i) longer += "\xC3\xA4";
    // 64 characters of two bytes each are 128 bytes.
    EXPECT_EQ(normalize(longer), longer.substr(0, 128));
}

// A source that is missing, blank or not valid UTF-8 passes the turn to the next: "bad\xff" and
// then two spaces lead to the host name.
TEST(DeviceName, SourcesInOrder) {
    struct Case {
        std::optional<std::string> pretty, stat, host;
        std::string expected;
    };
    const Case cases[] = {
        {"  Pretty Name \n", "static", "host", "Pretty Name"},
        {"\n", "static-name\n", "host", "static-name"},
        {std::nullopt, std::nullopt, "plain-host", "plain-host"},
        {"bad\xff", "  ", "host-after-invalid", "host-after-invalid"},
        {std::nullopt, std::nullopt, std::string("\xfe"), "Unknown Device"},
        {std::nullopt, std::nullopt, std::nullopt, "Unknown Device"},
        {std::string(70, 'p'), std::nullopt, std::nullopt, std::string(64, 'p')},
    };
    for (const auto& c : cases) {
        DeviceNameSources sources;
        // Any flag other than "--pretty" gets the static name.
        sources.hostnamectl = [&](std::string_view flag) { return flag == "--pretty" ? c.pretty : c.stat; };
        sources.host_name = [&] { return c.host; };
        EXPECT_EQ(resolve_device_name(sources), c.expected);
    }
}

TEST(DeviceName, TheSystemNameIsKeptAndBounded) {
    const auto name = get_device_display_name();
    EXPECT_FALSE(name.empty());
    // A UTF-8 character takes at most four bytes, so 64 of them fit in 256.
    EXPECT_LE(name.size(), 64u * 4);
    EXPECT_EQ(get_device_display_name(), name);
}

} // namespace
} // namespace tovalo::utils::device
