/*
 * Checks which server messages count as a device-binding failure: a known phrase anywhere in the
 * text, in any letter case.
 */
#include "auth/device_binding.hpp"

#include <gtest/gtest.h>

namespace tovalo::auth {
namespace {

TEST(DeviceBinding, RecognisesTheServersBindingFailuresInAnyLetterCase) {
    // The rows marked false include near misses: "device binding failed" lacks "validation", and
    // "missing x-token-binding" lacks "header", so part of a phrase is not enough.
    const struct {
        std::string_view text;
        bool mismatch;
    } cases[] = {
        {"device binding validation failed", true},
        {"Error: Device ID mismatch for this token", true},
        {R"({"error":"TOKEN BINDING VALIDATION FAILED"})", true},
        {"Missing X-Token-Binding header", true},
        // The Kelvin sign lower-cases to "k".
        {"To\u212Aen binding validation failed", true},
        {"token expired", false},
        {"device binding failed", false},
        {"missing x-token-binding", false},
        {"", false},
    };
    for (const auto& c : cases) EXPECT_EQ(contains_device_binding_mismatch(c.text), c.mismatch) << c.text;
}

} // namespace
} // namespace tovalo::auth
