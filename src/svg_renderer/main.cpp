// tovalo-svg-renderer: draws one SVG image for a phone rendition, in a
// process of its own so that a drawing past its time limit can be killed.
#include "svg_renderer/drawing.hpp"

#include <sys/prctl.h>
#include <unistd.h>

#include <csignal>
#include <string>
#include <vector>

int main(int argc, char** argv) {
    // A drawing never outlives the program that asked for it.
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    std::signal(SIGPIPE, SIG_IGN);
    return tovalo::svg_renderer::run_svg_renderer(std::vector<std::string>(argv, argv + argc));
}
