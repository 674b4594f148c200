// The id of a Codex sign-in profile: always a canonical UUID (lower-case
// hexadecimal, hyphenated 8-4-4-4-12), so a valid value can be used as a path
// component and a settings-key suffix without further checks.
#pragma once

#include "error/app_error.hpp"

#include <string>
#include <string_view>

namespace tovalo::agents::codex {

inline constexpr std::string_view kProfileIdNotCanonicalMessage = "Codex profile id must be a canonical UUID.";

class ProfileId {
public:
    // Trims Unicode white space, then accepts only the canonical form: any
    // other spelling of a UUID (upper case, braces, URN, no hyphens) and
    // anything path-like is refused with VALIDATION_ERROR
    // kProfileIdNotCanonicalMessage, so two spellings never name two homes.
    static Result<ProfileId> parse(std::string_view text);

    const std::string& as_str() const { return value_; }
    // The debug form used inside log and error texts: ProfileId(<uuid>).
    std::string debug_string() const { return "ProfileId(" + value_ + ")"; }

    bool operator==(const ProfileId&) const = default;
    auto operator<=>(const ProfileId&) const = default;

private:
    explicit ProfileId(std::string value) : value_(std::move(value)) {}
    std::string value_;
};

} // namespace tovalo::agents::codex
