#include "services/device_link_client/core/trace_context.hpp"

#include <gtest/gtest.h>

#include <string>

namespace tovalo::services::device_link_client::core::trace_context {
namespace {

constexpr const char* kParent = "00-4bf92f3577b34da6a3ce929d0e0e4736-00f067aa0ba902b7-01";

TEST(Traceparent, ParsesAndFormatsVersionZero) {
    const auto context = parse_traceparent(kParent);
    ASSERT_TRUE(context.has_value());
    EXPECT_EQ(context->trace_id[0], 0x4b);
    EXPECT_EQ(context->span_id[7], 0xb7);
    EXPECT_EQ(context->flags, 1);
    EXPECT_EQ(format_traceparent(*context), kParent);

    EXPECT_TRUE(parse_traceparent("01-4bf92f3577b34da6a3ce929d0e0e4736-00f067aa0ba902b7-00-later").has_value());
    for (const char* text : {
             "00-4bf92f3577b34da6a3ce929d0e0e4736-00f067aa0ba902b7-01-x",   // version 00 has four fields
             "ff-4bf92f3577b34da6a3ce929d0e0e4736-00f067aa0ba902b7-01",     // invalid version
             "00-4BF92F3577B34DA6A3CE929D0E0E4736-00f067aa0ba902b7-01",     // upper case
             "00-00000000000000000000000000000000-00f067aa0ba902b7-01",     // zero trace id
             "00-4bf92f3577b34da6a3ce929d0e0e4736-0000000000000000-01",     // zero span id
             "00-4bf92f3577b34da6a3ce929d0e0e4736-00f067aa0ba902b7",        // no flags
             "00_4bf92f3577b34da6a3ce929d0e0e4736-00f067aa0ba902b7-01",     // separator
             "01-4bf92f3577b34da6a3ce929d0e0e4736-00f067aa0ba902b7-01x",    // later version, no hyphen
             "",
         }) {
        EXPECT_FALSE(parse_traceparent(text).has_value()) << text;
    }
}

TEST(Tracestate, KeysFollowTheW3CGrammar) {
    EXPECT_TRUE(valid_tracestate_key("congo"));
    EXPECT_TRUE(valid_tracestate_key("a1_-*/"));
    EXPECT_TRUE(valid_tracestate_key("1tenant@sys45678901234"));
    EXPECT_FALSE(valid_tracestate_key("1tenant@sys456789012345"));
    EXPECT_FALSE(valid_tracestate_key("Congo"));
    EXPECT_FALSE(valid_tracestate_key("1congo"));
    EXPECT_FALSE(valid_tracestate_key("a@b@c"));
    EXPECT_FALSE(valid_tracestate_key("@b"));
    EXPECT_FALSE(valid_tracestate_key(""));
    EXPECT_TRUE(valid_tracestate_key(std::string(256, 'a')));
    EXPECT_FALSE(valid_tracestate_key(std::string(257, 'a')));
    EXPECT_TRUE(valid_tracestate_key(std::string(241, 'a') + "@b"));
    EXPECT_FALSE(valid_tracestate_key(std::string(242, 'a') + "@b"));
}

TEST(Tracestate, WholeHeaderRules) {
    std::string many;
    for (int i = 0; i < 33; ++i) many += (i ? "," : "") + std::string("k") + char('a' + i % 26) + std::to_string(i) + "=v";
    std::string thirty_two = many.substr(0, many.rfind(','));
    const struct {
        std::string state;
        bool valid;
    } cases[] = {
        {"congo=t61rcWkgMzE,rojo=00f067aa0ba902b7", true},
        {"congo=a , rojo=b", true},
        {"congo=a,\trojo=b", true},
        {"congo=", true},
        {" congo=a", false},
        {"congo=a,", false},
        {"congo=a,,rojo=b", false},
        {"Congo=a", false},
        {"congo=a,congo=b", false},
        {"congo", false},
        {"congo=a b ", false},
        {"congo=a=b", false},
        {"congo=" + std::string(256, 'v'), true},
        {"congo=" + std::string(257, 'v'), false},
        {"congo=\x7f", false},
        {thirty_two, true},
        {many, false},
        {"a=" + std::string(250, 'v') + ",b=" + std::string(250, 'v') + ",c=" + std::string(4, 'v'), true},
        {"a=" + std::string(250, 'v') + ",b=" + std::string(250, 'v') + ",c=" + std::string(5, 'v'), false},
    };
    for (const auto& c : cases) EXPECT_EQ(valid_tracestate(c.state), c.valid) << c.state;
}

TEST(Tracestate, RemoteParentNeedsAValidPairOrNoState) {
    const auto alone = extract_remote_parent(std::string(kParent), std::nullopt);
    ASSERT_TRUE(alone.has_value());
    EXPECT_FALSE(alone->tracestate.has_value());

    const auto blank_state = extract_remote_parent(std::string(kParent), std::string("   "));
    ASSERT_TRUE(blank_state.has_value());
    EXPECT_FALSE(blank_state->tracestate.has_value());

    const auto with_state = extract_remote_parent(std::string(kParent), std::string("congo=a , rojo=b"));
    ASSERT_TRUE(with_state.has_value());
    EXPECT_EQ(with_state->tracestate, "congo=a , rojo=b");

    EXPECT_FALSE(extract_remote_parent(std::string(kParent), std::string("Congo=a")).has_value());
    EXPECT_FALSE(extract_remote_parent(std::nullopt, std::string("congo=a")).has_value());
    EXPECT_FALSE(extract_remote_parent(std::string("garbage"), std::nullopt).has_value());
}

} // namespace
} // namespace tovalo::services::device_link_client::core::trace_context
