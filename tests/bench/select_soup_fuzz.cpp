// Not a test of the suite (ctest never runs it; the build makes it only when
// asked): parses a million pages of select soup (tag_soup.hpp) and prints
// each that the parser refuses for one of its own assertions, which no page
// may reach (gumbo's assertions are on in every build). Pages it finds
// belong among the cases of todays_rules_test.cpp.
//
//   tovalo_select_soup_fuzz [pages] [seed]
#include "platform/html/document.hpp"
#include "platform/html/parse_budget.hpp"
#include "platform/html/tag_soup.hpp"

#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>

int main(int argc, char** argv) {
    using namespace tovalo;
    const unsigned long pages = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 1'000'000;
    const unsigned seed = argc > 2 ? static_cast<unsigned>(std::strtoul(argv[2], nullptr, 10)) : 1;
    const std::string fault = platform::html::describe_parse_stop(platform::html::ParseStop::ParserFault, {});
    std::mt19937 random(seed);
    unsigned long faults = 0;
    for (unsigned long i = 0; i < pages; ++i) {
        const std::string page = testing::select_soup(random, 16 + random() % 64);
        const auto parsed = platform::html::parse_document(page);
        if (!parsed && parsed.error() == fault && ++faults <= 20) std::printf("%s\n", page.c_str());
    }
    std::printf("%lu of %lu pages reach an assertion of the parser (seed %u)\n", faults, pages, seed);
    return faults == 0 ? 0 : 1;
}
