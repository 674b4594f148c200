// Stable text tokens and fingerprints. The values are stored and compared
// across runs, so digest, size and hexadecimal form are fixed.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

struct evp_md_ctx_st;  // OpenSSL's digest context, kept out of this header

namespace tovalo::utils::content {

// BLAKE2b with a 16-byte digest (not a truncated BLAKE2b-512) over the UTF-8
// bytes of `text`: 32 lower-case hexadecimal characters.
std::string hash_string(std::string_view text);

// SHA-256 of `bytes`: 64 lower-case hexadecimal characters.
std::string sha256_hash(std::span<const std::uint8_t> bytes);
std::string sha256_hash(std::string_view bytes);
// The raw 32-byte SHA-256 digest of `bytes`.
std::string sha256_digest(std::string_view bytes);

// SHA-256 fed piece by piece, for input that is never held whole (a file's
// content streamed in chunks). Gives the same digest as sha256_hash over the
// concatenated pieces.
class Sha256Stream {
public:
    Sha256Stream();
    ~Sha256Stream();
    Sha256Stream(const Sha256Stream&) = delete;
    Sha256Stream& operator=(const Sha256Stream&) = delete;

    void update(std::span<const std::uint8_t> bytes);
    void update(std::string_view bytes);
    // 64 lower-case hexadecimal characters. Ends the stream: call it once.
    std::string finish_hex();

private:
    evp_md_ctx_st* context_;
};

// Lower-case hexadecimal form, most significant nibble of each byte first.
std::string to_lower_hex(std::span<const std::uint8_t> bytes);

} // namespace tovalo::utils::content
