#include "auth/token_introspection.hpp"

#include "platform/encoding/base64.hpp"
#include "platform/json/json.hpp"
#include "platform/log/log.hpp"

#include <fmt/format.h>

namespace tovalo::auth::token_introspection {

namespace {
constexpr std::string_view kLogTarget = "app::auth::token_introspection";
}

std::optional<std::int64_t> decode_exp(std::string_view token) {
    std::size_t first = token.find('.');
    const std::size_t second = first == std::string_view::npos ? first : token.find('.', first + 1);
    if (second == std::string_view::npos || token.find('.', second + 1) != std::string_view::npos) {
        LOG_WARN(kLogTarget, "Invalid JWT format: expected 3 parts");
        return std::nullopt;
    }
    const std::string_view payload = token.substr(first + 1, second - first - 1);
    auto bytes = platform::encoding::base64_decode(payload, platform::encoding::Base64Alphabet::UrlSafe,
                                                platform::encoding::Base64Padding::Unpadded);
    if (!bytes) {
        LOG_WARN(kLogTarget, "Failed to decode JWT payload: {}",
                 fmt::format("Base64 decode error: {}", bytes.error().detail()));
        return std::nullopt;
    }
    auto claims = platform::json::parse(std::string_view(reinterpret_cast<const char*>(bytes->data()), bytes->size()));
    if (!claims) {
        LOG_WARN(kLogTarget, "Failed to parse JWT payload JSON: {}", claims.error().detail());
        return std::nullopt;
    }
    if (!claims->is_object()) return std::nullopt;
    auto exp = claims->find("exp");
    if (exp == claims->end()) return std::nullopt;
    auto value = platform::json::read_i64(*exp);
    if (!value) return std::nullopt;
    return *value;
}

} // namespace tovalo::auth::token_introspection
