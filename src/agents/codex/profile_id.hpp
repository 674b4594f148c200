// The id of a Codex sign-in profile: always a canonical UUID (lower-case
// hexadecimal, hyphenated 8-4-4-4-12), so a valid value can be used as a path
// component and a settings-key suffix without further checks.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace tovalo::agents::codex {

class ProfileId {
public:
    // A hyphenated UUID in either letter case; the result is lower-case.
    static std::optional<ProfileId> parse(std::string_view text) {
        if (text.size() != 36) return std::nullopt;
        std::string out(text);
        for (std::size_t i = 0; i < out.size(); ++i) {
            char& c = out[i];
            if (i == 8 || i == 13 || i == 18 || i == 23) {
                if (c != '-') return std::nullopt;
                continue;
            }
            if (c >= 'A' && c <= 'F') c = static_cast<char>(c - 'A' + 'a');
            if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return std::nullopt;
        }
        return ProfileId(std::move(out));
    }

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
