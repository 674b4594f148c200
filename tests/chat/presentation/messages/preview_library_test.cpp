// The Markdown previews without cmark-gfm, each case in a process of its own
// where it was never opened (the death tests' child): the preview says which
// library is missing, and the process goes on.
#include "chat/presentation/messages/preview.hpp"

#include "platform/dl/libraries.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace tovalo::chat::presentation::messages {
namespace {

TEST(MessagePreviewDeathTest, WithoutCmarkGfmThePreviewNamesTheLibrary) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    for (auto* library : {&platform::dl::libcmark, &platform::dl::libcmark_extensions}) {
        SCOPED_TRACE(library->file());
        EXPECT_EXIT(
            {
                if (!library->open_instead_for_tests("libtovalo-no-such-library.so.1")) std::exit(2);
                const auto preview = message_preview(std::string("**Fixed** the build."), std::nullopt);
                if (!preview || !preview->starts_with("No preview: libtovalo-no-such-library.so.1 cannot be opened")) {
                    std::fprintf(stderr, "previewed as: %s\n", preview ? preview->c_str() : "(none)");
                    std::exit(1);
                }
                if (library->unchecked_calls_for_tests() != 0) std::exit(3);
                std::exit(0);
            },
            ::testing::ExitedWithCode(0), "");
    }
}

} // namespace
} // namespace tovalo::chat::presentation::messages
