// The test helper that runs a case as a user without privileges: what the
// case records reaches the calling test, as failures at their own places.
#include "support/temp_dir.hpp"
#include "support/unprivileged.hpp"

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

namespace tovalo::testing {
namespace {

// Runs `body` through the helper and returns what the calling test would
// have recorded; inside the child the recorded results travel through the
// pipe instead, so there is nothing to check there.
std::vector<::testing::TestPartResult> recorded(const std::function<void()>& body) {
    ::testing::TestPartResultArray got;
    {
        ::testing::ScopedFakeTestPartResultReporter reporter(
            ::testing::ScopedFakeTestPartResultReporter::INTERCEPT_ALL_THREADS, &got);
        run_as_unprivileged_user(body);
    }
    std::vector<::testing::TestPartResult> out;
    for (int i = 0; i < got.size(); ++i) out.push_back(got.GetTestPartResult(i));
    return out;
}

TEST(RunAsUnprivilegedUser, FailuresReachTheCallerWithTheirMessagesAndPlaces) {
    constexpr int kNonFatalLine = __LINE__ + 1;
    const auto non_fatal = [] { EXPECT_EQ(1, 2) << "a non-fatal one"; };
    const auto got = recorded([&] {
        // A folder of the case's own, readable only by the user it runs as.
        TempDir tmp;
        struct stat st {};
        ASSERT_EQ(::stat(tmp.path().c_str(), &st), 0);
        EXPECT_NE(::geteuid(), 0u) << "the case runs with the superuser's rights";
        EXPECT_EQ(st.st_uid, ::geteuid());
        // A write the superuser could make and the user cannot.
        ::chmod(tmp.path().c_str(), 0500);
        EXPECT_FALSE(std::ofstream(tmp.path() / "refused").is_open());
        ::chmod(tmp.path().c_str(), 0700);
        non_fatal();
        ASSERT_TRUE(false) << "a fatal one";
        ADD_FAILURE() << "never reached";
    });
    if (in_unprivileged_child()) return;
    ASSERT_EQ(got.size(), 2u) << (got.empty() ? "" : got[0].message());
    const auto& first = got[0];
    EXPECT_EQ(first.type(), ::testing::TestPartResult::kNonFatalFailure);
    EXPECT_NE(std::string(first.message()).find("a non-fatal one"), std::string::npos) << first.message();
    EXPECT_EQ(std::string(first.file_name()), __FILE__);
    EXPECT_EQ(first.line_number(), kNonFatalLine);
    const auto& second = got[1];
    EXPECT_EQ(second.type(), ::testing::TestPartResult::kFatalFailure);
    EXPECT_NE(std::string(second.message()).find("a fatal one"), std::string::npos) << second.message();
}

TEST(RunAsUnprivilegedUser, AnExceptionIsAFailure) {
    const auto got = recorded([] { throw std::runtime_error("boom"); });
    if (in_unprivileged_child()) return;
    ASSERT_EQ(got.size(), 1u);
    EXPECT_NE(std::string(got[0].message()).find("the case ended by an exception: boom"),
              std::string::npos)
        << got[0].message();
}

TEST(RunAsUnprivilegedUser, AChildThatDiesBeforeReportingIsAFailure) {
    const auto got = recorded([] { std::_Exit(3); });
    if (in_unprivileged_child()) return;
    ASSERT_EQ(got.size(), 1u);
    EXPECT_NE(std::string(got[0].message()).find("ended (exit status 3) before it reported the case"),
              std::string::npos)
        << got[0].message();
}

} // namespace
} // namespace tovalo::testing
