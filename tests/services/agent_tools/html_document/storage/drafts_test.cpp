// Document folders as a document job sees them: a new document or a new
// revision of a saved one, its drafts, the published revision with its
// metadata, and what is left when a job fails, gives up or crashes at any
// step of a publication.
#include "services/agent_tools/html_document/storage/drafts.hpp"
#include "services/agent_tools/html_document/storage/folders.hpp"
#include "services/agent_tools/worker_core/saved/publication.hpp"
#include "platform/log/log.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fstream>
#include <set>
#include <sstream>

namespace tovalo::services::agent_tools::html_document::storage {
namespace {

namespace fs = std::filesystem;
namespace publication = worker_core::saved::publication;
using nlohmann::json;

constexpr std::string_view kSession = "chat-1";
constexpr std::string_view kId = "0f8fad5b-d9cb-469f-a165-70867728950e";
const utils::ids::Uuid kUuid = *utils::ids::parse_uuid(kId);
const std::string kInUse = "This file is being revised by another call. Wait for that call to end.";
const std::string kNoDraft = "The document worker must save a draft before it can finish.";
const std::string kBadPath =
    "documentPath must be the `path` of an earlier result of this tool: an HTML file in the documents folder of Tovalo.";

std::string read(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}
void write(const fs::path& path, std::string_view text) { std::ofstream(path, std::ios::binary) << text; }

std::set<std::string> files_in(const fs::path& folder) {
    std::set<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder)) names.insert(entry.path().filename().string());
    return names;
}

DocumentRevision revision(std::uint64_t number, std::string title = "Costs and Risks, Q3") {
    DocumentRevision out;
    out.revision = number;
    out.saved_at = fmt::format("2025-03-14T09:26:5{}Z", number);
    out.session_id = std::string(kSession);
    out.run_id = number == 1 ? std::optional<std::string>("run-7") : std::nullopt;
    out.engine = number == 1 ? runtime::ChatAgent::Claude : runtime::ChatAgent::Codex;
    out.title = std::move(title);
    out.brief = "Explain the costs.";
    out.html_bytes = 12;
    return out;
}

// Stops every publication and settlement after the step named `at`.
class StopAfter {
public:
    explicit StopAfter(std::string at) : at_(std::move(at)) {
        publication::set_step_hook_for_tests([this](std::string_view step) { return step != at_; });
    }
    ~StopAfter() { publication::set_step_hook_for_tests(nullptr); }

private:
    std::string at_;
};

class DocumentStorage : public ::testing::Test {
protected:
    fs::path root() const { return dir_.path() / "agent-documents"; }
    fs::path folder() const { return root() / kSession / kId; }
    fs::path published() const { return folder() / "document-costs-and-risks-q3.html"; }

    // A document published once, as a first job leaves it.
    void publish_first(std::string_view html = "<p>first</p>") {
        auto drafts = new_document(root(), kSession, kUuid, "Costs and Risks, Q3");
        ASSERT_TRUE(drafts) << drafts.error();
        ASSERT_TRUE(write_draft(*drafts, html));
        auto committed = commit(*drafts, revision(1), "/home/u/project",
                                DocumentExplains{"/home/u/project", "changes-1"});
        ASSERT_TRUE(committed) << committed.error();
    }
    json metadata() const { return json::parse(read(folder() / "metadata.json")); }

    testing::TempDir dir_;
};

TEST_F(DocumentStorage, ANewDocumentIsNamedByItsTitleAndCreatedByItsFirstDraft) {
    struct Case {
        std::string_view title;
        std::string_view file;
    };
    const Case cases[] = {
        {"Costs and Risks, Q3", "document-costs-and-risks-q3.html"},
        {"?!: --", "document.html"},
        {"", "document.html"},
        {"A title that is far longer than forty characters", "document-a-title-that-is-far-longer-than-forty-ch.html"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.title);
        auto drafts = new_document(root(), kSession, kUuid, c.title);
        ASSERT_TRUE(drafts) << drafts.error();
        EXPECT_EQ(drafts->folder, folder());
        EXPECT_EQ(drafts->html_file, c.file);
        EXPECT_FALSE(drafts->saved);
        EXPECT_FALSE(fs::exists(root()));
    }
    EXPECT_EQ(new_document(root(), "a/b", kUuid, "x").error(), "Session 'a/b' cannot name a document folder.");

    auto drafts = new_document(root(), kSession, kUuid, "Costs and Risks, Q3");
    ASSERT_TRUE(drafts);
    ASSERT_TRUE(write_draft(*drafts, "<p>one</p>"));
    ASSERT_TRUE(write_draft(*drafts, "<p>two</p>"));
    EXPECT_EQ(read(folder() / "draft.html"), "<p>two</p>");
    EXPECT_EQ(files_in(folder()), (std::set<std::string>{"draft.html"}));
}

TEST_F(DocumentStorage, ACommitPublishesTheDraftWithItsMetadata) {
    auto drafts = new_document(root(), kSession, kUuid, "Costs and Risks, Q3");
    ASSERT_TRUE(drafts);
    EXPECT_EQ(commit(*drafts, revision(1), std::nullopt, std::nullopt).error(), kNoDraft);
    ASSERT_TRUE(write_draft(*drafts, "<p>first</p>"));
    platform::log::capture_start();
    ASSERT_TRUE(commit(*drafts, revision(1), "/home/u/project", std::nullopt));
    EXPECT_NE(platform::log::capture_take().find("Saved HTML document path=" + published().string()),
              std::string::npos);

    EXPECT_EQ(files_in(folder()), (std::set<std::string>{"document-costs-and-risks-q3.html", "metadata.json"}));
    EXPECT_EQ(read(published()), "<p>first</p>");
    // Sorted keys, two-space indentation, no final newline.
    EXPECT_EQ(read(folder() / "metadata.json"), R"({
  "createdAt": "2025-03-14T09:26:51Z",
  "documentId": "0f8fad5b-d9cb-469f-a165-70867728950e",
  "htmlFile": "document-costs-and-risks-q3.html",
  "projectDirectory": "/home/u/project",
  "revisions": [
    {
      "brief": "Explain the costs.",
      "engine": "claude",
      "htmlBytes": 12,
      "revision": 1,
      "runId": "run-7",
      "savedAt": "2025-03-14T09:26:51Z",
      "sessionId": "chat-1",
      "title": "Costs and Risks, Q3"
    }
  ]
})");
    ASSERT_TRUE(drafts->saved);
    EXPECT_EQ(drafts->saved->revisions, std::vector<DocumentRevision>{revision(1)});
    EXPECT_TRUE(drafts->finished());

    EXPECT_EQ(commit(*drafts, revision(2), std::nullopt, std::nullopt).error(), kNoDraft);
    EXPECT_EQ(write_draft(*drafts, "<p>late</p>").error(), "This call has already saved or dropped its document.");
    // The claim went with the commit.
    EXPECT_TRUE(worker_core::saved::FolderInUse::take(std::string(kId)));
}

TEST_F(DocumentStorage, ARevisionKeepsTheDocumentsOriginAndAppendsOneRevision) {
    publish_first();
    {
        auto drafts = open_saved(root(), published().string());
        ASSERT_TRUE(drafts) << drafts.error();
        EXPECT_EQ(drafts->html_file, "document-costs-and-risks-q3.html");
        ASSERT_TRUE(drafts->saved);
        EXPECT_EQ(drafts->saved->revisions.size(), 1u);
        ASSERT_TRUE(write_draft(*drafts, "<p>second</p>"));
        // A new title does not rename the file; a project given now is ignored.
        ASSERT_TRUE(commit(*drafts, revision(2, "Another title"), "/elsewhere", std::nullopt));
    }
    json saved = metadata();
    EXPECT_EQ(saved["createdAt"], "2025-03-14T09:26:51Z");
    EXPECT_EQ(saved["projectDirectory"], "/home/u/project");
    EXPECT_EQ(saved["explains"], (json{{"kind", "changes"}, {"projectDirectory", "/home/u/project"}, {"changesKey", "changes-1"}}));
    ASSERT_EQ(saved["revisions"].size(), 2u);
    EXPECT_EQ(saved["revisions"][1]["title"], "Another title");
    EXPECT_EQ(saved["revisions"][1]["runId"], nullptr);
    EXPECT_EQ(read(published()), "<p>second</p>");
    EXPECT_EQ(files_in(folder()), (std::set<std::string>{"document-costs-and-risks-q3.html", "metadata.json"}));

    auto drafts = open_saved(root(), published().string());
    ASSERT_TRUE(drafts);
    ASSERT_TRUE(write_draft(*drafts, "<p>third</p>"));
    ASSERT_TRUE(commit(*drafts, revision(3), std::nullopt, DocumentExplains{"/home/u/project", "changes-2"}));
    EXPECT_EQ(metadata()["explains"]["changesKey"], "changes-2");
}

TEST_F(DocumentStorage, OneJobAtATimeRevisesADocument) {
    publish_first();
    auto first = open_saved(root(), published().string());
    ASSERT_TRUE(first);
    EXPECT_EQ(open_saved(root(), published().string()).error(), kInUse);
    EXPECT_EQ(new_document(root(), "chat-2", kUuid, "x").error(), kInUse);
    discard(*first);
    auto second = open_saved(root(), published().string());
    ASSERT_TRUE(second) << second.error();
    // A moved value owns the claim; the moved-from one discards nothing.
    std::optional<DocumentDrafts> moved(std::move(*second));
    EXPECT_EQ(open_saved(root(), published().string()).error(), kInUse);
    moved.reset();
    EXPECT_TRUE(open_saved(root(), published().string()));
}

TEST_F(DocumentStorage, OpeningRefusesWhatThisToolDidNotSave) {
    publish_first();
    const std::string good = read(folder() / "metadata.json");
    write(folder() / "draft.html", "<p>left over</p>");
    EXPECT_EQ(open_saved(root(), (folder() / "draft.html").string()).error(), kBadPath);
    fs::remove(folder() / "draft.html");
    EXPECT_EQ(open_saved(root(), "agent-documents/chat-1/x.html").error(), kBadPath);
    fs::create_directories(root() / kSession / "not-a-uuid");
    write(root() / kSession / "not-a-uuid" / "document.html", "x");
    EXPECT_EQ(open_saved(root(), (root() / kSession / "not-a-uuid" / "document.html").string()).error(), kBadPath);
    write(dir_.path() / "outside.html", "x");
    EXPECT_EQ(open_saved(root(), (dir_.path() / "outside.html").string()).error(), kBadPath);
    EXPECT_EQ(open_saved(root(), (folder() / "gone.html").string()).error(),
              kBadPath + " No file is at that path; use the plain path, not the encoded link.");

    struct Case {
        std::string name;
        std::optional<std::string> metadata; // none: no file
        std::string error;
    };
    json extra = json::parse(good);
    extra["colour"] = "blue";
    json other_kind = json::parse(good);
    other_kind["explains"]["kind"] = "commits";
    json explains_extra = json::parse(good);
    explains_extra["explains"]["commit"] = "abc";
    json other_file = json::parse(good);
    other_file["htmlFile"] = "document.html";
    json other_id = json::parse(good);
    other_id["documentId"] = "1f8fad5b-d9cb-469f-a165-70867728950e";
    json no_revisions = json::parse(good);
    no_revisions["revisions"] = json::array();
    json untyped = json::parse(good);
    untyped["revisions"][0]["htmlBytes"] = -1;
    std::string repeated = good;
    repeated.insert(1, "\n  \"htmlFile\": \"document-costs-and-risks-q3.html\",");
    const std::string invalid = "The document metadata is not valid: ";
    const std::string mismatch = "documentPath does not match the metadata of its folder.";
    const std::vector<Case> cases = {
        {"missing", std::nullopt, "documentPath has no metadata.json beside it, so this tool did not save it."},
        {"not JSON", "{\"documentId\": ", "The document metadata is not valid JSON: EOF while parsing a value at line 1 column 15"},
        {"older format", R"({"documentId": "x", "htmlFile": "y"})",
         "This document was saved before documents had revisions, so it cannot be revised. Create a new document "
         "instead."},
        {"extra key", extra.dump(2), invalid + "unknown field `colour`, expected one of `documentId`, `htmlFile`, "
                                               "`projectDirectory`, `createdAt`, `revisions`, `explains`"},
        {"other kind", other_kind.dump(2), invalid + "unknown variant `commits`, expected `changes`"},
        {"explains extra key", explains_extra.dump(2),
         invalid + "unknown field `commit`, expected one of `kind`, `projectDirectory`, `changesKey`"},
        {"repeated key", repeated, invalid + "duplicate field `htmlFile`"},
        {"wrong type", untyped.dump(2), invalid + "invalid value: integer `-1`, expected u64"},
        {"other file", other_file.dump(2), mismatch},
        {"other id", other_id.dump(2), mismatch},
        {"no revision", no_revisions.dump(2), mismatch},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove(folder() / "metadata.json");
        if (c.metadata) write(folder() / "metadata.json", *c.metadata);
        auto opened = open_saved(root(), published().string());
        ASSERT_FALSE(opened);
        EXPECT_EQ(opened.error(), c.error);
        // No refusal keeps the folder claimed.
        EXPECT_TRUE(worker_core::saved::FolderInUse::take(std::string(kId)));
    }
    write(folder() / "metadata.json", good);
    EXPECT_TRUE(open_saved(root(), published().string()));
}

TEST_F(DocumentStorage, DroppedDraftsLeaveTheLastPublishedRevision) {
    {
        // Never saved: nothing to see, nothing logged.
        platform::log::capture_start();
        {
            auto drafts = new_document(root(), kSession, kUuid, "Costs and Risks, Q3");
            ASSERT_TRUE(drafts);
        }
        EXPECT_EQ(platform::log::capture_take(), "");
    }
    {
        auto drafts = new_document(root(), kSession, kUuid, "Costs and Risks, Q3");
        ASSERT_TRUE(drafts);
        ASSERT_TRUE(write_draft(*drafts, "<p>never finished</p>"));
    }
    EXPECT_FALSE(fs::exists(folder()));

    publish_first();
    {
        auto drafts = open_saved(root(), published().string());
        ASSERT_TRUE(drafts);
        ASSERT_TRUE(write_draft(*drafts, "<p>never finished</p>"));
        discard(*drafts);
        EXPECT_EQ(write_draft(*drafts, "<p>late</p>").error(), "This call has already saved or dropped its document.");
        EXPECT_EQ(commit(*drafts, revision(2), std::nullopt, std::nullopt).error(), kNoDraft);
    }
    EXPECT_EQ(files_in(folder()), (std::set<std::string>{"document-costs-and-risks-q3.html", "metadata.json"}));
    EXPECT_EQ(read(published()), "<p>first</p>");
}

TEST_F(DocumentStorage, AFailedPublicationKeepsTheDraftsOpenAndTheEarlierRevision) {
    publish_first();
    auto drafts = open_saved(root(), published().string());
    ASSERT_TRUE(drafts);
    ASSERT_TRUE(write_draft(*drafts, "<p>second</p>"));
    {
        StopAfter stop("publish:place record");
        auto failed = commit(*drafts, revision(2), std::nullopt, std::nullopt);
        ASSERT_FALSE(failed);
        EXPECT_EQ(failed.error(), "Could not save the document: stopped after publish:place record");
    }
    EXPECT_EQ(read(published()), "<p>first</p>");
    EXPECT_EQ(metadata()["revisions"].size(), 1u);
    EXPECT_FALSE(drafts->finished());
    EXPECT_EQ(open_saved(root(), published().string()).error(), kInUse);
    // Tried again, it goes through.
    ASSERT_TRUE(commit(*drafts, revision(2), std::nullopt, std::nullopt));
    EXPECT_EQ(read(published()), "<p>second</p>");
    EXPECT_EQ(metadata()["revisions"].size(), 2u);

    // Text that is not UTF-8 cannot be stored: refused before anything is written.
    auto again = open_saved(root(), published().string());
    ASSERT_TRUE(again);
    ASSERT_TRUE(write_draft(*again, "<p>third</p>"));
    auto refused = commit(*again, revision(3, "bad \xff title"), std::nullopt, std::nullopt);
    ASSERT_FALSE(refused);
    EXPECT_TRUE(refused.error().starts_with("Could not save the document: ")) << refused.error();
    EXPECT_EQ(files_in(folder()),
              (std::set<std::string>{"document-costs-and-risks-q3.html", "metadata.json", "draft.html"}));
}

// The folder as a crash at `step` leaves it: what the stopped publication
// wrote, without the clean-up a living job would do.
void crash_commit_at(const std::string& step, DocumentDrafts& drafts, const DocumentRevision& revision,
                     const fs::path& scratch) {
    {
        StopAfter stop(step);
        (void)commit(drafts, revision, "/home/u/project", std::nullopt);
    }
    fs::copy(drafts.folder, scratch, fs::copy_options::recursive);
}

void restore(const fs::path& scratch, const fs::path& folder) {
    fs::remove_all(folder);
    fs::copy(scratch, folder, fs::copy_options::recursive);
    fs::remove_all(scratch);
}

const std::vector<std::string> kPublishSteps = {"publish:write record", "publish:place record", "publish:rename",
                                                "finish:write metadata", "finish:place metadata"};

TEST_F(DocumentStorage, ACrashedRevisionIsSettledByTheNextOpening) {
    for (std::size_t i = 0; i < kPublishSteps.size(); ++i) {
        // A crash during the settlement itself is repaired by the one after it.
        for (const std::string settle_crash : {"", "settle:record", "finish:write metadata"}) {
            SCOPED_TRACE(kPublishSteps[i] + " then " + settle_crash);
            fs::remove_all(root());
            publish_first();
            const fs::path scratch = dir_.path() / "scratch";
            {
                auto drafts = open_saved(root(), published().string());
                ASSERT_TRUE(drafts);
                ASSERT_TRUE(write_draft(*drafts, "<p>second</p>"));
                crash_commit_at(kPublishSteps[i], *drafts, revision(2), scratch);
            }
            restore(scratch, folder());
            if (!settle_crash.empty()) {
                StopAfter stop(settle_crash);
                auto interrupted = open_saved(root(), published().string());
                if (!interrupted) {
                    EXPECT_TRUE(interrupted.error().starts_with(
                        "An earlier call left this document unfinished, and the host could not finish it: "))
                        << interrupted.error();
                }
            }
            auto reopened = open_saved(root(), published().string());
            ASSERT_TRUE(reopened) << reopened.error();
            const bool renamed = i >= 2;
            EXPECT_EQ(reopened->saved->revisions.size(), renamed ? 2u : 1u);
            EXPECT_EQ(read(published()), renamed ? "<p>second</p>" : "<p>first</p>");
            EXPECT_EQ(metadata()["revisions"].size(), renamed ? 2u : 1u);
            EXPECT_EQ(files_in(folder()), (std::set<std::string>{"document-costs-and-risks-q3.html", "metadata.json"}));
        }
    }
}

TEST_F(DocumentStorage, ACrashedFirstPublicationIsSettledByTheSweep) {
    for (std::size_t i = 0; i < kPublishSteps.size(); ++i) {
        SCOPED_TRACE(kPublishSteps[i]);
        fs::remove_all(root());
        const fs::path scratch = dir_.path() / "scratch";
        {
            auto drafts = new_document(root(), kSession, kUuid, "Costs and Risks, Q3");
            ASSERT_TRUE(drafts);
            ASSERT_TRUE(write_draft(*drafts, "<p>first</p>"));
            crash_commit_at(kPublishSteps[i], *drafts, revision(1), scratch);
        }
        restore(scratch, folder());
        const bool renamed = i >= 2;
        EXPECT_EQ(remove_unpublished_documents(root()), renamed ? 0u : 1u);
        if (renamed) {
            EXPECT_EQ(metadata()["revisions"].size(), 1u);
            // A folder with its metadata is the next opening's to tidy.
            EXPECT_TRUE(open_saved(root(), published().string()));
            EXPECT_EQ(files_in(folder()), (std::set<std::string>{"document-costs-and-risks-q3.html", "metadata.json"}));
        } else {
            EXPECT_FALSE(fs::exists(folder()));
        }
    }
}

} // namespace
} // namespace tovalo::services::agent_tools::html_document::storage
