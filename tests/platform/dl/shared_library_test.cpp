/*
 * Opens shared objects by path and by soname and binds symbols from one, pinning what the error
 * text must contain as well as the outcome. An opened library is handed to a binder, which fills
 * typed function pointers and keeps its first failure.
 */
#include "platform/dl/shared_library.hpp"

#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>

namespace tovalo::platform::dl {
namespace {

TEST(SharedLibrary, AMissingOrBrokenFileIsRefusedWithTheLinkersReason) {
    testing::TempDir dir;
    const auto missing = (dir.path() / "missing.so").string();
    auto opened = open_library(missing);
    ASSERT_FALSE(opened);
    EXPECT_NE(opened.error().find(missing), std::string::npos) << opened.error();
    EXPECT_NE(opened.error().find("No such file"), std::string::npos) << opened.error();

    const auto broken = (dir.path() / "broken.so").string();
    // The temporary stream closes at the end of this statement, so the text is on disk before the
    // library is opened.
    std::ofstream(broken) << "not a shared library\n";
    opened = open_library(broken);
    ASSERT_FALSE(opened);
    EXPECT_NE(opened.error().find(broken), std::string::npos) << opened.error();
}

TEST(SharedLibrary, SymbolsAreBoundUntilTheFirstMissingOne) {
    auto libc = open_library("libc.so.6");
    ASSERT_TRUE(libc) << libc.error();
    SymbolBinder binder(*libc);
    decltype(&::strlen) length = nullptr;
    decltype(&::strlen) missing = nullptr;
    decltype(&::strlen) after = nullptr;
    binder.bind(length, "strlen");
    ASSERT_NE(length, nullptr);
    EXPECT_EQ(length("four"), 4u);
    EXPECT_EQ(binder.error(), "");
    binder.bind(missing, "tovalo_no_such_symbol");
    // libc does have this symbol, as the first bind showed, so a null `after` can only come from
    // the earlier failure.
    binder.bind(after, "strlen");
    EXPECT_EQ(missing, nullptr);
    EXPECT_EQ(after, nullptr);
    EXPECT_NE(binder.error().find("tovalo_no_such_symbol"), std::string::npos) << binder.error();
}

} // namespace
} // namespace tovalo::platform::dl
