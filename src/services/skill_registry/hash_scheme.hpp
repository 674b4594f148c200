// Constants that stored data depends on. Every folder hash kept in a verified
// manifest begins with this tag: changing a single byte of it makes every
// stored hash differ from a fresh one, so every cached skill counts as changed
// and is verified again. Change it only together with the hashing scheme.
#pragma once

#include <string_view>

namespace tovalo::services::skill_registry {

// 29 ASCII characters naming the skill-directory hashing scheme and its
// version 3, then one zero byte: the first 30 bytes fed to every folder digest.
inline constexpr std::string_view kDirectoryHashSchemeTag{"tovalo-skill-directory-hash/3\0", 30};
static_assert(kDirectoryHashSchemeTag.size() == 30 && kDirectoryHashSchemeTag.back() == '\0' &&
              kDirectoryHashSchemeTag.find('\0') == 29);

} // namespace tovalo::services::skill_registry
