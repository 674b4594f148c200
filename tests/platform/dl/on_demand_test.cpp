#include "platform/dl/on_demand.hpp"

#include "platform/dl/gumbo.hpp"

#include <gtest/gtest.h>

#include <openssl/evp.h>

#include <array>
#include <string>

namespace tovalo::platform::dl {
namespace {

TEST(OnDemandLibrary, ASymbolIsLookedUpInTheLibraryOpenedOnTheFirstCall) {
    OnDemandLibrary libm("libm.so.6");
    auto* cosine = reinterpret_cast<double (*)(double)>(libm.symbol("cos"));
    ASSERT_NE(cosine, nullptr);
    EXPECT_DOUBLE_EQ(cosine(0.0), 1.0);
    // The second look-up uses the library the first one opened.
    EXPECT_EQ(reinterpret_cast<void*>(cosine), libm.symbol("cos"));
}

// Nothing could be returned in place of the function, so the process ends,
// naming the library and what the dynamic linker said.
TEST(OnDemandLibraryDeathTest, AMissingLibraryOrSymbolEndsTheProcessWithTheLinkersText) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(
        {
            OnDemandLibrary missing("libtovalo-no-such-library.so.1");
            (void)missing.symbol("anything");
        },
        "libtovalo-no-such-library\\.so\\.1: .*cannot open shared object file");
    EXPECT_DEATH(
        {
            OnDemandLibrary libm("libm.so.6");
            (void)libm.symbol("tovalo_no_such_symbol");
        },
        "libm\\.so\\.6: .*undefined symbol: tovalo_no_such_symbol");
}

// The program's own definitions of OpenSSL's functions reach the library's:
// the digest of "abc" from the standard's examples.
TEST(OnDemandLibrary, ForwardedFunctionsAnswerAsTheLibraryDoes) {
    std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
    unsigned int size = 0;
    ASSERT_EQ(EVP_Digest("abc", 3, digest.data(), &size, EVP_sha256(), nullptr), 1);
    static constexpr char kHex[] = "0123456789abcdef";
    std::string hex;
    for (unsigned i = 0; i < size; ++i) {
        hex.push_back(kHex[digest[i] >> 4]);
        hex.push_back(kHex[digest[i] & 0xF]);
    }
    EXPECT_EQ(hex, "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");

    // gumbo's defaults are its data, read from the library: a tab is 8
    // columns and every parse error is kept.
    const GumboOptions defaults = gumbo_default_options();
    EXPECT_EQ(defaults.tab_stop, 8);
    EXPECT_EQ(defaults.max_errors, -1);
    EXPECT_EQ(defaults.fragment_context, GUMBO_TAG_LAST);
}

} // namespace
} // namespace tovalo::platform::dl
