/*
 * Checks the two hash functions against fixed digests and the streaming form against the one-shot
 * form. All results are lower-case hex text, 32 characters for the BLAKE2b hash and 64 for
 * SHA-256.
 */
#include "utils/content/hashing.hpp"

#include <gtest/gtest.h>

namespace tovalo::utils::content {
namespace {

// Expected values computed independently with Python's hashlib
// (blake2b(digest_size=16) and sha256).
TEST(HashString, IsBlake2bWithSixteenByteDigest) {
    EXPECT_EQ(hash_string(""), "cae66941d9efbd404e4d88758ea67670");
    EXPECT_EQ(hash_string("abc"), "cf4ab791c62b8d2b2109c90275287816");
    EXPECT_EQ(hash_string("/home/user/project"), "46f6c2d18bd53fd116a0629c255b163d");
    // The text is hashed as its raw UTF-8 bytes; the accented letter counts as two.
    EXPECT_EQ(hash_string("h\xC3\xA9llo"), "249a5c7589499a8866064c0d58459744");
    // A truncated BLAKE2b-512 would give 786a02f7...; make sure it is not that.
    EXPECT_NE(hash_string(""), "786a02f742015903c6c6fd852552d272");
    EXPECT_NE(hash_string("abd"), hash_string("abc"));
}

TEST(Sha256Hash, MatchesKnownDigests) {
    EXPECT_EQ(sha256_hash(std::string_view{}), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    EXPECT_EQ(sha256_hash(std::string_view("abc")),
              "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    const std::uint8_t bytes[] = {'a', 'b', 'c'};
    EXPECT_EQ(sha256_hash(std::span<const std::uint8_t>(bytes)), sha256_hash(std::string_view("abc")));
}

// The pieces are 1, 0, 65'536 and 134'463 bytes, together 200'000. Neither the cuts nor an empty
// piece may change the digest, and a stream never fed gives that of empty input.
TEST(Sha256Stream, PiecesGiveTheDigestOfTheWhole) {
    Sha256Stream empty;
    EXPECT_EQ(empty.finish_hex(), sha256_hash(std::string_view{}));
    const std::string whole(200'000, 'x');
    Sha256Stream pieces;
    pieces.update(std::string_view(whole).substr(0, 1));
    pieces.update(std::string_view{});
    pieces.update(std::string_view(whole).substr(1, 65'536));
    pieces.update(std::string_view(whole).substr(65'537));
    EXPECT_EQ(pieces.finish_hex(), sha256_hash(whole));
}

} // namespace
} // namespace tovalo::utils::content
