// "read_diagram_design": its declaration, the answers it reads from the
// catalogue and the two error texts.
#include "services/agent_tools/html_document/diagram_design/diagram_design.hpp"

#include "platform/json/json.hpp"
#include "services/agent_tools/html_document/diagram_design/catalogue.hpp"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

namespace tovalo::services::agent_tools::html_document::diagram_design {
namespace {

using nlohmann::json;

// Pins the tool's declaration, its answers and its refusals against the same catalogue that the
// tool serves. The declaration test fixes the names a caller may choose; the catalogue test then
// checks that each entry behind a name has the parts of a guide. The last two tests send arguments
// through `read`, which gives either JSON text or an error sentence, and compare the whole result.
// The tests share no state and can run in any order.
TEST(DiagramDesign, OffersTheCatalogueNamesInOrderWithoutDeferredLoading) {
    const json spec = tool_spec();
    EXPECT_EQ(spec.at("type"), "function");
    EXPECT_EQ(spec.at("name"), "read_diagram_design");
    EXPECT_EQ(spec.at("description"),
              "Read a bundled diagram layout before drawing it. Choose diagramType from the catalog. Use "
              "semantic-patterns for queues, policy decisions, trust boundaries, or lifecycle recovery. This reads "
              "only bundled guidance and does not change the document. Apply the Tovalo authoring guide to its "
              "styling, phone layout, interaction, and review.");
    EXPECT_FALSE(spec.contains("deferLoading"));
    // JSON arrays compare element by element, so a reordered name fails just as a missing one
    // does. The order is not alphabetical: semantic-patterns stands first.
    const std::vector<std::string> names{
        "semantic-patterns", "architecture-delta", "architecture", "axonometric-plan", "bar", "data-flow",
        "db-schema", "dependency", "deployment", "dp-integration", "dp-security-matrix", "er", "exploded",
        "fishbone", "flowchart", "gantt", "heatmap", "high-level", "it-state", "journey", "kanban", "layers",
        "line", "loop", "medallion", "nested", "org-chart", "polar", "process", "pyramid", "quadrant", "radar",
        "sankey", "scatter", "sequence", "state", "story-map", "swimlane", "timeline", "tree", "treemap",
        "uml-class", "venn", "wardley", "waterfall"};
    // The nested braces build JSON by shape: a list of pairs that start with a string becomes an
    // object, while the lone string after "required" becomes a one-element array.
    const json schema = {{"type", "object"},
                         {"additionalProperties", false},
                         {"properties", {{"diagramType", {{"type", "string"}, {"enum", names}}}}},
                         {"required", {"diagramType"}}};
    EXPECT_EQ(spec.at("inputSchema"), schema);
    // The four members are type, name, description and inputSchema; a fifth under any name fails
    // here.
    EXPECT_EQ(spec.size(), 4U);
}

TEST(DiagramDesign, EveryReferenceIsAMarkdownGuideWithItsParts) {
    std::set<std::string_view> seen;
    for (const auto& entry : catalogue()) {
        SCOPED_TRACE(entry.name);
        // `insert` reports false in `second` when the name is already in the set, so a duplicate
        // fails under its own name.
        EXPECT_TRUE(seen.insert(entry.name).second);
        EXPECT_TRUE(entry.reference.starts_with("# ")) << entry.reference.substr(0, 40);
        EXPECT_NE(entry.reference.find("\n\nBest for: "), std::string_view::npos);
        // The line feeds on both sides make each heading a whole line of level two: "### Examples"
        // or "## Examples of use" does not match.
        for (const std::string_view section : {"\n## Layout conventions\n", "\n## Anti-patterns\n", "\n## Examples\n"}) {
            EXPECT_NE(entry.reference.find(section), std::string_view::npos) << section;
        }
    }
    EXPECT_EQ(seen.size(), kDiagramTypeCount);
    // The first entry must be the guide with the routing table, which ties this check to the
    // catalogue's order.
    const std::string_view routing = catalogue().front().reference;
    EXPECT_NE(routing.find("| What the system does | Draw it as | Reference |"), std::string_view::npos);
}

TEST(DiagramDesign, AnswersTheEntryAsCompactJsonWithSortedMembers) {
    const auto answer = read(json{{"diagramType", "swimlane"}});
    ASSERT_TRUE(answer.has_value()) << answer.error();
    std::string_view swimlane;
    for (const auto& entry : catalogue()) {
        if (entry.name == "swimlane") swimlane = entry.reference;
    }
    // nlohmann's default object keeps its keys sorted, so the dump begins with "application"
    // however the members are listed here.
    const json expected = {{"application", kApplicationNote},
                           {"diagramType", "swimlane"},
                           {"reference", swimlane},
                           {"source", kSource}};
    // Compares bytes, so spacing and member order count; the parse below compares only the
    // content.
    EXPECT_EQ(*answer, platform::json::dump(expected));
    EXPECT_TRUE(answer->starts_with(R"({"application":"Use this source for layout and meaning. )"));
    EXPECT_EQ(MUST(platform::json::parse(*answer)), expected);

    // A one-element array is taken as the arguments by position and must answer as the named form
    // does.
    EXPECT_EQ(read(json::array({"journey"})), read(json{{"diagramType", "journey"}}));
    const auto line = read(json{{"diagramType", "line"}});
    ASSERT_TRUE(line.has_value());
    EXPECT_NE(line->find("# Line chart"), std::string::npos);
}

TEST(DiagramDesign, RefusesUnknownTypesAndMalformedRequests) {
    constexpr std::string_view kUnknown = "Unknown diagramType. Choose a name from the diagram catalog.";
    struct Case {
        std::string name;
        json arguments;
        std::string error;
    };
    // Names match exactly, with no case folding or trimming, so "Swimlane" and " swimlane" get the
    // unknown-type sentence. Faults of shape get the other prefix and their detail: an array of 0
    // or 2 elements names its length, and an extra key is refused even beside a valid diagramType.
    const std::vector<Case> cases{
        {"capitalised", {{"diagramType", "Swimlane"}}, std::string(kUnknown)},
        {"padded", {{"diagramType", " swimlane"}}, std::string(kUnknown)},
        {"a second key", {{"diagramType", "swimlane"}, {"theme", "dark"}},
         "Invalid diagram design request: unknown field `theme`, expected `diagramType`"},
        {"empty array", json::array(), "Invalid diagram design request: invalid length 0, expected struct ReadArguments with 1 element"},
        {"two elements", json::array({"journey", "line"}),
         "Invalid diagram design request: invalid length 2, expected struct ReadArguments with 1 element"},
        {"missing", json::object(), "Invalid diagram design request: missing field `diagramType`"},
        {"a number", {{"diagramType", 5}}, "Invalid diagram design request: invalid type: integer `5`, expected a string"},
        {"a string", "journey", "Invalid diagram design request: invalid type: string \"journey\", expected struct ReadArguments"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto answer = read(c.arguments);
        // Stops the whole test if a case is accepted, because `error()` may be read only when
        // there is no value.
        ASSERT_FALSE(answer.has_value());
        EXPECT_EQ(answer.error(), c.error);
    }
}

} // namespace
} // namespace tovalo::services::agent_tools::html_document::diagram_design
