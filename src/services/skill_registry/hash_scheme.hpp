// Constants that verification results and stored data depend on. Every folder
// hash kept in a verified manifest begins with this tag: changing a single byte
// of it makes every stored hash differ from a fresh one, so every cached skill
// counts as changed and is verified again. Change it only together with the
// hashing scheme.
#pragma once

#include <string_view>

namespace tovalo::services::skill_registry {

// 29 ASCII characters naming the skill-directory hashing scheme and its
// version 3, then one zero byte: the first 30 bytes fed to every folder digest.
inline constexpr std::string_view kDirectoryHashSchemeTag{"tovalo-skill-directory-hash/3\0", 30};
static_assert(kDirectoryHashSchemeTag.size() == 30 && kDirectoryHashSchemeTag.back() == '\0' &&
              kDirectoryHashSchemeTag.find('\0') == 29);

// The one test file whose blocking pattern matches verification reports as
// warnings: the sensitive-looking literals of a security-review skill's own
// tests, at <kPinnedFixtureSkillName>/tests/fixtures/<kPinnedFixtureFileName>.
// Exempt only while its text hashes to kPinnedFixtureSha256 (SHA-256, lower-case
// hexadecimal) and it is not executable: any edit makes its matches block again.
inline constexpr std::string_view kPinnedFixtureSkillName = "sensitive-literal-scanner";
inline constexpr std::string_view kPinnedFixtureFileName = "typescript-sensitive-literals.ts";
inline constexpr std::string_view kPinnedFixtureSha256 =
    "6fba0551ecbbf4d9fc4334e95295647d09ebe0a29a435ffaea121b9cc63a46d7";
static_assert(kPinnedFixtureSha256.size() == 64);

} // namespace tovalo::services::skill_registry
