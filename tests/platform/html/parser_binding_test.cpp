// gumbo as the program runs it: linked in from its archive, with the calls
// that make its error records bound by the link to the parse's own sink. No
// libgumbo on the system takes part in a parse, however it was linked, and
// the records the program reads are the size and shape this gumbo makes them.
#include "platform/html/document.hpp"
#include "platform/html/gumbo_errors.hpp"
#include "platform/html/parse_arena.hpp"

#include "support/scoped_env.hpp"

#include <gtest/gtest.h>
#include <gumbo.h>

#include <link.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace tovalo::platform::html {
namespace {

using namespace std::chrono_literals;

struct Fault {
    std::string_view maker;  // the object of libgumbo.a whose call records it
    std::string_view html;
    std::string_view description;
};

// One page for each object of gumbo that records errors: each calls
// gumbo_add_error in another object, error.o, so each call is one the link
// binds.
constexpr Fault kFaults[] = {
    {"utf8.o", "<!doctype html><p>a\xFF</p>", "invalid UTF-8 at line 1, column 20"},
    {"char_ref.o", "<!doctype html><p>&#;</p>", "a numeric character reference without digits at line 1, column 19"},
    {"tokenizer.o", "<!doctype html><p class=a class=b>x</p>", "duplicate attribute \"class\" at line 1, column 27"},
    {"parser.o", "<!doctype html><p>a</span></p>", "unexpected end tag </span> at line 1, column 20"},
};

// What differs from the expected error of each fault, empty when none does.
std::string unreported_faults() {
    std::string differences;
    for (const Fault& fault : kFaults) {
        const auto document = parse_document(fault.html);
        if (!document) {
            differences += std::string(fault.maker) + ": refused as " + document.error() + "\n";
        } else if (document->errors().size() != 1 || document->errors().front().description != fault.description) {
            differences += std::string(fault.maker) + ": " + std::to_string(document->errors().size()) + " errors, " +
                           (document->errors().empty() ? "none" : document->errors().front().description) + "\n";
        }
    }
    return differences;
}

// The file names of the objects loaded in this process.
std::vector<std::string> loaded_objects() {
    std::vector<std::string> names;
    dl_iterate_phdr(
        [](dl_phdr_info* info, std::size_t, void* out) {
            if (info->dlpi_name && *info->dlpi_name) static_cast<std::vector<std::string>*>(out)->push_back(info->dlpi_name);
            return 0;
        },
        &names);
    return names;
}

std::string_view file_name(std::string_view path) {
    const auto slash = path.rfind('/');
    return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

TEST(HtmlParserBinding, EachErrorReachesTheParseWithNoSharedGumboLoaded) {
    EXPECT_EQ(unreported_faults(), "");
    for (const std::string& object : loaded_objects()) {
        EXPECT_FALSE(file_name(object).starts_with("libgumbo")) << object << " is loaded";
    }
}

// A libgumbo that binds its own calls (TOVALO_SYMBOLIC_GUMBO, tests/CMakeLists.txt),
// first on the library path and preloaded, so that its definitions come
// before every other library's: the parse still reports each error. The case
// runs in a process of its own (the death tests' child), started with that
// environment.
TEST(HtmlParserBindingDeathTest, ASymbolicGumboFirstOnTheLibraryPathChangesNoReport) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const std::string library = TOVALO_SYMBOLIC_GUMBO;
    const std::string folder(library.substr(0, library.rfind('/')));
    const testing::ScopedEnv path("LD_LIBRARY_PATH", folder.c_str());
    const testing::ScopedEnv preload("LD_PRELOAD", library.c_str());
    EXPECT_EXIT(
        {
            bool loaded = false;
            for (const std::string& object : loaded_objects()) loaded = loaded || object == library;
            if (!loaded) {
                std::fprintf(stderr, "%s was not loaded\n", library.c_str());
                std::exit(1);
            }
            const std::string differences = unreported_faults();
            if (!differences.empty()) {
                std::fprintf(stderr, "%s", differences.c_str());
                std::exit(1);
            }
            std::exit(0);
        },
        ::testing::ExitedWithCode(0), "");
}

// gumbo's allocations by address, for a parse that makes its own records.
struct Allocations {
    std::unordered_map<void*, std::size_t> sizes;

    static void* allocate(void* self, std::size_t size) {
        void* piece = std::malloc(size);
        static_cast<Allocations*>(self)->sizes[piece] = size;
        return piece;
    }
    static void release(void* self, void* piece) {
        static_cast<Allocations*>(self)->sizes.erase(piece);
        std::free(piece);
    }
};

// Takes the stack of open elements that each tree-building record holds.
class StackSink final : public ParseErrorSink {
public:
    bool take(const void* gumbo_error) override {
        const GumboVector* stack = gumbo_errors::tag_stack_of(const_cast<void*>(gumbo_error));
        std::vector<GumboTag> tags;
        for (unsigned i = 0; i < stack->length; ++i) {
            tags.push_back(static_cast<GumboTag>(reinterpret_cast<std::uintptr_t>(stack->data[i])));
        }
        stacks.push_back(std::move(tags));
        return true;
    }
    std::vector<std::vector<GumboTag>> stacks;
};

// The program declares gumbo's error record itself (its header keeps it
// private): the record it hands gumbo to fill is as large as those gumbo
// allocates itself, and a tree-building record's copy of the open elements
// lies where the declaration says.
TEST(HtmlParserBinding, TheDeclaredErrorRecordIsTheOneThisGumboMakes) {
    for (const Fault& fault : kFaults) {
        SCOPED_TRACE(fault.maker);
        Allocations allocations;
        GumboOptions options = kGumboDefaultOptions;
        options.allocator = &Allocations::allocate;
        options.deallocator = &Allocations::release;
        options.userdata = &allocations;
        GumboOutput* output = gumbo_parse_with_options(&options, fault.html.data(), fault.html.size());
        ASSERT_NE(output, nullptr);
        ASSERT_EQ(output->errors.length, 1U);
        EXPECT_EQ(allocations.sizes.at(output->errors.data[0]), gumbo_errors::kRecordBytes);
        gumbo_destroy_output(&options, output);
    }

    StackSink sink;
    ParseArena arena(ParseBudget{1u << 30, 10s});
    ASSERT_NE(parse_in_arena(arena, kGumboDefaultOptions, "<!doctype html><div><p>a</span></p></div>", &sink), nullptr);
    ASSERT_EQ(sink.stacks.size(), 1U);
    EXPECT_EQ(sink.stacks.front(),
              (std::vector<GumboTag>{GUMBO_TAG_HTML, GUMBO_TAG_BODY, GUMBO_TAG_DIV, GUMBO_TAG_P}));
}

} // namespace
} // namespace tovalo::platform::html
