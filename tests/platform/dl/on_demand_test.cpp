#include "platform/dl/on_demand.hpp"

#include "platform/dl/libraries.hpp"
#include "platform/image/image.hpp"
#include "platform/net/http_client.hpp"
#include "platform/net/tls_client.hpp"
#include "platform/shell/services/url_rules.hpp"

#include "support/image_fixtures.hpp"

#include <gtest/gtest.h>

#include <openssl/evp.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>

namespace tovalo::platform::dl {
namespace {

constexpr const char* kMissing = "libtovalo-no-such-library.so.1";

template <class T>
Result<void> outcome(const Result<T>& result) {
    if (!result) return Err(result.error());
    return {};
}

TEST(OnDemandLibrary, ASymbolIsLookedUpInTheRequiredLibrary) {
    OnDemandLibrary libm("libm.so.6");
    auto* cosine = reinterpret_cast<double (*)(double)>(libm.symbol("cos"));
    ASSERT_NE(cosine, nullptr);
    EXPECT_DOUBLE_EQ(cosine(0.0), 1.0);
    EXPECT_EQ(libm.symbol("tovalo_no_such_symbol"), nullptr);
}

// A library that cannot be opened, or lacks a function forwarded to it, is an
// error that names it, the same at every require; nothing is bound, and the
// process goes on.
TEST(OnDemandLibrary, AMissingLibraryOrFunctionIsAnErrorNamingTheLibrary) {
    OnDemandLibrary missing(kMissing);
    for (int attempt = 0; attempt < 2; ++attempt) {
        auto required = missing.require();
        ASSERT_FALSE(required);
        EXPECT_EQ(required.error().kind(), ErrorKind::InitializationError);
        EXPECT_TRUE(required.error().detail().starts_with(std::string(kMissing) + " cannot be opened: "))
            << required.error().detail();
        EXPECT_NE(required.error().detail().find("cannot open shared object file"), std::string::npos)
            << required.error().detail();
    }

    OnDemandLibrary libm("libm.so.6");
    ForwardedFunction cosine(libm, "cos");
    ForwardedFunction absent(libm, "tovalo_no_such_symbol");
    [[maybe_unused]] const ForwardedFunction::Listed listed[] = {ForwardedFunction::Listed(cosine),
                                                                 ForwardedFunction::Listed(absent)};
    auto required = libm.require();
    ASSERT_FALSE(required);
    EXPECT_TRUE(required.error().detail().starts_with("libm.so.6 cannot be used: ")) << required.error().detail();
    EXPECT_NE(required.error().detail().find("undefined symbol: tovalo_no_such_symbol"), std::string::npos)
        << required.error().detail();
}

TEST(OnDemandLibrary, RequireBindsEveryForwardedFunctionAtOnce) {
    OnDemandLibrary libm("libm.so.6");
    ForwardedFunction cosine(libm, "cos");
    ForwardedFunction sine(libm, "sin");
    [[maybe_unused]] const ForwardedFunction::Listed listed[] = {ForwardedFunction::Listed(cosine),
                                                                 ForwardedFunction::Listed(sine)};
    ASSERT_TRUE(libm.require());
    EXPECT_DOUBLE_EQ(reinterpret_cast<double (*)(double)>(cosine.address())(0.0), 1.0);
    EXPECT_DOUBLE_EQ(reinterpret_cast<double (*)(double)>(sine.address())(0.0), 0.0);
    EXPECT_EQ(libm.unchecked_calls_for_tests(), 0);
}

// A call during the start's static initialisation may come before the
// function's file listed it for its library: it is looked up on its own.
TEST(OnDemandLibrary, AFunctionNotListedYetIsLookedUpOnItsOwn) {
    OnDemandLibrary libm("libm.so.6");
    ForwardedFunction cosine(libm, "cos");
    ASSERT_TRUE(libm.require());
    EXPECT_DOUBLE_EQ(reinterpret_cast<double (*)(double)>(cosine.address())(0.0), 1.0);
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
}

// Each case runs in a process of its own (the death tests' child), where no
// library has been required yet: `library` is replaced by one that does not
// exist, and the feature must answer with its error, naming that library,
// and return. The child reports what it saw on stderr and exits 0 only when
// all held.
void expect_the_feature_fails_and_the_process_goes_on(OnDemandLibrary& library,
                                                      const std::function<Result<void>()>& feature) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            if (!library.open_instead_for_tests(kMissing)) {
                std::fprintf(stderr, "%s was required before the case\n", library.file());
                std::exit(2);
            }
            const auto answer = feature();
            if (answer) {
                std::fprintf(stderr, "the feature succeeded without its library\n");
                std::exit(3);
            }
            if (answer.error().detail().find(kMissing) == std::string::npos) {
                std::fprintf(stderr, "the error does not name the library: %s\n", answer.error().detail().c_str());
                std::exit(4);
            }
            if (library.unchecked_calls_for_tests() != 0) {
                std::fprintf(stderr, "a forwarder was called before the feature's check\n");
                std::exit(5);
            }
            std::exit(0);
        },
        ::testing::ExitedWithCode(0), "");
}

TEST(OnDemandLibraryDeathTest, AGifDecodeWithoutGiflibFailsAndTheProcessGoesOn) {
    expect_the_feature_fails_and_the_process_goes_on(libgif, [] {
        const auto bytes = testing::images::gif(4, 2, {{.width = 4, .height = 2}});
        return outcome(image::decode(image::ImageFormat::Gif, bytes, 1 << 20));
    });
    expect_the_feature_fails_and_the_process_goes_on(libgif, [] {
        const auto bytes = testing::images::gif(4, 2, {{.width = 4, .height = 2}});
        return outcome(image::read_info(image::ImageFormat::Gif, bytes));
    });
}

TEST(OnDemandLibraryDeathTest, ATlsContextWithoutOpensslFailsAndTheProcessGoesOn) {
    for (auto* library : {&libssl, &libcrypto}) {
        SCOPED_TRACE(library->file());
        expect_the_feature_fails_and_the_process_goes_on(
            *library, [] { return outcome(net::tls::make_client_context("")); });
    }
}

TEST(OnDemandLibraryDeathTest, ARequestWithoutLibcurlFailsAndTheProcessGoesOn) {
    expect_the_feature_fails_and_the_process_goes_on(libcurl, []() -> Result<void> {
        auto client = net::HttpClient::create();
        if (!client) return Err(client.error());
        // Nothing listens there: the library's error comes first.
        return outcome((*client)->send(net::HttpRequest::get("http://127.0.0.1:9/")));
    });
}

// The URL rules read URLs with libcurl's parser: without it, a link is not
// refused as unreadable but fails with the library's error.
TEST(OnDemandLibraryDeathTest, TheUrlRulesWithoutLibcurlFailNamingIt) {
    const auto initialization = [](Result<std::string> answer) -> Result<void> {
        if (!answer) {
            if (answer.error().kind() != ErrorKind::InitializationError)
                std::fprintf(stderr, "answered as %s\n", answer.error().to_string().c_str());
            if (answer.error().kind() != ErrorKind::InitializationError) std::exit(6);
            return Err(answer.error());
        }
        return {};
    };
    expect_the_feature_fails_and_the_process_goes_on(
        libcurl, [&] { return initialization(shell::services::check_opener_url("https://example.com/a")); });
    expect_the_feature_fails_and_the_process_goes_on(
        libcurl, [&] { return initialization(shell::services::normalize_origin("HTTPS://Example.com:443")); });
    expect_the_feature_fails_and_the_process_goes_on(libcurl, [&] {
        return initialization(shell::services::FetchScope{}.check("https://example.com/a"));
    });
}

// A forwarder whose callers have no error to take (the content digests)
// still ends the process when its library cannot be opened, naming both.
TEST(OnDemandLibraryDeathTest, AnUncheckedCallOfAMissingLibraryEndsTheProcessNamingIt) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(
        {
            (void)libcrypto.open_instead_for_tests(kMissing);
            (void)EVP_sha256();
        },
        "EVP_sha256 is called, but libtovalo-no-such-library\\.so\\.1 cannot be opened: .*cannot open shared object "
        "file");
}

} // namespace
} // namespace tovalo::platform::dl
