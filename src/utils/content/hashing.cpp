#include "utils/content/hashing.hpp"

#include <openssl/evp.h>
#include <sodium.h>

#include <array>
#include <cstdlib>

namespace tovalo::utils::content {

std::string to_lower_hex(std::span<const std::uint8_t> bytes) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string out;
    out.reserve(bytes.size() * 2);
    for (std::uint8_t b : bytes) {
        out.push_back(kDigits[b >> 4]);
        out.push_back(kDigits[b & 0x0F]);
    }
    return out;
}

std::string hash_string(std::string_view text) {
    std::array<std::uint8_t, 16> digest{};
    // crypto_generichash needs no sodium_init(); it fails only for digest or
    // key sizes outside libsodium's bounds, which these constants are not.
    if (crypto_generichash(digest.data(), digest.size(), reinterpret_cast<const unsigned char*>(text.data()),
                           text.size(), nullptr, 0) != 0) {
        std::abort();
    }
    return to_lower_hex(digest);
}

std::string sha256_hash(std::span<const std::uint8_t> bytes) {
    std::array<std::uint8_t, 32> digest{};
    unsigned int length = 0;
    // EVP_Digest with the built-in SHA-256 fails only when memory runs out.
    if (EVP_Digest(bytes.data(), bytes.size(), digest.data(), &length, EVP_sha256(), nullptr) != 1 ||
        length != digest.size()) {
        std::abort();
    }
    return to_lower_hex(digest);
}

std::string sha256_hash(std::string_view bytes) {
    return sha256_hash(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

} // namespace tovalo::utils::content
