// Code nested in code: literals, script and style elements, Markdown fences,
// variable bindings, escapes, and the depth the nesting stops at.
#include "chat/presentation/syntax/shell/embedded_ranges/embedded_ranges.hpp"
#include "chat/presentation/syntax/shell/embedded_ranges/recursive/inference.hpp"
#include "chat/presentation/syntax/shell/embedded_ranges/recursive/regions.hpp"

#include "support/cpu_time.hpp"
#include "support/heap_peak.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace tovalo::chat::presentation::syntax::shell::embedded_ranges::recursive {
namespace {

using Language = ShellEmbeddedCodeLanguage;

struct Region {
    std::string text;  // the slice of the examined text (ASCII texts only)
    Language language;
    bool operator==(const Region&) const = default;
};

std::ostream& operator<<(std::ostream& out, const Region& r) { return out << name(r.language) << " '" << r.text << "'"; }

std::vector<Region> regions_of(std::string_view text, Language language) {
    std::vector<Region> out;
    for (const auto& range : embedded_regions(text, language)) {
        out.push_back({std::string(text.substr(range.start_utf16, range.end_utf16 - range.start_utf16)), range.language});
    }
    return out;
}

int depth_of(const std::vector<ShellEmbeddedCodeRange>& ranges) {
    int deepest = 0;
    std::vector<std::pair<const ShellEmbeddedCodeRange*, int>> pending;
    for (const auto& range : ranges) pending.push_back({&range, 1});
    while (!pending.empty()) {
        const auto [range, depth] = pending.back();
        pending.pop_back();
        deepest = std::max(deepest, depth);
        for (const auto& child : range->children) pending.push_back({&child, depth + 1});
    }
    return deepest;
}

TEST(EmbeddedRegions, TopLevelRegionsByLanguage) {
    struct Case {
        Language language;
        std::string text;
        std::vector<Region> expected;
    };
    const Case cases[] = {
        {Language::Python, "", {}},
        {Language::Awk, "{ print \"SELECT a FROM t\" }", {}},
        // The shell scanner's ranges, not a Bash parse.
        {Language::Bash, "python3 -c 'print(1)'", {{"print(1)", Language::Python}}},
        {Language::Bash, "q=\"SELECT a FROM t\"", {{"SELECT a FROM t", Language::Sql}}},
        {Language::Markdown, "```py\nx = 1\ny = 2\n```\n", {{"x = 1\n", Language::Python}, {"y = 2\n", Language::Python}}},
        {Language::Markdown, "```python extra words\nx = 1\n```\n", {{"x = 1\n", Language::Python}}},
        {Language::Markdown, "```Python\nx = 1\n```\n", {}},
        {Language::Markdown, "```\nx = 1\n```\n", {}},
        {Language::Markdown, "text\n\n    x = 1\n", {}},
        // Re-indented by the parser: not the source's bytes.
        {Language::Markdown, "  ```py\n  x = 1\n  ```\n", {}},
        {Language::Markdown, "```py\nx = 1", {{"x = 1", Language::Python}}},
        {Language::Html, "<script lang='ts'>let a = 1</script>", {{"let a = 1", Language::Typescript}}},
        {Language::Html, "<script type=\"ts\">let a = 1</script>", {{"let a = 1", Language::Typescript}}},
        {Language::Html, "<script type=\"text/typescript\">let a</script>", {{"let a", Language::Typescript}}},
        {Language::Html, "<script>let a = 1</script>", {{"let a = 1", Language::Javascript}}},
        {Language::Html, "<style>p { color: red }</style>", {{"p { color: red }", Language::Css}}},
        {Language::Html, "<script></script>", {}},
        // One range per text piece between the interpolations.
        {Language::Tsx, "const v = html`<b>${a}</b><i>${b}</i>`;",
         {{"<b>", Language::Html}, {"</b><i>", Language::Html}, {"</i>", Language::Html}}},
        {Language::Tsx, "const v = html`${a}`;", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(regions_of(c.text, c.language), c.expected);
    }
}

TEST(EmbeddedRegions, BashGivesTheScannerRanges) {
    const std::string text = "python3 -c 'db.execute(\"SELECT a FROM t\")'";
    EXPECT_EQ(embedded_regions(text, Language::Bash), shell_embedded_code_ranges(text));
}

TEST(EmbeddedRegions, PathBoundToAVariableWithinItsScope) {
    struct Case {
        std::string text;
        std::vector<Region> expected;
    };
    const Case cases[] = {
        {"p = Path(\"out/tool.py\")\np.write_text(\"x = compute()\")\n", {{"x = compute()", Language::Python}}},
        {"def make():\n    p = Path(\"out/tool.py\")\n\np.write_text(\"x = compute()\")\n", {}},
        // Bound later to something that is not a file of code: forgotten.
        {"p = Path(\"out/tool.py\")\np = other\np.write_text(\"x = compute()\")\n", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(regions_of(c.text, Language::Python), c.expected);
    }
}

TEST(EmbeddedRegions, EscapedLiteralIsExaminedDecoded) {
    const std::string text = R"(const o = { cmd: "python3 -c \"db.execute('SELECT a FROM t')\"" };)";
    const auto ranges = embedded_regions(text, Language::Tsx);
    ASSERT_EQ(ranges.size(), 1u);
    const auto& range = ranges[0];
    EXPECT_EQ(range.language, Language::Bash);
    ASSERT_TRUE(range.decoded);
    const std::string decoded = R"x(python3 -c "db.execute('SELECT a FROM t')")x";
    EXPECT_EQ(range.decoded->text, decoded);
    // Children index the decoded text: the program, and the query within it.
    ASSERT_EQ(range.children.size(), 1u);
    const auto& program = range.children[0];
    EXPECT_EQ(decoded.substr(program.start_utf16, program.end_utf16 - program.start_utf16),
              "db.execute('SELECT a FROM t')");
    ASSERT_EQ(program.children.size(), 1u);
    EXPECT_EQ(program.children[0].language, Language::Sql);
}

TEST(EmbeddedRegions, CharacterBeyondTheBasicPlaneCountsTwoUnits) {
    const std::string text = "y = \"\U0001F600\"\nx = \"SELECT a FROM t\"\n";
    const auto ranges = embedded_regions(text, Language::Python);
    ASSERT_EQ(ranges.size(), 1u);
    const auto bytes = text.find("SELECT");
    EXPECT_EQ(ranges[0].start_utf16, bytes - 2);
    EXPECT_EQ(ranges[0].end_utf16, bytes - 2 + 15);
}

TEST(ShellEmbeddedCodeRanges, PythonProgramWithAQueryInside) {
    const std::string command = R"x(python3 -c "db.execute('SELECT a FROM t')")x";
    const auto ranges = shell_embedded_code_ranges(command);
    ASSERT_EQ(ranges.size(), 1u);
    EXPECT_EQ(ranges[0].language, Language::Python);
    const auto program = command.substr(ranges[0].start_utf16, ranges[0].end_utf16 - ranges[0].start_utf16);
    ASSERT_EQ(ranges[0].children.size(), 1u);
    const auto& query = ranges[0].children[0];
    EXPECT_EQ(query.language, Language::Sql);
    EXPECT_EQ(program.substr(query.start_utf16, query.end_utf16 - query.start_utf16), "SELECT a FROM t");
    EXPECT_TRUE(query.children.empty());
}

TEST(ShellEmbeddedCodeRanges, HostileNestingEndsBoundedAndWhole) {
    // Rust raw strings nest without escapes: fifty programs, each in a
    // string of the one around it, written to a file through a here-document.
    std::string program = "fn g() {}";
    for (int level = 1; level <= 50; ++level) {
        const std::string hashes(static_cast<std::size_t>(level), '#');
        program = "fn f() {\n    let s = r" + hashes + "\"\n" + program + "\n\"" + hashes + ";\n}";
    }
    const auto nested = shell_embedded_code_ranges("cat > deep.rs <<'EOF'\n" + program + "\nEOF\n");
    ASSERT_EQ(nested.size(), 1u);
    EXPECT_EQ(depth_of(nested), kMaxNestingDepth);

    // Python programs that run Python programs through a here-document, each
    // in a string of the one around it: the nesting stops at the limit however
    // deep it goes. Two ranges a level, so five levels pass the limit.
    const auto escaped = [](std::string_view text) {
        std::string out;
        for (const char c : text) {
            if (c == '"' || c == '\\') out += '\\';
            out += c;
        }
        return out;
    };
    std::string python = "x = 1";
    for (int level = 1; level <= 5; ++level) {
        const std::string end = "E" + std::to_string(level);
        python = "x = \"\"\"python3 - <<'" + end + "'\n" + escaped(python) + "\n" + end + "\n\"\"\"";
    }
    const auto programs = shell_embedded_code_ranges("python3 - <<'EOF'\n" + python + "\nEOF\n");
    ASSERT_EQ(programs.size(), 1u);
    EXPECT_EQ(depth_of(programs), kMaxNestingDepth);

    const std::string brackets(100'000, '[');
    const std::string closing(100'000, ']');
    for (const auto& document : {"cat > deep.json <<'EOF'\n" + brackets + closing + "\nEOF\n",
                                 "python3 - <<'EOF'\nx = " + brackets + "'SELECT a FROM t'" + closing + "\nEOF\n",
                                 "cat > deep.html <<'EOF'\n" + std::string(20'000, '<') + "div>\nEOF\n"}) {
        const auto ranges = shell_embedded_code_ranges(document);
        EXPECT_EQ(ranges.size(), 1u);
    }
}

using testing::thread_cpu_time;

std::string repeated(std::string_view part, int times) {
    std::string out;
    for (int i = 0; i < times; ++i) out += part;
    return out;
}

// Every literal looked for its surroundings in every entry of each object
// around it and in each of its ancestors up to the root: wide and deep trees
// cost their size squared (2,000 entries of one object took 35 s, 2,000
// nested calls more than a minute). Each object and call is now read once
// and the search stops a few dozen ancestors up, so each input here takes
// about a second or less.
TEST(EmbeddedRegions, WideAndDeepTreesCostLinearTime) {
    struct Case {
        std::string name;
        std::string text;
        Language language;
    };
    std::string wide_object = "d = {";
    for (int i = 0; i < 4000; ++i) wide_object += "\"k" + std::to_string(i) + "\": \"SELECT a FROM t\", ";
    const std::vector<Case> cases = {
        {"an object of 4,000 entries", wide_object + "}\n", Language::Python},
        {"a call of 8,000 arguments", "f(" + repeated("\"abc def\", ", 8000) + ")\n", Language::Python},
        {"2,000 nested calls", "x = " + repeated("p.write(\"abc\", ", 2000) + repeated(")", 2000) + "\n",
         Language::Python},
        {"2,000 nested objects",
         "const o = " + repeated("{\"cmd\": \"ls -la\", \"x\": ", 2000) + repeated("}", 2000) + ";", Language::Tsx},
        {"2,000 nested lists", "x = " + repeated("[\"abc\", ", 2000) + repeated("]", 2000) + "\n", Language::Python},
        {"64,000 commands in a chain", repeated("a;", 64000), Language::Bash},
    };
    for (const auto& c : cases) {
        const auto start = thread_cpu_time();
        (void)(c.language == Language::Bash ? shell_embedded_code_ranges(c.text) : embedded_regions(c.text, c.language));
        const auto elapsed = thread_cpu_time() - start;
        EXPECT_LT(elapsed, std::chrono::seconds(10))
            << c.name << " took " << std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count() << " ms";
    }
}

// A chain of commands costs time linear in its length (about 21 us a byte
// under the sanitizer): four times the commands take about four times as
// long, where a walk quadratic in the chain would take sixteen.
TEST(EmbeddedRegions, ACommandChainCostsTimeLinearInItsLength) {
    const auto cpu_time_of = [](int commands) {
        const std::string text = repeated("a;", commands);
        const auto start = thread_cpu_time();
        (void)shell_embedded_code_ranges(text);
        return thread_cpu_time() - start;
    };
    const auto quarter = cpu_time_of(16'000);
    const auto whole = cpu_time_of(64'000);
    EXPECT_LT(whole, 8 * quarter + std::chrono::milliseconds(200))
        << std::chrono::duration_cast<std::chrono::milliseconds>(quarter).count() << " ms, then "
        << std::chrono::duration_cast<std::chrono::milliseconds>(whole).count() << " ms";
}

// A literal's surroundings are looked for up to kMaxContextAncestors
// ancestors, a file path bound to a variable up to kMaxBindings variables.
TEST(EmbeddedRegions, ContextIsLookedForWithinItsLimits) {
    const auto written_in_lists = [](std::size_t lists) {
        return "write_file(\"tool.py\", " + std::string(lists, '[') + "\"x = compute()\"" + std::string(lists, ']') +
               ")\n";
    };
    // The call is the literal's (lists + 2)th ancestor.
    const std::size_t within = inference::kMaxContextAncestors - 2;
    EXPECT_EQ(regions_of(written_in_lists(within), Language::Python),
              (std::vector<Region>{{"x = compute()", Language::Python}}));
    EXPECT_EQ(regions_of(written_in_lists(within + 1), Language::Python), std::vector<Region>{});

    const auto after_variables = [](std::size_t variables) {
        std::string text;
        for (std::size_t i = 0; i < variables; ++i) text += "v" + std::to_string(i) + " = Path(\"v.py\")\n";
        return text + "p = Path(\"out/tool.py\")\np.write_text(\"x = compute()\")\n";
    };
    EXPECT_EQ(regions_of(after_variables(kMaxBindings - 1), Language::Python),
              (std::vector<Region>{{"x = compute()", Language::Python}}));
    EXPECT_EQ(regions_of(after_variables(kMaxBindings), Language::Python), std::vector<Region>{});
}

// Each assignment looked at its whole value, and values nest: a chain of
// 8 KB of Python assignments took 69 s, nested JavaScript functions of 30 KB
// 38 s, nested Rust blocks of 17.6 KB in a here-document 20 s. Each node's
// language is now worked out once per walk: four times the text costs about
// four times as much, where it cost sixteen.
TEST(EmbeddedRegions, NestedAssignmentsCostLinearTime) {
    struct Case {
        std::string name;
        std::function<std::string(int)> text;
        std::optional<Language> language;  // none: a shell command
    };
    const auto rust_blocks = [](int levels) {
        std::string value = "\"x.rs\"";
        for (int i = 0; i < levels; ++i) value = "{ let a = " + value + "; a }";
        return "cat > a.rs <<'EOF'\nfn main() { let a = " + value + "; }\nEOF\n";
    };
    const std::vector<Case> cases = {
        {"chained Python assignments", [](int n) { return repeated("a=", n) + "\"x.sh\"\n"; }, Language::Python},
        {"nested JavaScript functions",
         [](int n) { return repeated("var a=function(){", n) + "var b=\"x.js\";" + repeated("}", n) + "\n"; },
         Language::Javascript},
        {"nested Rust blocks in a here-document", rust_blocks, std::nullopt},
    };
    const auto least_cost = [](const Case& c, int n) {
        const std::string text = c.text(n);
        auto least = std::chrono::nanoseconds::max();
        for (int run = 0; run < 2; ++run) {
            const auto start = thread_cpu_time();
            (void)(c.language ? embedded_regions(text, *c.language) : shell_embedded_code_ranges(text));
            least = std::min(least, thread_cpu_time() - start);
        }
        return least;
    };
    for (const auto& c : cases) {
        const auto quarter = least_cost(c, 500);
        const auto whole = least_cost(c, 2000);
        EXPECT_LT(whole, 8 * quarter + std::chrono::milliseconds(50))
            << c.name << ": " << std::chrono::duration_cast<std::chrono::milliseconds>(quarter).count() << " ms, then "
            << std::chrono::duration_cast<std::chrono::milliseconds>(whole).count() << " ms";
    }
}

// Every function scope copied the bindings around it: 256 bindings of
// 1,000-character names and 4,000 nested lambdas (287 KB) took 1.58 GiB.
// Scopes share the bindings now and names that long are not kept: the walk
// holds about as much as the tree it walks.
TEST(EmbeddedRegions, NestedScopesShareTheBindingsAroundThem) {
    std::string text;
    for (int i = 0; i < 256; ++i) text += std::string(1000, 'v') + std::to_string(i) + " = Path(\"v.py\")\n";
    text += "f = " + repeated("lambda: ", 4000) + "0\n";
    const auto peak = testing::peak_heap_bytes_of([&] { (void)embedded_regions(text, Language::Python); });
    ASSERT_TRUE(peak);
    EXPECT_LT(*peak, 64 * text.size()) << *peak << " bytes";

    // Within a scope a binding may change; leaving it restores the one before.
    const auto bound_in = [](std::size_t name_bytes) {
        const std::string name(name_bytes, 'p');
        return name + " = Path(\"out/tool.py\")\ndef f():\n    " + name + " = other\n    g = lambda: 0\n" + name +
               ".write_text(\"x = compute()\")\n";
    };
    EXPECT_EQ(regions_of(bound_in(kMaxBindingNameBytes), Language::Python),
              (std::vector<Region>{{"x = compute()", Language::Python}}));
    EXPECT_EQ(regions_of(bound_in(kMaxBindingNameBytes + 1), Language::Python), std::vector<Region>{});
}

} // namespace
} // namespace tovalo::chat::presentation::syntax::shell::embedded_ranges::recursive
