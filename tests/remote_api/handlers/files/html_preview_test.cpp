// HTML previews through the remote API: open, read in chunks (themed HTML
// from memory, other resources from their files) and close, through the
// desktop's preview service; the document must lie where the phone may read.
#include "media_fixture.hpp"

#include "commands/filesystem/html_preview/previews.hpp"
#include "commands/filesystem/html_preview/theme.hpp"
#include "support/cpu_time.hpp"

namespace tovalo::remote_api::handlers::files::testing {
namespace {

// The preview registry and the published theme outlive a test.
class RemoteHtmlPreview : public MediaFilesTest {
protected:
    // The previews are dropped before the fixture is built, since several tests open under the
    // same fixed ids. A preview left open by a test that stopped early would make the next open of
    // that id, with another document, fail as already in use.
    void SetUp() override {
        commands::filesystem::html_preview::reset_html_previews_for_tests();
        MediaFilesTest::SetUp();
    }
};
namespace theme = commands::filesystem::html_preview::theme;

// The lower-case form is the one the service answers with, whatever case the phone sent, so
// comparisons use it.
constexpr std::string_view kPreviewId = "0f8fad5b-d9cb-469f-a165-70867728950e";
constexpr std::string_view kOtherPreviewId = "7c9e6679-7425-40de-944b-e07fc1f90ae7";
constexpr std::string_view kThemedPreviewId = "16fd2706-8baf-433b-82eb-8c7fada847da";
constexpr std::string_view kPrivatePreviewId = "3e7b1a52-6c0d-4f8e-9b21-5d4c3a2f1e0b";

TEST_F(RemoteHtmlPreview, ADocumentOfTheProjectOpensReadsAndCloses) {
    write_file(project_ / "site" / "index.html", "<html><head></head><body>hello</body></html>");
    write_file(project_ / "site" / "other.html", "<p>other</p>");
    write_file(project_ / "site" / "style.css", "p {}");
    // The same id as kPreviewId in capitals: the descriptor must carry it back in lower case, and
    // the later calls find the preview by that form.
    const json open = {{"previewId", "0F8FAD5B-D9CB-469F-A165-70867728950E"},
                       {"path", "site/index.html"},
                       {"projectDirectory", project_.string()}};
    const json descriptor = ask("files.openHtmlPreview", open);
    ASSERT_EQ(descriptor["previewId"], kPreviewId) << descriptor;
    EXPECT_TRUE(descriptor.contains("entryPath"));
    EXPECT_TRUE(descriptor.contains("rootPath"));
    // Opening is repeatable: the same id with the same document gives the same descriptor, so a
    // phone may send the call again. The same id with another document is refused, and the first
    // preview stays open, as the reads below need.
    EXPECT_EQ(ask("files.openHtmlPreview", open), descriptor);
    EXPECT_EQ(ask("files.openHtmlPreview", {{"previewId", kPreviewId}, {"path", "site/other.html"}, {"projectDirectory", project_.string()}}),
              refusal(-32004, "Validation error: HTML preview identity is already in use"));
    EXPECT_EQ(ask("files.openHtmlPreview", {{"previewId", "not-a-uuid"}, {"path", "site/index.html"}, {"projectDirectory", project_.string()}}),
              refusal(-32004, "Validation error: Invalid HTML preview identity"));

    // No theme: the resource is read from its file, with its content version.
    const json style = ask("files.readHtmlPreviewResource", {{"previewId", kPreviewId}, {"path", "site/style.css"}, {"offset", 0}});
    ASSERT_TRUE(style.contains("dataBase64")) << style;
    EXPECT_EQ(style["dataBase64"], platform::encoding::base64_encode(std::string_view("p {}")));
    EXPECT_EQ(style["mimeType"], "text/css");
    EXPECT_EQ(style["nextOffset"], nullptr);
    // Both calls must give the same version for one file, or a phone comparing them would take an
    // unchanged file for a changed one.
    EXPECT_EQ(style["contentVersion"], metadata("site/style.css")["contentVersion"]);

    EXPECT_EQ(ask("files.closeHtmlPreview", {{"previewId", kPreviewId}}), json::object());
    // Closing an id that is no longer open succeeds too, so a repeated close does no harm. Only a
    // read after it is an error.
    EXPECT_EQ(ask("files.closeHtmlPreview", {{"previewId", kPreviewId}}), json::object());
    EXPECT_EQ(ask("files.readHtmlPreviewResource", {{"previewId", kPreviewId}, {"path", "site/style.css"}, {"offset", 0}}),
              refusal(-32004, "Validation error: HTML preview is closed. Open the document again."));
    EXPECT_EQ(ask("files.closeHtmlPreview", {{"id", kPreviewId}}),
              refusal(-32602, "Invalid files.closeHtmlPreview params: unknown field `id`, expected `previewId`"));
}

TEST_F(RemoteHtmlPreview, ADocumentOutsideTheProjectIsRefusedBeforeItIsOpened) {
    write_file(outside_ / "page.html", "<p>outside</p>");
    fs::create_symlink(outside_ / "page.html", project_ / "link.html");
    // Three ways out of the project: an absolute path, a link inside the project that leads out,
    // and a relative path climbing above it. All get the same refusal, so the answer does not tell
    // them apart.
    for (const std::string& path : {(outside_ / "page.html").string(), std::string("link.html"), std::string("../../../elsewhere/page.html")}) {
        EXPECT_EQ(ask("files.openHtmlPreview", {{"previewId", kOtherPreviewId}, {"path", path}, {"projectDirectory", project_.string()}}),
                  refusal(-32602, kOutside))
            << path;
    }
    // A refused open must leave no preview behind: reading under its id gives -32004, the code a
    // closed preview gives, and not the -32602 of a refused path.
    EXPECT_EQ(ask("files.readHtmlPreviewResource", {{"previewId", kOtherPreviewId}, {"path", "page.html"}, {"offset", 0}})["code"], -32004);
}

TEST_F(RemoteHtmlPreview, AResourceIsReadOnlyWhereThePhoneMayRead) {
    // A project the desktop knows whose folder holds the application's own
    // data: the document's folder is the project, but its private files are
    // no resource of it.
    const fs::path holder = home_ / "app";
    know(holder);
    write_file(holder / "page.html", "<p>page</p>");
    write_file(holder / "style.css", "p {}");
    write_file(dirs().data / "auth_session.json", "tokens");
    write_file(dirs().data / "device_link_session.json", "resume token");
    write_file(home_ / ".ssh" / "id_ed25519", "key");
    fs::create_directory_symlink(home_ / ".ssh", holder / "keys");
    const json opened = ask("files.openHtmlPreview",
                            {{"previewId", kPrivatePreviewId}, {"path", "page.html"}, {"projectDirectory", holder.string()}});
    // The preview's root is the whole project, so the private files below lie inside it. Their
    // refusal therefore has to come from the rule on what a phone may read, as a check against the
    // root alone would let them through.
    ASSERT_EQ(opened["rootPath"], holder.string()) << opened;
    const auto resource = [&](std::string path) {
        return ask("files.readHtmlPreviewResource", {{"previewId", kPrivatePreviewId}, {"path", std::move(path)}, {"offset", 0}});
    };
    // An ordinary file beside the document is read first, which shows that the refusals after it
    // are not those of a preview that serves nothing.
    EXPECT_TRUE(resource("style.css").contains("dataBase64"));
    for (const auto& file : {dirs().data / "auth_session.json", dirs().data / "device_link_session.json"})
        EXPECT_EQ(resource(fs::relative(file, holder).generic_string()), refusal(-32602, kOutside)) << file;
    // Here the path stays below the root by its spelling and leaves it through the linked folder.
    // Only the absence of data is required, not a particular error.
    EXPECT_FALSE(resource("keys/id_ed25519").contains("dataBase64"));
    EXPECT_EQ(ask("files.closeHtmlPreview", {{"previewId", kPrivatePreviewId}}), json::object());
}

TEST_F(RemoteHtmlPreview, ThemedHtmlIsServedFromMemoryInChunks) {
    json palette = json::object();
    for (auto key : theme::kDocumentPaletteKeys) palette[std::string(key)] = "#123456";
    theme::publish_document_theme(*theme::read_document_theme({{"activeMode", "dark"}, {"light", palette}, {"dark", palette}}));
    // Larger than one chunk once the theme is in it.
    const std::string body(4'194'304, 'a');
    write_file(project_ / "big.html", "<html><head></head><body>" + body + "</body></html>");
    ASSERT_EQ(ask("files.openHtmlPreview", {{"previewId", kThemedPreviewId}, {"path", "big.html"}, {"projectDirectory", project_.string()}})["previewId"], kThemedPreviewId);
    const auto read = [&](std::uint64_t offset) {
        return ask("files.readHtmlPreviewResource", {{"previewId", kThemedPreviewId}, {"path", "big.html"}, {"offset", offset}});
    };
    // Offsets and byteCount count the bytes of the themed document, not of the file. The body
    // alone fills one chunk of 4,194,304 bytes, so the tags and the theme spill into a second. The
    // failure text is cut to 300 characters because a chunk's dump runs to megabytes.
    const json first = read(0);
    ASSERT_TRUE(first.contains("byteCount")) << first.dump().substr(0, 300);
    const std::uint64_t total = first["byteCount"];
    EXPECT_GT(total, body.size());
    EXPECT_EQ(first["nextOffset"], 4'194'304);
    const auto decoded = platform::encoding::base64_decode(first["dataBase64"].get<std::string>()).value();
    EXPECT_NE(std::string(decoded.begin(), decoded.end()).find("--tvo-"), std::string::npos);
    // The version is still that of the file on disk, although the bytes served differ from it by
    // the theme.
    EXPECT_EQ(first["contentVersion"], metadata("big.html")["contentVersion"]);

    const json last = read(4'194'304);
    EXPECT_EQ(last["nextOffset"], nullptr);
    EXPECT_EQ(platform::encoding::base64_decode(last["dataBase64"].get<std::string>()).value().size(), total - 4'194'304);
    // An offset equal to the total is a valid, empty last read. One byte further can't belong to
    // this document, and is answered as a file that changed during loading.
    const json at_end = read(total);
    EXPECT_EQ(at_end["dataBase64"], "");
    EXPECT_EQ(at_end["nextOffset"], nullptr);
    EXPECT_EQ(read(total + 1), refusal(-32602, "File changed while loading. Open it again."));
    EXPECT_EQ(ask("files.closeHtmlPreview", {{"previewId", kThemedPreviewId}}), json::object());
}

// The theme goes in at its place whatever chunk it falls in, and a document
// read chunk by chunk is read and scanned once in all, not once a chunk.
class RemoteThemedChunks : public RemoteHtmlPreview {
protected:
    void SetUp() override {
        RemoteHtmlPreview::SetUp();
        // A fatal failure in the base SetUp only returns from that function, so without this check
        // the theme would be published on a half-built fixture.
        if (HasFatalFailure()) return;
        json palette = json::object();
        for (auto key : theme::kDocumentPaletteKeys) palette[std::string(key)] = "#123456";
        theme_ = *theme::read_document_theme({{"activeMode", "dark"}, {"light", palette}, {"dark", palette}});
        theme::publish_document_theme(theme_);
    }
    // The whole document as the phone joins its chunks.
    std::string read_whole(const std::string& name, std::string_view id) {
        // The checks here don't stop the function: it returns a value, and GoogleTest's ASSERT
        // macros work only in functions returning void.
        const json opened = ask("files.openHtmlPreview", {{"previewId", id}, {"path", name}, {"projectDirectory", project_.string()}});
        EXPECT_EQ(opened["previewId"], id) << opened;
        std::string joined;
        json offset = 0;
        // Follows nextOffset until it is null. The limit of 100 reads ends the loop if the offsets
        // never do; the largest document here needs 9.
        for (int i = 0; !offset.is_null() && i < 100; ++i) {
            const json chunk = ask("files.readHtmlPreviewResource", {{"previewId", id}, {"path", name}, {"offset", offset}});
            if (!chunk.contains("dataBase64")) {
                ADD_FAILURE() << chunk;
                break;
            }
            const auto bytes = platform::encoding::base64_decode(chunk["dataBase64"].get<std::string>()).value();
            joined.append(bytes.begin(), bytes.end());
            offset = chunk["nextOffset"];
        }
        // Closed also after a failed read, because the next document is opened under the same id
        // and would otherwise be refused.
        EXPECT_EQ(ask("files.closeHtmlPreview", {{"previewId", id}}), json::object());
        return joined;
    }
    theme::DocumentTheme theme_;
};

TEST_F(RemoteThemedChunks, TheThemeLandsAtItsPlaceInWhicheverChunk) {
    const std::size_t chunk = 4'194'304;
    const std::string element = theme::theme_style_element(theme_, true);
    // "<html><head>" is 12 bytes, so the filler sets where "</head>" starts. With chunk - 12 it
    // starts exactly at the boundary, and an element put before it opens the second chunk. Taking
    // off half the element's size as well leaves about half of it on each side. With chunk + 100
    // it starts at chunk + 112, and the second filler makes the document three chunks long.
    const struct {
        std::string name;
        std::string page;
    } cases[] = {
        {"early.html", "<html><head></head><body>" + std::string(chunk, 'a') + "</body></html>"},
        {"straddling.html", "<html><head>" + std::string(chunk - 12 - element.size() / 2, 'b') + "</head><body>x</body></html>"},
        {"at-the-edge.html", "<html><head>" + std::string(chunk - 12, 'c') + "</head><body>x</body></html>"},
        {"second-chunk.html", "<html><head>" + std::string(chunk + 100, 'd') + "</head><body>" + std::string(chunk, 'e') + "</body></html>"},
        {"none.html", "<p>" + std::string(chunk + 5, 'f') + "</p>"},
        {"not-utf8.html", "<html><head></head><body>\xff" + std::string(chunk, 'g') + "</body></html>"},
    };
    for (const auto& each : cases) {
        write_file(project_ / each.name, each.page);
        // The expected text is made in one piece from the whole page, so the joined chunks must
        // match it byte for byte. The page that is not UTF-8 is expected back just as it lies on
        // disk, without a theme.
        const std::string expected = theme::with_theme(each.page, &theme_, true);
        const std::string joined = read_whole(each.name, kThemedPreviewId);
        EXPECT_EQ(joined.size(), each.name == "not-utf8.html" ? each.page.size() : expected.size()) << each.name;
        // Compared inside EXPECT_TRUE so that a mismatch doesn't print two documents of several
        // megabytes; the sizes above give the first hint.
        EXPECT_TRUE(joined == (each.name == "not-utf8.html" ? each.page : expected)) << each.name;
    }
}

TEST_F(RemoteThemedChunks, ReadingADocumentInChunksCostsInProportionToItsSize) {
    const auto cost_of_reading = [&](std::size_t size, std::string name) {
        const std::string page = "<html><head><title>t</title></head><body>" + std::string(size, 'a') + "</body></html>";
        write_file(project_ / name, page);
        // CPU time of the whole process counts the work of other threads too, and is less
        // disturbed by a busy machine than elapsed time. Writing the file is left out of it.
        const auto start = tovalo::testing::process_cpu_time();
        const std::string joined = read_whole(name, kThemedPreviewId);
        const auto spent = tovalo::testing::process_cpu_time() - start;
        // A read that ended early would look cheap, so the full themed size is checked before the
        // cost counts.
        EXPECT_EQ(joined.size(), page.size() + theme::theme_style_element(theme_, true).size());
        return spent;
    };
    const auto small = cost_of_reading(8 * 1'048'576, "small.html");
    const auto large = cost_of_reading(32 * 1'048'576, "large.html");
    // The themed documents take 3 and 9 chunks. Cost in proportion to size gives a ratio near 4;
    // scanning the whole document for each chunk would give 9 × 32 against 3 × 8, a ratio of 12.
    // The bound of 6 lies between, with room for noise.
    EXPECT_LT(large.count(), 6 * small.count()) << "8 MiB: " << small.count() << " ns, 32 MiB: " << large.count() << " ns";
}

} // namespace
} // namespace tovalo::remote_api::handlers::files::testing
