// The shared tree-construction suite of HTML parsers (html5lib-tests), read
// through the parse the document save runs: every document case must build
// the suite's tree, and the save's parse-error step must refuse exactly the
// pages whose case lists an error. Fragment cases (the program parses whole
// documents) and those that read the page with scripting off (the parse
// reads it as a reader that runs scripts) are not among them, nor those that
// need a script engine (scripted/).
//
// TOVALO_HTML5LIB_TESTS names where the build expects the suite; where it is
// not checked out, the test says so and is skipped.
#include "platform/html/document.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

namespace tovalo::platform::html {
namespace {

struct SuiteCase {
    std::string file;
    std::size_t index = 0;  // 1-based, in its file
    std::string data;
    std::size_t errors = 0;
    bool fragment = false;
    bool script_off = false;
    std::string document;
};

std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    std::size_t start = 0;
    while (start <= text.size()) {
        const std::size_t end = text.find('\n', start);
        if (end == std::string::npos) {
            if (start < text.size()) lines.push_back(text.substr(start));
            break;
        }
        lines.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return lines;
}

bool is_section(const std::string& line) {
    static constexpr std::array<std::string_view, 7> kSections{
        "#data", "#errors", "#new-errors", "#document-fragment", "#script-off", "#script-on", "#document"};
    return std::find(kSections.begin(), kSections.end(), line) != kSections.end();
}

std::string joined(const std::vector<std::string>& lines, std::size_t from, std::size_t to) {
    std::string out;
    for (std::size_t i = from; i < to; ++i) {
        if (i > from) out.push_back('\n');
        out.append(lines[i]);
    }
    return out;
}

// The cases of one file of the suite's format (its tree-construction/README.md).
std::vector<SuiteCase> read_cases(const std::filesystem::path& path, const std::string& name) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    const std::vector<std::string> lines = lines_of(text.str());
    std::vector<SuiteCase> cases;
    std::size_t i = 0;
    while (i < lines.size()) {
        if (lines[i] != "#data") {
            ++i;
            continue;
        }
        SuiteCase read;
        read.file = name;
        read.index = cases.size() + 1;
        std::size_t at = ++i;
        while (at < lines.size() && lines[at] != "#errors") ++at;
        read.data = joined(lines, i, at);
        i = at + 1;
        while (i < lines.size() && lines[i] != "#document") {
            const std::string& line = lines[i];
            if (line == "#document-fragment") read.fragment = true;
            else if (line == "#script-off") read.script_off = true;
            else if (!is_section(line) && !line.empty()) ++read.errors;
            ++i;
        }
        // The tree runs up to the blank line before the next case (a text in
        // it may hold blank lines of its own).
        const std::size_t tree = ++i;
        while (i < lines.size() && !(lines[i].empty() && (i + 1 == lines.size() || lines[i + 1] == "#data"))) ++i;
        read.document = joined(lines, tree, i);
        cases.push_back(std::move(read));
    }
    return cases;
}

// The suite's name of an attribute: its local name after its namespace's
// designator ("xlink href"), where it is in one.
std::string attribute_dump_name(const Attribute& attribute) {
    std::string_view designator;
    switch (attribute.ns) {
    case AttributeNamespace::None: return attribute.name;
    case AttributeNamespace::XLink: designator = "xlink"; break;
    case AttributeNamespace::Xml: designator = "xml"; break;
    case AttributeNamespace::Xmlns: designator = "xmlns"; break;
    }
    const std::size_t colon = attribute.name.find(':');
    return fmt::format("{} {}", designator, colon == std::string::npos ? attribute.name : attribute.name.substr(colon + 1));
}

void dump_node(const Node& node, std::size_t depth, std::string& out);

void dump_children(const Node& node, std::size_t depth, std::string& out) {
    for (const Node* child : node.children) dump_node(*child, depth, out);
}

void line(std::string& out, std::size_t depth, std::string_view text) {
    if (!out.empty()) out.push_back('\n');
    out.append("| ");
    out.append(depth * 2, ' ');
    out.append(text);
}

void dump_node(const Node& node, std::size_t depth, std::string& out) {
    switch (node.kind) {
    case NodeKind::Document: dump_children(node, depth, out); return;
    case NodeKind::Doctype: return;  // written by dump() from the document
    case NodeKind::Text: line(out, depth, fmt::format("\"{}\"", node.data)); return;
    case NodeKind::Comment: line(out, depth, fmt::format("<!-- {} -->", node.data)); return;
    case NodeKind::Element: break;
    }
    const std::string_view prefix = node.ns == Namespace::Svg ? "svg " : node.ns == Namespace::MathMl ? "math " : "";
    line(out, depth, fmt::format("<{}{}>", prefix, node.name));
    std::vector<std::pair<std::string, std::string>> attributes;
    for (const auto& attribute : node.attributes) {
        attributes.emplace_back(attribute_dump_name(attribute), attribute.value);
    }
    std::sort(attributes.begin(), attributes.end());
    for (const auto& [name, value] : attributes) line(out, depth + 1, fmt::format("{}=\"{}\"", name, value));
    if (node.is_html("template")) {
        line(out, depth + 1, "content");
        dump_children(node, depth + 2, out);
        return;
    }
    dump_children(node, depth + 1, out);
}

// The tree in the suite's dump format.
std::string dump(const Document& document) {
    std::string out;
    for (const Node* child : document.root().children) {
        if (child->kind == NodeKind::Doctype) {
            const bool ids = !document.doctype_public_id().empty() || !document.doctype_system_id().empty();
            line(out, 0,
                 ids ? fmt::format("<!DOCTYPE {} \"{}\" \"{}\">", child->name, document.doctype_public_id(),
                                   document.doctype_system_id())
                     : fmt::format("<!DOCTYPE {}>", child->name));
            continue;
        }
        dump_node(*child, 0, out);
    }
    return out;
}

// The lines of `expected` and `actual` side by side where they part.
std::string tree_diff(const std::string& expected, const std::string& actual) {
    const auto a = lines_of(expected);
    const auto b = lines_of(actual);
    std::size_t first = 0;
    while (first < a.size() && first < b.size() && a[first] == b[first]) ++first;
    std::string out = fmt::format("trees part at line {}\n--- expected\n", first + 1);
    for (std::size_t i = first; i < a.size() && i < first + 8; ++i) out.append(a[i]).push_back('\n');
    out.append("+++ parsed\n");
    for (std::size_t i = first; i < b.size() && i < first + 8; ++i) out.append(b[i]).push_back('\n');
    return out;
}

std::vector<SuiteCase> document_cases(const std::filesystem::path& root) {
    std::vector<std::filesystem::path> files;
    for (const auto& entry : std::filesystem::directory_iterator(root)) {
        if (entry.is_regular_file() && entry.path().extension() == ".dat") files.push_back(entry.path());
    }
    std::sort(files.begin(), files.end());
    std::vector<SuiteCase> cases;
    for (const auto& file : files) {
        for (auto& read : read_cases(file, file.filename().string())) {
            if (!read.fragment && !read.script_off) cases.push_back(std::move(read));
        }
    }
    return cases;
}

TEST(HtmlConformance, EveryDocumentCaseBuildsTheSuitesTreeAndVerdict) {
    const std::filesystem::path root = std::filesystem::path(TOVALO_HTML5LIB_TESTS) / "tree-construction";
    std::error_code error;
    if (!std::filesystem::is_directory(root, error)) {
        GTEST_SKIP() << "the shared HTML tree-construction suite is not checked out at " << root.string();
    }
    const std::vector<SuiteCase> cases = document_cases(root);
    ASSERT_GT(cases.size(), 1'000u) << "the suite at " << TOVALO_HTML5LIB_TESTS << " holds too few cases";
    std::size_t failed = 0;
    for (const SuiteCase& suite_case : cases) {
        const std::string where = fmt::format("{} case {}", suite_case.file, suite_case.index);
        auto parsed = parse_document(suite_case.data);
        if (!parsed) {
            ADD_FAILURE() << where << ": refused: " << parsed.error() << "\n" << suite_case.data;
            ++failed;
            continue;
        }
        const std::string tree = dump(*parsed);
        const bool refused = !parsed->errors().empty();
        const bool tree_ok = tree == suite_case.document;
        // A page without a doctype has an error: five cases of webkit02.dat
        // list none, leaving that one out.
        const bool verdict_ok = refused == (suite_case.errors > 0 || !parsed->has_doctype());
        if (tree_ok && verdict_ok) continue;
        ++failed;
        std::string report = fmt::format("{}:\n{}\n", where, suite_case.data);
        if (!tree_ok) report.append(tree_diff(suite_case.document, tree));
        if (!verdict_ok) {
            report.append(refused ? fmt::format("refused, the suite lists no error: {}\n",
                                                parsed->errors().front().description)
                                  : fmt::format("clean, the suite lists {} errors\n", suite_case.errors));
        }
        ADD_FAILURE() << report;
    }
    EXPECT_EQ(failed, 0u) << "of " << cases.size() << " document cases";
}

} // namespace
} // namespace tovalo::platform::html
