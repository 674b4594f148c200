// The repository queries without libgit2, in a process of their own where it
// was never opened (the death tests' child): the query fails with an error
// naming the library, and the process goes on.
#include "utils/git/commands.hpp"
#include "utils/git/libgit2.hpp"

#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>

namespace tovalo::utils::git {
namespace {

TEST(Libgit2DeathTest, WithoutLibgit2AQueryFailsNamingTheLibrary) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            if (!libgit2.open_instead_for_tests("libtovalo-no-such-library.so.1")) std::exit(2);
            // std::exit runs no destructor of this scope: the folder goes first.
            const int code = [] {
                testing::TempDir dir;
                const auto branch = get_current_branch(dir.path());
                if (branch || branch.error().detail().find("libtovalo-no-such-library.so.1 cannot be opened") ==
                                  std::string::npos) {
                    std::fprintf(stderr, "answered: %s\n",
                                 branch ? branch->c_str() : branch.error().to_string().c_str());
                    return 1;
                }
                if (opens_as_repository(dir.path())) return 3;
                if (libgit2.unchecked_calls_for_tests() != 0) return 4;
                return 0;
            }();
            std::exit(code);
        },
        ::testing::ExitedWithCode(0), "");
}

} // namespace
} // namespace tovalo::utils::git
