#include "runtime/codex_profile_id.hpp"

#include "utils/text/unicode.hpp"

#include <cstddef>

namespace tovalo::agents::codex {

namespace {

bool is_canonical_uuid_text(std::string_view text) {
    if (text.size() != 36) return false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (i == 8 || i == 13 || i == 18 || i == 23) {
            if (c != '-') return false;
            continue;
        }
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    }
    return true;
}

} // namespace

Result<ProfileId> ProfileId::parse(std::string_view text) {
    // Every textual UUID form other than the canonical one differs from its
    // canonical rewrite, so accepting exactly the canonical shape refuses
    // them all, along with paths, "." and "..".
    const std::string_view trimmed = utils::text::trim(text);
    if (!is_canonical_uuid_text(trimmed)) {
        return Err(AppError::validation_error(std::string(kProfileIdNotCanonicalMessage)));
    }
    return ProfileId(std::string(trimmed));
}

} // namespace tovalo::agents::codex
