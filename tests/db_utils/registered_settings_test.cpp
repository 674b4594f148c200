// The answer given when the desktop database is asked for before start-up
// registered it: one helper makes it, and no other source writes its text.
#include "db_utils/registered_settings.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <string>

namespace tovalo::db_utils {
namespace {

namespace fs = std::filesystem;

TEST(DatabaseNotReady, OneHelperWritesTheTextAndNoOtherSourceRepeatsIt) {
    EXPECT_EQ(database_not_ready(), AppError::database_error("The desktop database is not ready."));

    const fs::path src = TOVALO_SOURCE_DIR;
    ASSERT_TRUE(fs::is_directory(src)) << src;
    std::set<std::string> holding;
    for (const auto& entry : fs::recursive_directory_iterator(src)) {
        const auto ext = entry.path().extension();
        if (!entry.is_regular_file() || (ext != ".cpp" && ext != ".hpp")) continue;
        std::ifstream in(entry.path(), std::ios::binary);
        const std::string text(std::istreambuf_iterator<char>(in), {});
        if (text.find("database is not ready") != std::string::npos)
            holding.insert(fs::relative(entry.path(), src).generic_string());
    }
    EXPECT_EQ(holding, (std::set<std::string>{"db_utils/registered_settings.cpp", "db_utils/registered_settings.hpp"}));
}

} // namespace
} // namespace tovalo::db_utils
