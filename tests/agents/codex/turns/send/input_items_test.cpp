// A chat message as app-server input items, and the input digest of a turn
// request built from them.
#include "agents/codex/turns/send/input_items.hpp"

#include "agents/codex/app_server/types/turn_requests.hpp"
#include "chat/operation_ledger/digest.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace tovalo::agents::codex::turns::send::input_items {
namespace {

using nlohmann::json;
using app_server::types::turn_requests::CodexAppServerTurnRequest;

// Builds the item an image attachment must become. The tests compare whole json values, so a
// missing or additional key in a built item fails them just as a wrong path does.
json image_item(std::string path) { return {{"type", "localImage"}, {"path", std::move(path)}}; }
// `text_elements` is expected in every text item, even though it is empty here; `json::array()`
// makes it an empty array, which json equality tells apart from null.
json text_item(std::string text) { return {{"type", "text"}, {"text", std::move(text)}, {"text_elements", json::array()}}; }

// The text after the last dot is compared whole and without regard to case: "/tmp/a.png.txt" gives
// "txt" and "/tmp/a.pngx" gives "pngx", so neither is an image. The paths are never created on
// disk, so the answer rests on the name alone.
TEST(PromptImagePaths, OnlyTheTextAfterTheLastDotCounts) {
    const struct {
        const char* path;
        bool image;
    } cases[] = {
        {"/tmp/shot.png", true},
        {"/tmp/shot.PNG", true},
        {"/tmp/shot.JpEg", true},
        {"/tmp/a.jpg", true},
        {"/tmp/a.gif", true},
        {"/tmp/a.webp", true},
        {"/tmp/.png", true},            // a hidden file named only by its extension
        {"/tmp/a.d/photo", false},      // the only dot is in a folder name: "d/photo"
        {"/tmp/photo", false},
        {"/tmp/photo.", false},         // a dot as the last character
        {"/tmp/a.svg", false},
        {"/tmp/a.png.txt", false},
        {"/tmp/a.pngx", false},
        {"", false},
    };
    for (const auto& c : cases) EXPECT_EQ(is_codex_prompt_image_path(c.path), c.image) << c.path;
}

// The rules apply in a fixed order. The first object whose path equals the attachment's is taken;
// a string `mimeType` in it settles the matter by itself; only without one must `kind` be "image"
// and the extension an image's. So "/a/x.png" with "image/svg+xml" and kind "image" is no image,
// while "/a/x" with " Image/PNG " is one.
TEST(AttachmentKinds, TheFirstMatchingMetadataObjectDecides) {
    const struct {
        const char* name;
        std::string path;
        // Absent metadata and metadata without a matching object end the same way: the attachment
        // is not an image, even when it is named "x.png".
        std::optional<std::vector<json>> metadata;
        bool image;
    } cases[] = {
        {"no metadata at all", "/a/x.png", std::nullopt, false},
        {"no object for the path", "/a/x.png", std::vector<json>{{{"path", "/a/y.png"}, {"kind", "image"}}}, false},
        {"path compared byte for byte", "/a/x.png", std::vector<json>{{{"path", "/A/x.png"}, {"kind", "image"}}}, false},
        {"upper-case extension with kind image", "/a/x.PNG", std::vector<json>{{{"path", "/a/x.PNG"}, {"kind", "image"}}},
         true},
        {"kind image needs an image extension", "/a/x.svg", std::vector<json>{{{"path", "/a/x.svg"}, {"kind", "image"}}},
         false},
        {"kind compared exactly", "/a/x.png", std::vector<json>{{{"path", "/a/x.png"}, {"kind", "Image"}}}, false},
        {"kind not trimmed", "/a/x.png", std::vector<json>{{{"path", "/a/x.png"}, {"kind", " image"}}}, false},
        {"mime type trimmed and lower-cased", "/a/x", std::vector<json>{{{"path", "/a/x"}, {"mimeType", " Image/PNG "}}},
         true},
        {"jpeg, gif and webp mime types", "/a/x",
         std::vector<json>{{{"path", "/a/x"}, {"mimeType", "image/webp"}}}, true},
        {"svg mime type, whatever the extension", "/a/x.png",
         std::vector<json>{{{"path", "/a/x.png"}, {"mimeType", "image/svg+xml"}, {"kind", "image"}}}, false},
        {"a mime type that is no string leaves the kind to decide", "/a/x.png",
         std::vector<json>{{{"path", "/a/x.png"}, {"mimeType", 7}, {"kind", "image"}}}, true},
        {"only the first object of the path counts", "/a/x.png",
         std::vector<json>{{{"path", "/a/x.png"}, {"mimeType", "text/plain"}},
                           {{"path", "/a/x.png"}, {"mimeType", "image/png"}}},
         false},
        {"objects without a string path are skipped", "/a/x.png",
         std::vector<json>{json("not an object"), {{"path", 3}}, {{"path", "/a/x.png"}, {"kind", "image"}}}, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // With a single path, each of the two results below is either this whole list or empty.
        const std::vector<std::string> paths{c.path};
        const auto images = attachment_paths_by_kind(paths, c.metadata, AttachmentKind::Image);
        // Both kinds are asked about the same input, because the two answers must split the
        // attachments: a path in neither list would be lost from the message, and a path in both
        // would be sent twice.
        const auto others = attachment_paths_by_kind(paths, c.metadata, AttachmentKind::NonImage);
        EXPECT_EQ(images, c.image ? paths : std::vector<std::string>{});
        EXPECT_EQ(others, c.image ? std::vector<std::string>{} : paths);
    }
}

// The order comes from `paths`, not from the metadata. The metadata names "/a.png" first, yet
// "/b.png" leads the result because it was stored first. The two images also qualify by different
// rules, one by mime type and one by kind.
TEST(AttachmentKinds, KeepTheStoredOrder) {
    const std::vector<std::string> paths{"/b.png", "/notes.txt", "/a.png", "/c.md"};
    const std::vector<json> metadata{{{"path", "/a.png"}, {"mimeType", "image/png"}},
                                     {{"path", "/b.png"}, {"kind", "image"}}};
    EXPECT_EQ(attachment_paths_by_kind(paths, metadata, AttachmentKind::Image), (std::vector<std::string>{"/b.png", "/a.png"}));
    EXPECT_EQ(attachment_paths_by_kind(paths, metadata, AttachmentKind::NonImage),
              (std::vector<std::string>{"/notes.txt", "/c.md"}));
}

// The text is trimmed first, then each path that is no image is added after a line feed. "  Look
// at these \n" becomes "Look at these", and with the file "Look at these\n/p/notes.txt". Trimming
// after the join would remove the leading line feed of "\n/p/a.txt". When nothing but blanks would
// remain, no text item is made at all.
TEST(InputItems, ImagesFirstThenOneText) {
    const struct {
        const char* name;
        std::string text;
        std::optional<std::vector<std::string>> paths;
        std::optional<std::vector<json>> metadata;
        json expected;
    } cases[] = {
        {"an image and a text file", "  Look at these \n",
         std::vector<std::string>{"/p/shot.png", "/p/notes.txt"},
         std::vector<json>{{{"path", "/p/shot.png"}, {"mimeType", "image/png"}}},
         json::array({image_item("/p/shot.png"), text_item("Look at these\n/p/notes.txt")})},
        {"blank text and one image", "   ", std::vector<std::string>{"/p/shot.png"},
         std::vector<json>{{{"path", "/p/shot.png"}, {"kind", "image"}}}, json::array({image_item("/p/shot.png")})},
        {"blank text and no attachments", " \t", std::nullopt, std::nullopt, json::array()},
        {"no metadata: the path is a line of the text", "Hi", std::vector<std::string>{"/p/shot.png"}, std::nullopt,
         json::array({text_item("Hi\n/p/shot.png")})},
        {"empty text and one other file begins with a line feed", "", std::vector<std::string>{"/p/a.txt"},
         std::nullopt, json::array({text_item("\n/p/a.txt")})},
        {"image paths are sent exactly as stored", "x", std::vector<std::string>{" /p/odd name.PNG"},
         std::vector<json>{{{"path", " /p/odd name.PNG"}, {"kind", "image"}}},
         json::array({image_item(" /p/odd name.PNG"), text_item("x")})},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Array equality also checks the order, so a text item placed before an image fails here.
        EXPECT_EQ(build_app_server_input_items(c.text, c.paths, c.metadata), c.expected);
    }
}

// The default text "ignored" is a marker. No expected digest contains it, so a digest that read
// `request.text` while items are present would not match. The case without items passes its own
// text.
CodexAppServerTurnRequest request_with_items(std::vector<json> items, std::string text = "ignored") {
    CodexAppServerTurnRequest request;
    request.text = std::move(text);
    request.input_items = std::move(items);
    return request;
}

// The digest is taken from the finished items, yet must equal the one computed directly from the
// text and the image paths. Building the items therefore must not lose anything the digest depends
// on.
TEST(InputDigest, IsTheLedgerDigestOfTheTextAndTheImagePaths) {
    using chat::operation_ledger::digest::canonical_chat_input_digest_with_attachments;
    // "/p/notes.txt" lies between the two images in the stored order but ends up in the text. The
    // digest is thus expected over "Look\n/p/notes.txt" and the images a.png and b.png, in that
    // order.
    const auto items = build_app_server_input_items(
        "Look", std::vector<std::string>{"/p/a.png", "/p/notes.txt", "/p/b.png"},
        std::vector<json>{{{"path", "/p/a.png"}, {"kind", "image"}}, {{"path", "/p/b.png"}, {"kind", "image"}}});
    auto request = request_with_items(items.get<std::vector<json>>());
    EXPECT_EQ(codex_turn_request_input_digest(request),
              canonical_chat_input_digest_with_attachments("Look\n/p/notes.txt", {"/p/a.png", "/p/b.png"}));

    // Only images: the empty text.
    EXPECT_EQ(codex_turn_request_input_digest(request_with_items({image_item("/p/a.png")})),
              canonical_chat_input_digest_with_attachments("", {"/p/a.png"}));
    // No items: the request's own text.
    EXPECT_EQ(codex_turn_request_input_digest(request_with_items({}, "plain")),
              canonical_chat_input_digest_with_attachments("plain", {}));
}

TEST(InputDigest, LineEndingsDoNotMatter) {
    const auto crlf = codex_turn_request_input_digest(request_with_items({text_item("a\r\nb")}));
    const auto cr = codex_turn_request_input_digest(request_with_items({text_item("a\rb")}));
    const auto lf = codex_turn_request_input_digest(request_with_items({text_item("a\nb")}));
    // Without this check three empty results would equal one another, and the comparisons below
    // would pass with no digest computed.
    ASSERT_TRUE(lf);
    EXPECT_EQ(crlf, lf);
    EXPECT_EQ(cr, lf);
    // A "\r\n" pair must count as one line break. If each of its characters became a line feed,
    // "a\r\nb" would turn into "a\n\nb", the very text that must have a different digest here.
    EXPECT_NE(codex_turn_request_input_digest(request_with_items({text_item("a\n\nb")})), lf);
}

// One unsuitable item is enough to leave the whole list without a digest: the valid text "a" next
// to a "mention" does not yield a digest of the text alone.
TEST(InputDigest, ItemsOfAnotherShapeHaveNone) {
    const struct {
        const char* name;
        std::vector<json> items;
    } cases[] = {
        {"two text items", {text_item("a"), text_item("b")}},
        {"an unknown type", {text_item("a"), {{"type", "mention"}, {"path", "/x"}}}},
        {"a blank image path", {image_item("  ")}},
        {"an image without a path", {{{"type", "localImage"}}}},
        {"an image path that is no string", {{{"type", "localImage"}, {"path", 5}}}},
        {"a text that is no string", {{{"type", "text"}, {"text", json::array()}}}},
        {"no type", {{{"text", "a"}}}},
        {"an item that is no object", {json("text")}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The request's own text is no substitute either; it stands in only when the item list is
        // empty.
        EXPECT_FALSE(codex_turn_request_input_digest(request_with_items(c.items)));
    }
}

} // namespace
} // namespace tovalo::agents::codex::turns::send::input_items
