// Drawing a scene without librsvg, in a process of its own where it was
// never opened (the death tests' child): the drawing fails with an error
// naming the library, and the process goes on.
#include "services/agent_tools/explainer_video/scenes/librsvg.hpp"
#include "services/agent_tools/explainer_video/scenes/render.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>

namespace tovalo::services::agent_tools::explainer_video::scenes {
namespace {

TEST(LibrsvgDeathTest, WithoutLibrsvgADrawingFailsNamingTheLibrary) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            if (!librsvg.open_instead_for_tests("libtovalo-no-such-library.so.1")) std::exit(2);
            const auto frame = render_svg("<svg xmlns='http://www.w3.org/2000/svg'/>");
            if (frame || !frame.error().starts_with(
                             "The SVG cannot be drawn: libtovalo-no-such-library.so.1 cannot be opened")) {
                std::fprintf(stderr, "answered: %s\n", frame ? "a frame" : frame.error().c_str());
                std::exit(1);
            }
            if (librsvg.unchecked_calls_for_tests() != 0) std::exit(3);
            std::exit(0);
        },
        ::testing::ExitedWithCode(0), "");
}

} // namespace
} // namespace tovalo::services::agent_tools::explainer_video::scenes
