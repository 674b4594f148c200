// The worker's instruction texts: their fixed sentences, the catalog of every
// diagram type, and an example page that the content checks accept.
#include "services/agent_tools/html_document/worker/instructions.hpp"

#include "services/agent_tools/html_document/diagram_design/catalogue.hpp"
#include "services/agent_tools/html_document/document/content_checks.hpp"

#include <gtest/gtest.h>

namespace tovalo::services::agent_tools::html_document::worker {
namespace {

// A catalogue name counts only when it opens a table row: the search needs a line break, a bar,
// the name and another bar. The same name in running text or in a later cell would not match, so a
// new catalogue entry without its own row fails here, and the message prints its name.
TEST(WorkerInstructionTextsTest, TheGuideCatalogsEveryDiagramType) {
    const std::string_view guide = diagram_design_guide();
    EXPECT_TRUE(guide.starts_with("# Diagram design for Tovalo\n\nChoose a diagram by the reader's question. Use the "
                                  "catalog below, then call read_diagram_design with its diagramType before drawing."));
    for (const auto& entry : diagram_design::catalogue()) {
        EXPECT_NE(guide.find("\n| " + std::string(entry.name) + " | "), std::string_view::npos) << entry.name;
    }
    // The multiplication sign is not ASCII and the search compares bytes, so a plain letter x in
    // the guide would fail.
    EXPECT_NE(guide.find("390×844 and at 1280×900"), std::string_view::npos);
}

TEST(WorkerInstructionTextsTest, TheRulesHoldTheirFixedSentencesAndAnExampleThatPassesTheChecks) {
    const std::string_view rules = html_document_rules();
    for (const std::string_view sentence : {
             "You are the tool-managed document worker.",
             "A document that uses the stylesheet as it is looks correct; a document that replaces it does not.",
             "Write one self-contained HTML file: doctype, html lang, head title, one viewport meta with "
             "width=device-width, initial-scale=1, and a body that contains only main.",
             "Do not write controls, timers, or attributes whose names start with data-tvo- for a walkthrough; the "
             "runtime owns them.",
             "never invent a link",
         }) {
        EXPECT_NE(rules.find(sentence), std::string_view::npos) << sentence;
    }
    EXPECT_TRUE(rules.starts_with("# HTML document rules\n"));
    EXPECT_TRUE(rules.ends_with("The stylesheet and the runtime script (both already in every saved document; never "
                                "copy them into your HTML)"));
    // The opening fence is eight bytes long: three backticks, four letters and a line break. With
    // start at 100, the HTML begins at 108, and an end at 500 gives a count of 392.
    const auto start = rules.find("```html\n");
    const auto end = rules.find("```", start + 8);
    // When the fence is missing, start is npos and start + 8 wraps round to a small number. The
    // find above can bear that, but substr could not cut the right text, so the test stops here.
    ASSERT_NE(start, std::string_view::npos);
    const auto example = rules.substr(start + 8, end - start - 8);
    const auto prepared = document::prepare_document(example);
    EXPECT_TRUE(prepared) << prepared.error();
}

TEST(WorkerInstructionTextsTest, TheIntroTellsTheWorkerHowItsJobEnds) {
    const std::string_view intro = worker_intro();
    EXPECT_TRUE(intro.starts_with("You are the document worker for Tovalo's Explainers feature."));
    // Each sentence may stand anywhere in the intro; their order is not checked.
    for (const std::string_view sentence : {"A save alone does not complete the task.",
                                            "End with one short completion sentence; do not output HTML in your final "
                                            "message."}) {
        EXPECT_NE(intro.find(sentence), std::string_view::npos) << sentence;
    }
}

} // namespace
} // namespace tovalo::services::agent_tools::html_document::worker
