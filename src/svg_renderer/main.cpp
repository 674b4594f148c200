// tovalo-svg-renderer: draws one SVG image for a phone rendition, in a
// process of its own so that a drawing past its time limit can be killed.
#include "svg_renderer/drawing.hpp"

#include <sys/prctl.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <string>
#include <vector>

int main(int argc, char** argv) {
    // A drawing never outlives the program that asked for it.
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    std::signal(SIGPIPE, SIG_IGN);
    // A crafted image may declare any size: one drawing never takes more
    // memory than its budget, whatever it asks for.
    if (!tovalo::svg_renderer::limit_address_space(tovalo::svg_renderer::kDrawingAddressSpaceBudget)) {
        std::fputs("Failed to draw the SVG image: its memory could not be limited", stderr);
        return tovalo::svg_renderer::kExitFailed;
    }
    return tovalo::svg_renderer::run_svg_renderer(std::vector<std::string>(argv, argv + argc));
}
