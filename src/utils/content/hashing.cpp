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

namespace {

std::array<std::uint8_t, 32> sha256_of(std::span<const std::uint8_t> bytes) {
    std::array<std::uint8_t, 32> digest{};
    unsigned int length = 0;
    // EVP_Digest with the built-in SHA-256 fails only when memory runs out.
    if (EVP_Digest(bytes.data(), bytes.size(), digest.data(), &length, EVP_sha256(), nullptr) != 1 ||
        length != digest.size()) {
        std::abort();
    }
    return digest;
}

} // namespace

std::string sha256_hash(std::span<const std::uint8_t> bytes) { return to_lower_hex(sha256_of(bytes)); }

std::string sha256_digest(std::string_view bytes) {
    const auto digest = sha256_of(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
    return std::string(digest.begin(), digest.end());
}

std::string sha256_hash(std::string_view bytes) {
    return sha256_hash(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

// The built-in SHA-256 fails only when memory runs out, which aborts like an
// allocation failure would.
Sha256Stream::Sha256Stream() : context_(EVP_MD_CTX_new()) {
    if (!context_ || EVP_DigestInit_ex(context_, EVP_sha256(), nullptr) != 1) std::abort();
}

Sha256Stream::~Sha256Stream() { EVP_MD_CTX_free(context_); }

void Sha256Stream::update(std::span<const std::uint8_t> bytes) {
    if (EVP_DigestUpdate(context_, bytes.data(), bytes.size()) != 1) std::abort();
}

void Sha256Stream::update(std::string_view bytes) {
    update(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

std::string Sha256Stream::finish_hex() {
    std::array<std::uint8_t, 32> digest{};
    unsigned int length = 0;
    if (EVP_DigestFinal_ex(context_, digest.data(), &length) != 1 || length != digest.size()) std::abort();
    return to_lower_hex(digest);
}

} // namespace tovalo::utils::content
