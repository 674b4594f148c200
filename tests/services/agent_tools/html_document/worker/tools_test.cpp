// The document worker's tools on real drafts and a real preview: saves and
// edits as numbered drafts, screenshots that count only for the draft they
// show, the review rules, progress, and the commit.
#include "services/agent_tools/html_document/worker/tools.hpp"

#include "platform/html/parse_budget.hpp"
#include "platform/net/http_client.hpp"
#include "services/agent_tools/html_document/document/content_checks.hpp"
#include "services/agent_tools/html_document/storage/metadata.hpp"
#include "services/agent_tools/html_document/worker/preview.hpp"
#include "services/agent_tools/worker_core/saved/saved.hpp"
#include "support/temp_dir.hpp"
#include "worker_fixtures.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fstream>
#include <set>
#include <sstream>

namespace tovalo::services::agent_tools::html_document::worker {
namespace {

using nlohmann::json;
using chat::contracts::ChatHtmlDocumentPhase;
using testing_support::valid_page;
namespace fs = std::filesystem;

// Binary mode keeps the bytes as they are, which the byte mark and size comparisons rely on. A
// file that cannot be opened reads as empty text, not as an error.
std::string file_text(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// Directory iteration has no fixed order, so the names go into a sorted set that can be compared
// whole. Subfolders would show up by name but are not entered.
std::set<std::string> files_in(const fs::path& folder) {
    std::set<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder)) names.insert(entry.path().filename().string());
    return names;
}

class DocumentWorkerToolsTest : public ::testing::Test {
protected:
    // The tools_ initializer calls this, so it may only use dir_, which is declared before tools_.
    fs::path root() const { return dir_.path() / "agent-documents"; }

    // For saves that must succeed: a refusal throws, which ends the test with the refusal's text
    // instead of letting later checks run on a draft that does not exist.
    json saved(const json& arguments) {
        auto answer = tools_->save(arguments);
        if (!answer) throw std::runtime_error("save failed: " + answer.error());
        return json::parse(*answer);
    }
    // The counterpart of saved(): it takes the answer of a call that must fail and throws when the
    // call succeeded, so an unexpected success cannot pass as an empty message.
    std::string refusal(std::expected<std::string, std::string> answer) {
        if (answer) throw std::runtime_error("unexpected success: " + *answer);
        return answer.error();
    }
    // A screenshot of the current draft's preview at `window` px.
    std::string shoot(std::uint64_t window, std::uint64_t content) {
        // The draft number taken at the start is used for both the record and the address, so the
        // screenshot is a fresh one as long as no save comes between. Tests of stale screenshots
        // call the two steps themselves.
        const auto draft = tools_->begin_browser_check();
        return tools_->record_delivered_screenshot(draft, tools_->preview().draft_url(draft), PageWidths{window, content});
    }
    // No limitations are given, which a checked review allows. Whether finish() accepts it then
    // depends on the screenshots taken before.
    json checked(std::vector<std::string> checks = {"layout"}) { return {{"visualReview", "checked"}, {"checks", checks}}; }
    // The title, brief and engine show up again in the commit test, in the result and in the
    // metadata. Changing them here means changing those expectations.
    CommitDetails details() const {
        CommitDetails out;
        out.title = "Queue drain";
        out.brief = "Explain the drain.";
        out.session_id = "session-1";
        out.run_id = "run-1";
        out.project_directory = "/work/project";
        out.engine = runtime::ChatAgent::Claude;
        return out;
    }

    // The order matters twice: root() needs this folder while tools_ is being built, and tools_ is
    // destroyed first, before its files' folder.
    tovalo::testing::TempDir dir_;
    std::unique_ptr<DocumentWorkerTools> tools_ = testing_support::new_tools(root());
};

TEST_F(DocumentWorkerToolsTest, ASaveWritesTheNextDraftAndServesItAtItsNumberedAddress) {
    const std::string page = valid_page();
    // The refused page takes no number, as the next save is still draft 1.
    EXPECT_EQ(refusal(tools_->save({{"html", "<p>no viewport</p>"}})).empty(), false);
    const json first = saved({{"html", page}});
    // The reported size is that of the prepared document and not of the text passed in, so the
    // expectation is computed from the same preparation.
    const std::string prepared = *document::prepare_document(page);
    EXPECT_EQ(first, (json{{"draft", 1},
                           {"htmlBytes", prepared.size()},
                           {"previewUrl", tools_->preview().url() + "?draft=1"},
                           {"reviewRequired", kReviewRequired}}));
    // Saving identical HTML again still makes a new draft; nothing compares it with the one
    // before.
    EXPECT_EQ(saved({{"html", page}})["draft"], 2);

    auto progress = tools_->progress(runtime::ChatAgent::Codex, true);
    ASSERT_TRUE(progress);
    // After two saves the path ends in plain draft.html: the number is part of the preview
    // address, not of the file name.
    const fs::path draft_file = fs::path(*progress->path);
    EXPECT_EQ(draft_file.filename(), "draft.html");
    EXPECT_EQ(file_text(draft_file), prepared);

    auto client = MUST(platform::net::HttpClient::create());
    const auto served = MUST(client->send(platform::net::HttpRequest::get(tools_->preview().draft_url(2))));
    EXPECT_EQ(served.status, 200);
    EXPECT_NE(served.body.find("How the queue drains"), std::string::npos);
}

// The draft written and served is the author's text with the head block
// spliced in: each form keeps its text, its last text too, where the author
// wrote it.
TEST_F(DocumentWorkerToolsTest, ASavedDraftKeepsTheTextOfItsFormsInThem) {
    // Two shapes are covered: text that follows a label inside a form, and a form that holds
    // nothing but text.
    const std::string forms = "<form><label>Name <input name=\"n\"></label> (required)</form><form>text</form>";
    saved({{"html", valid_page(forms)}});
    auto progress = tools_->progress(runtime::ChatAgent::Codex, true);
    ASSERT_TRUE(progress);
    const std::string draft = file_text(fs::path(*progress->path));
    // The search string runs from the heading through both forms to the closing main tag, so text
    // moved out of a form, or anything inserted between them, would make it fail.
    EXPECT_NE(draft.find("<h1>How the queue drains</h1>" + forms + "</main>"), std::string::npos) << draft;
    auto client = MUST(platform::net::HttpClient::create());
    const auto served = MUST(client->send(platform::net::HttpRequest::get(tools_->preview().draft_url(1))));
    EXPECT_NE(served.body.find(forms), std::string::npos) << served.body;
}

// A page that begins with a byte order mark (an editor's habit) is saved,
// the mark kept where the author put it, and a revision of a document whose
// text begins with one edits it as any other.
TEST_F(DocumentWorkerToolsTest, APageThatBeginsWithAByteOrderMarkIsSavedWithItAndRevised) {
    const std::string mark = "\xEF\xBB\xBF";
    saved({{"html", mark + valid_page("<p>marked</p>")}});
    auto progress = tools_->progress(runtime::ChatAgent::Codex, true);
    ASSERT_TRUE(progress);
    // The expected file is the mark followed by the preparation of the page without it. The mark
    // thus stays at the very first byte and does not change how the rest is prepared.
    EXPECT_EQ(file_text(fs::path(*progress->path)), mark + *document::prepare_document(valid_page("<p>marked</p>")));

    // These tools start from existing HTML, so the edit below works before anything was saved. The
    // assignment also replaces the tools and the preview used so far.
    tools_ = testing_support::new_tools(root(), mark + valid_page("<p>saved</p>"));
    const auto edited = tools_->edit({{"edits", {{{"find", "saved"}, {"replace", "revised"}}}}});
    ASSERT_TRUE(edited.has_value()) << edited.error();
    progress = tools_->progress(runtime::ChatAgent::Codex, true);
    ASSERT_TRUE(progress);
    EXPECT_EQ(file_text(fs::path(*progress->path)), mark + *document::prepare_document(valid_page("<p>revised</p>")));
}

TEST_F(DocumentWorkerToolsTest, SaveArgumentsAreReadStrictlyInEitherForm) {
    // An array with the page as its one element is the positional form of the same arguments.
    EXPECT_EQ(saved(json::array({valid_page()}))["draft"], 1);
    // The shapes refused are a number for html, an unknown key, an empty object, an empty array, a
    // second array element and a bare string. They share one prefix, and the rest of the message
    // is left open.
    for (const json& arguments : {json{{"html", 3}}, json{{"html", valid_page()}, {"extra", true}}, json::object(),
                                  json::array(), json::array({valid_page(), "x"}), json("html")}) {
        EXPECT_TRUE(refusal(tools_->save(arguments)).starts_with("Invalid HTML document: ")) << arguments.dump();
    }
    // Blank text has the right type, so it passes the reading of the arguments and gets a sentence
    // of its own.
    EXPECT_EQ(refusal(tools_->save({{"html", " \n\t "}})), "html must contain a complete document.");
    EXPECT_EQ(saved({{"html", valid_page()}})["draft"], 2) << "refusals leave the draft number alone";
}

TEST_F(DocumentWorkerToolsTest, EditsApplyInOrderAllOrNothing) {
    // No draft exists yet, but the empty list is reported first: the edits themselves are looked
    // at before the draft they would apply to.
    EXPECT_EQ(refusal(tools_->edit({{"edits", json::array()}})), "edits must contain at least one edit.");
    EXPECT_EQ(refusal(tools_->edit({{"edits", {{{"find", "a"}, {"replace", "b"}}}}})),
              "There is no draft to edit yet. Save the document with save_html_document first.");
    saved({{"html", valid_page("<p>one</p><p>two</p><p>aaa</p>")}});

    struct Case {
        json edits;
        std::string message;
    };
    // Edits are numbered from 1 in the messages. In the second case "one" matches and only the
    // second edit fails, yet the first is not kept. In the third, "<p>" occurs once for each of
    // the three paragraphs, so the place to change is not clear.
    for (const auto& c : std::vector<Case>{
             {{{{"find", ""}, {"replace", "x"}}}, "Edit 1: find must not be empty."},
             {{{{"find", "one"}, {"replace", "1"}}, {{"find", "missing"}, {"replace", "x"}}},
              "Edit 2: find is not in the latest draft. No edit was saved."},
             {{{{"find", "<p>"}, {"replace", "<p> "}}},
              "Edit 1: find matches 3 places. Add context so that it matches one place. No edit was saved."},
         }) {
        EXPECT_EQ(refusal(tools_->edit({{"edits", c.edits}})), c.message) << c.edits.dump();
    }
    // An edit without replace is refused while the arguments are read, so no text is searched for.
    EXPECT_TRUE(refusal(tools_->edit({{"edits", {{{"find", "x"}}}}})).starts_with("Invalid document edits: "));

    // The second find exists only after the first edit; "aa" matches "aaa" once.
    const json edited = json::parse(*tools_->edit(
        {{"edits", {{{"find", "one"}, {"replace", "uno"}}, {{"find", "uno</p><p>two"}, {"replace", "uno</p><p>dos"}},
                    json::array({"aa", "b"})}}}));
    // Draft 2 directly after draft 1: none of the refused edits above took a number.
    EXPECT_EQ(edited["draft"], 2);
    auto client = MUST(platform::net::HttpClient::create());
    const auto served = MUST(client->send(platform::net::HttpRequest::get(tools_->preview().draft_url(2))));
    EXPECT_NE(served.body.find("<p>uno</p><p>dos</p><p>ba</p>"), std::string::npos) << served.body;
}

// A save runs under the state lock, and its whole parse (the parse and the
// tree it hands out) is held to one budget: a page whose tree passes the
// memory budget (paragraphs whose text opens again the formatting elements
// the paragraph before them closed, six elements for each "<p>x") is refused
// with the budget's sentence, by a save and by an edit, and the next save
// and edit go on.
TEST_F(DocumentWorkerToolsTest, APageBeyondTheSavesBudgetIsRefusedAndTheWorkerGoesOn) {
    std::string reopened = "<p><b><i><u><s>";
    // Sixteen thousand repeats of four bytes add only 64,000 bytes of text, but at six each they
    // make about 96,000 tree elements. The page is refused for what its tree needs, not for its
    // length.
    for (int i = 0; i < 16'000; ++i) reopened += "<p>x";
    const std::string beyond = valid_page(reopened);
    // The budget is worked out from the size of the input, so the number in the sentence must be
    // computed from this page and cannot be written as a constant.
    const std::string sentence =
        fmt::format("Fix the HTML before saving: parsing it needs more than {} MiB of memory.",
                    platform::html::parse_memory_budget(beyond.size()) / 1'048'576);
    EXPECT_EQ(refusal(tools_->save({{"html", beyond}})), sentence);
    EXPECT_EQ(saved({{"html", valid_page()}})["draft"], 1);
    // Replacing the default paragraph of valid_page() turns the draft into exactly the page
    // refused above. The size is the same, and so are the budget and the sentence.
    EXPECT_EQ(refusal(tools_->edit({{"edits", {{{"find", "<p>First.</p>"}, {"replace", reopened}}}}})), sentence);
    // The refused edit left draft 1 as it was: "First." is still found in it, and the result is
    // draft 2.
    const json edited = json::parse(*tools_->edit({{"edits", {{{"find", "First."}, {"replace", "Second."}}}}}));
    EXPECT_EQ(edited["draft"], 2);
}

TEST_F(DocumentWorkerToolsTest, ARevisionEditsTheSavedDocumentsAuthoredHtml) {
    // With starting HTML the first edit needs no save before it, and its result is the first draft
    // of this run.
    tools_ = testing_support::new_tools(root(), valid_page("<p>saved</p>"));
    const json edited = json::parse(*tools_->edit({{"edits", {{{"find", "saved"}, {"replace", "revised"}}}}}));
    EXPECT_EQ(edited["draft"], 1);
}

TEST_F(DocumentWorkerToolsTest, AScreenshotCountsOnlyForTheDraftItShows) {
    saved({{"html", valid_page()}});
    // A draft is already saved, yet with false as the second argument the phase is still Starting;
    // with true the saved draft counts and it is Drafting.
    EXPECT_EQ(tools_->progress(runtime::ChatAgent::Codex, false)->document.phase, ChatHtmlDocumentPhase::Starting);
    EXPECT_EQ(tools_->progress(runtime::ChatAgent::Codex, true)->document.phase, ChatHtmlDocumentPhase::Drafting);

    const std::string stale =
        "Host review: this screenshot does not show the latest saved draft, so it does not count as a review. Open "
        "the latest previewUrl and take the screenshot again.";
    // Three ways not to match draft 1: the address shows another draft, there is no address, and
    // draft 0, which no save produces. All get the same sentence.
    EXPECT_EQ(tools_->record_delivered_screenshot(1, tools_->preview().draft_url(2), PageWidths{390, 390}), stale);
    EXPECT_EQ(tools_->record_delivered_screenshot(1, std::nullopt, PageWidths{390, 390}), stale);
    EXPECT_EQ(tools_->record_delivered_screenshot(0, tools_->preview().draft_url(0), PageWidths{390, 390}), stale);
    // A save that lands during the browser call makes its screenshot stale.
    const auto during = tools_->begin_browser_check();
    saved({{"html", valid_page()}});
    // The address does show the draft the call began with. It is refused because that draft is no
    // longer the latest once the save has landed.
    EXPECT_EQ(tools_->record_delivered_screenshot(during, tools_->preview().draft_url(during), PageWidths{390, 390}),
              stale);
    EXPECT_EQ(tools_->progress(runtime::ChatAgent::Codex, true)->document.phase, ChatHtmlDocumentPhase::Drafting);

    // The fragment does not stop the address from matching. Without widths the screenshot still
    // moves the phase on to Reviewing, but it adds no entry to the list, so it cannot serve as one
    // of the two needed widths.
    EXPECT_EQ(tools_->record_delivered_screenshot(2, tools_->preview().draft_url(2) + "#top", std::nullopt),
              "Host review: draft 2; the browser gave no page width, so this screenshot does not count for the narrow "
              "or desktop width.");
    auto reviewing = tools_->progress(runtime::ChatAgent::Codex, true);
    EXPECT_EQ(reviewing->document.phase, ChatHtmlDocumentPhase::Reviewing);
    EXPECT_TRUE(reviewing->document.screenshots.empty());
    // One pixel of overflow is reported as not scrolling, two bring the overflow message; the
    // boundary is that of PageWidths.
    EXPECT_EQ(shoot(1000, 1001), "Host review: draft 2 at a 1000 px window; the page does not scroll sideways.");
    EXPECT_EQ(shoot(1000, 1002), *(PageWidths{1000, 1002}).overflow_message());
    // Measured screenshots are kept in the order they were taken, including those that overflow.
    // Two at the same window width are both kept.
    EXPECT_EQ(tools_->failure_facts(runtime::ChatAgent::Claude)->screenshots,
              (std::vector{chat::contracts::ChatHtmlDocumentScreenshot{1000, 1001, false},
                           chat::contracts::ChatHtmlDocumentScreenshot{1000, 1002, true}}));
    // A new save takes the phase back from Reviewing to Drafting, since what was seen belonged to
    // the old draft.
    saved({{"html", valid_page()}});
    EXPECT_EQ(tools_->progress(runtime::ChatAgent::Codex, true)->document.phase, ChatHtmlDocumentPhase::Drafting);
}

TEST_F(DocumentWorkerToolsTest, TheReviewNeedsANarrowAndADesktopScreenshotOfTheLatestDraft) {
    // These arguments would be accepted once a draft exists, so the refusal is due to the missing
    // draft alone.
    EXPECT_EQ(refusal(tools_->finish({{"visualReview", "unavailable"}, {"limitations", {"no browser"}}})),
              "Save HTML before finishing the document review.");
    saved({{"html", valid_page()}});
    struct Case {
        json arguments;
        std::string message;
    };
    // These arguments have the right shape but break a rule. Checks do not make up for a missing
    // limitation, nor a limitation for a missing check, and one blank entry spoils a list that
    // also holds good text. The last case is complete but has no screenshots, hence the empty list
    // of widths.
    for (const auto& c : std::vector<Case>{
             {{{"visualReview", "unavailable"}, {"checks", {"x"}}, {"limitations", json::array()}},
              "visualReview=unavailable requires at least one limitation."},
             {{{"visualReview", "checked"}, {"checks", json::array()}, {"limitations", {"x"}}},
              "visualReview=checked requires at least one check."},
             {{{"visualReview", "checked"}, {"checks", {"fine", "  "}}}, "checks entries must be non-empty text."},
             {{{"visualReview", "unavailable"}, {"limitations", {""}}}, "limitations entries must be non-empty text."},
             {checked(),
              "visualReview=checked needs screenshots of the latest draft at two widths. Measured widths of draft 1: "
              "[]. " + std::string(kReviewRequired)},
         }) {
        EXPECT_EQ(refusal(tools_->finish(c.arguments)), c.message) << c.arguments.dump();
    }
    // Here the shape itself is wrong: an unknown verdict, null for a list, an unknown key, an
    // empty array, a fourth array element and a plain number.
    for (const json& arguments : {json{{"visualReview", "looked"}, {"checks", {"x"}}},
                                  json{{"visualReview", "checked"}, {"checks", nullptr}},
                                  json{{"visualReview", "checked"}, {"checks", {"x"}}, {"notes", "y"}}, json::array(),
                                  json::array({"checked", {"x"}, json::array(), "extra"}), json(7)}) {
        EXPECT_TRUE(refusal(tools_->finish(arguments)).starts_with("Invalid review result: ")) << arguments.dump();
    }

    // "unavailable" needs no screenshot; a failing "checked" keeps it.
    EXPECT_EQ(*tools_->finish(json::array({json{{"unavailable", nullptr}}, json::array(), {" no browser "}})),
              "Document worker review recorded.");
    // 721 is one pixel above the 720 that the next test uses as its narrow width. Together with
    // 1024 it is refused, so being measured is not enough: the widths must also fall into the
    // wanted ranges.
    shoot(721, 721);
    shoot(1024, 1024);
    EXPECT_EQ(refusal(tools_->finish(checked())),
              "visualReview=checked needs screenshots of the latest draft at two widths. Measured widths of draft 1: "
              "[721, 1024]. " + std::string(kReviewRequired));
    // The commit goes through on the "unavailable" review recorded before the refused "checked"
    // one. Its limitation keeps the spaces around it: blank entries are refused, but accepted text
    // is stored untrimmed.
    auto committed = tools_->commit(details());
    ASSERT_TRUE(committed) << committed.error();
    EXPECT_EQ(json::parse(*committed)["htmlDocument"]["review"],
              (json{{"visual", "unavailable"}, {"checks", json::array()}, {"limitations", {" no browser "}}}));
}

TEST_F(DocumentWorkerToolsTest, ACheckedReviewRefusesASecondScreenshotThatScrollsSideways) {
    saved({{"html", valid_page()}});
    shoot(720, 720);
    shoot(1024, 1024);
    // The page is 50 px too wide at 900, a width between the other two. That one overflowing
    // screenshot is enough to refuse the review, even though neither 720 nor 1024 scrolls.
    shoot(900, 950);
    EXPECT_EQ(refusal(tools_->finish(checked())), *(PageWidths{900, 950}).overflow_message());

    // Screenshots of draft 1 do not count for draft 2.
    saved({{"html", valid_page()}});
    // The list of widths in the message starts again at [390], and the overflow seen at 900 is no
    // longer held against the page, because both belonged to draft 1.
    shoot(390, 390);
    EXPECT_EQ(refusal(tools_->finish(checked())),
              "visualReview=checked needs screenshots of the latest draft at two widths. Measured widths of draft 2: "
              "[390]. " + std::string(kReviewRequired));
    shoot(1280, 1280);
    EXPECT_EQ(*tools_->finish(checked({"walkthrough steps"})), "Document worker review recorded.");

    // A new save clears the review.
    saved({{"html", valid_page()}});
    // Finishing applies to one draft, so after another save the commit is refused even though a
    // review was recorded a moment ago.
    EXPECT_EQ(refusal(tools_->commit(details())), "The document worker must finish its review before returning output.");
}

TEST_F(DocumentWorkerToolsTest, ACommitPublishesTheReviewedDraftAsTheNextRevision) {
    EXPECT_EQ(refusal(tools_->commit(details())), "The document worker must save HTML before it can finish.");
    fs::path published;
    // The first pass commits a new document; the later ones reopen what was published, so that a
    // revision is added to a document instead of a second document being made.
    for (std::uint64_t revision = 1; revision <= 3; ++revision) {
        if (revision > 1) {
            auto drafts = storage::open_saved(root(), published.string());
            ASSERT_TRUE(drafts) << drafts.error();
            // The tools are new for each later revision, which is why the draft number below is 1
            // every time while the revision counts 1, 2, 3. No starting HTML is passed, so the
            // pass has to save a whole page.
            tools_ = std::make_unique<DocumentWorkerTools>(testing_support::started_preview(), std::move(*drafts),
                                                           std::nullopt);
        }
        const json save = saved({{"html", valid_page()}});
        shoot(390, 390);
        shoot(1280, 1280);
        ASSERT_TRUE(tools_->finish(checked()));
        const json result = json::parse(*tools_->commit(details()));
        published = result["path"].get<std::string>();
        const fs::path folder = published.parent_path();
        EXPECT_EQ(result["revision"], revision);
        EXPECT_EQ(result["title"], "Queue drain");
        EXPECT_EQ(result["metadataPath"], (folder / "metadata.json").string());
        EXPECT_EQ(published.filename(), "document-queue-drain.html");
        // The structure is reported as passed while facts are marked as not checked, so the result
        // does not vouch for what the document says.
        EXPECT_EQ(result["validation"], (json{{"facts", "notChecked"}, {"structure", "passed"}}));
        EXPECT_EQ(result["markdownLink"], worker_core::saved::markdown_link("Queue drain", published));
        EXPECT_EQ(result["htmlDocument"],
                  (json{{"draft", 1},
                        {"engine", "claude"},
                        {"htmlBytes", save["htmlBytes"]},
                        {"review", {{"visual", "checked"}, {"checks", {"layout"}}, {"limitations", json::array()}}},
                        {"revision", revision},
                        {"screenshots",
                         {{{"contentWidth", 390}, {"scrollsSideways", false}, {"viewportWidth", 390}},
                          {{"contentWidth", 1280}, {"scrollsSideways", false}, {"viewportWidth", 1280}}}}}));
        // After the commit the working draft is gone from the folder, and a later revision leaves
        // no extra page beside the published one.
        EXPECT_EQ(files_in(folder), (std::set<std::string>{"document-queue-drain.html", "metadata.json"}));
        const auto metadata = MUST(storage::read_metadata(file_text(folder / "metadata.json")));
        // The metadata keeps one entry for each commit and appends the new one, so back() is the
        // revision just published.
        ASSERT_EQ(metadata.revisions.size(), revision);
        EXPECT_EQ(metadata.revisions.back().brief, "Explain the drain.");
        EXPECT_EQ(metadata.revisions.back().html_bytes, save["htmlBytes"].get<std::uint64_t>());
        // A commit uses up its draft: repeating it is refused until something is saved again, and
        // cannot publish the same draft twice.
        EXPECT_EQ(refusal(tools_->commit(details())), "The document worker must save a draft before it can finish.");
    }
}

TEST_F(DocumentWorkerToolsTest, AServedDraftThatFailsLeavesTheStateUnavailable) {
    saved({{"html", valid_page()}});
    shoot(390, 390);
    shoot(1280, 1280);
    // The draft is fully reviewed before the preview breaks, so the refused commit below cannot be
    // explained by a missing review.
    ASSERT_TRUE(tools_->finish(checked()));
    tools_->preview_for_tests().break_content_lock_for_tests();

    // Only the call during which the preview fails names the preview. From then on the worker's
    // own state counts as unavailable, and the later calls say so.
    EXPECT_EQ(refusal(tools_->save({{"html", valid_page("<p>unreviewed</p>")}})), "Document preview state is unavailable.");
    // The draft file already holds the unreviewed content: nothing may publish it.
    EXPECT_EQ(refusal(tools_->commit(details())), "Document worker state is unavailable.");
    EXPECT_EQ(refusal(tools_->save({{"html", valid_page()}})), "Document worker state is unavailable.");
    EXPECT_EQ(refusal(tools_->edit({{"edits", {{{"find", "First"}, {"replace", "x"}}}}})),
              "Document worker state is unavailable.");
    EXPECT_EQ(refusal(tools_->finish(checked())), "Document worker state is unavailable.");
    // Draft 0 stands for "no draft", and a screenshot recorded for it would not count, so a
    // browser call begun now cannot become a review.
    EXPECT_EQ(tools_->begin_browser_check(), 0u);
    EXPECT_EQ(tools_->record_delivered_screenshot(1, tools_->preview().draft_url(1), PageWidths{390, 390}),
              "Host review: the document worker state is unavailable.");
    // Both report nothing at all instead of a last known state, which could describe content that
    // was never reviewed.
    EXPECT_FALSE(tools_->progress(runtime::ChatAgent::Codex, true));
    EXPECT_FALSE(tools_->failure_facts(runtime::ChatAgent::Codex));
}

TEST_F(DocumentWorkerToolsTest, DiscardDropsANewDocumentsFolder) {
    saved({{"html", valid_page()}});
    // The path has to be read before the discard, while there is still a draft to report. The
    // check that the folder exists keeps the later one from passing on a folder that was never
    // made.
    const fs::path folder = fs::path(*tools_->progress(runtime::ChatAgent::Codex, true)->path).parent_path();
    ASSERT_TRUE(fs::exists(folder));
    tools_->discard();
    EXPECT_FALSE(fs::exists(folder));
}

} // namespace
} // namespace tovalo::services::agent_tools::html_document::worker
