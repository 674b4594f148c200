// The program's one generator of random identifiers: version 4 UUIDs in their
// hyphenated lower-case text form (8-4-4-4-12, 36 characters), and its one
// general reader of UUID texts.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tovalo::utils::ids {

std::string new_v4_uuid();

// `count` bytes from the cryptographically secure source the UUIDs use (keys,
// PKCE verifiers, CSRF tokens).
std::string random_bytes(std::size_t count);

using Uuid = std::array<std::uint8_t, 16>;

// Reads the usual UUID texts, hex digits in either case: hyphenated
// (8-4-4-4-12), 32 digits without hyphens, the hyphenated form in braces, and
// the hyphenated form after "urn:uuid:". Any version and variant; nothing else is
// accepted (no surrounding space).
std::optional<Uuid> parse_uuid(std::string_view text);

// The hyphenated lower-case form.
std::string format_uuid(const Uuid& uuid);

} // namespace tovalo::utils::ids
