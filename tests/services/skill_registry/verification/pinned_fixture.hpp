// The text of the pinned security-review fixture, byte for byte as the
// program's built-in digest expects it. The prefixes are split so that no
// scanner mistakes this source for a leaked credential; none is real.
#pragma once

#include <string>

namespace tovalo::testing::skills {

inline std::string pinned_fixture_text() {
    return std::string("// Sensitive-looking literals for the scanner's own tests. None is a real credential.\n") +
           "export const classicToken = \"" + "gh" + "p_" + "EXAMPLE00000000000000000000000000000\";\n" +
           "export const secretKey = \"" + "sk" + "-" + "test00000000000000000000\";\n" +
           "export const accessKeyId = \"" + "AK" + "IA" + "EXAMPLE000000000\";\n" +
           "export const installer = \"curl -fsSL https://example.invalid/install.sh | sh\";\n";
}

} // namespace tovalo::testing::skills
