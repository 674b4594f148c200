/*
 * Fixes the wire names of chat agents and access modes and the messages given for anything else.
 * Values are written to JSON and read back either from quoted JSON text or from a parsed value,
 * while access modes can also be read from a bare optional name.
 */
#include "runtime/chat_agent.hpp"

#include "platform/json/json.hpp"

#include <gtest/gtest.h>

namespace tovalo::runtime {
namespace {

TEST(ChatAgent, WireNamesRoundTrip) {
    for (auto agent : {ChatAgent::Codex, ChatAgent::Claude}) {
        EXPECT_EQ(read_chat_agent_text(to_json_text(agent)), agent);
        EXPECT_EQ(read_chat_agent(to_json_value(agent)), agent);
    }
    EXPECT_EQ(to_json_text(ChatAgent::Claude), "\"claude\"");
    EXPECT_EQ(display_name(ChatAgent::Codex), "Codex");
}

TEST(ChatAgent, RefusesOtherSpellings) {
    // Matching is case sensitive, so the display name "Codex" is not accepted as a wire name.
    EXPECT_EQ(read_chat_agent_text("\"Codex\"").error().detail(),
              "unknown variant `Codex`, expected `codex` or `claude`");
    EXPECT_FALSE(read_chat_agent_text("\" codex\""));
    EXPECT_FALSE(read_chat_agent_text("\"codex\" x"));
    // White space after the JSON value is allowed, whereas the space inside the quotes and the
    // stray x above are refused.
    EXPECT_TRUE(read_chat_agent_text("\"codex\"\n"));
    EXPECT_EQ(read_chat_agent_text("1").error().detail(), "invalid type: integer `1`, expected a string");
    // Null is a success holding no agent, not an error.
    EXPECT_EQ(read_optional_chat_agent(nlohmann::json(nullptr)).value(), std::nullopt);
}

TEST(ChatAccessMode, AbsentMeansReadOnly) {
    // An absent mode falls back to the most restrictive name in the list, not to an error.
    EXPECT_EQ(access_mode_from_optional_wire_name(std::nullopt), ChatAccessMode::ReadOnly);
    EXPECT_EQ(access_mode_from_optional_wire_name("unrestricted"), ChatAccessMode::Unrestricted);
    EXPECT_EQ(access_mode_from_optional_wire_name("full-access"), ChatAccessMode::FullAccess);
    EXPECT_EQ(access_mode_from_optional_wire_name("full-auto"), ChatAccessMode::FullAuto);
    EXPECT_EQ(access_mode_from_optional_wire_name("read-only"), ChatAccessMode::ReadOnly);
}

TEST(ChatAccessMode, RefusesAnythingButExactWireNames) {
    EXPECT_EQ(access_mode_from_optional_wire_name("").error(),
              "Invalid access mode ''. Expected unrestricted, full-access, full-auto, or read-only");
    EXPECT_EQ(access_mode_from_optional_wire_name("Read-only").error(),
              "Invalid access mode 'Read-only'. Expected unrestricted, full-access, full-auto, or read-only");
    // Names are not trimmed, so a space on either side is enough to be refused.
    EXPECT_FALSE(access_mode_from_optional_wire_name(" read-only"));
    EXPECT_FALSE(access_mode_from_optional_wire_name("read-only "));
}

TEST(ChatAccessMode, JsonReaderListsModesInOrder) {
    // This reader has its own wording and lists the modes in a fixed order; the plain name reader
    // above reports a different message for the same kind of mistake.
    EXPECT_EQ(read_chat_access_mode(nlohmann::json("Full-auto")).error().detail(),
              "unknown variant `Full-auto`, expected one of `unrestricted`, `full-access`, `full-auto`, `read-only`");
    EXPECT_EQ(read_chat_access_mode(nlohmann::json("full-auto")), ChatAccessMode::FullAuto);
    EXPECT_EQ(to_json_text(ChatAccessMode::FullAccess), "\"full-access\"");
}

} // namespace
} // namespace tovalo::runtime
