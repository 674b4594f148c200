// The preview request as the reader takes it, the bounds rules and the label.
#include "commands/web_page/native/models.hpp"
#include "commands/web_page/native/surface.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cmath>
#include <limits>

namespace tovalo::commands::web_page::native::models {
namespace {

using nlohmann::json;

// The canonical spelling, lower case with hyphens, which the label test expects from every other
// form.
constexpr auto kId = "0f8fad5b-d9cb-469f-a165-70867728950e";

TEST(WebPreviewRequestReader, ReadsEachActionWithItsOwnKeys) {
    // The id "x" is no UUID and is still read: the reader checks the shape of a request, and the
    // id is judged when the label is made. Fractions such as 2.5 are kept.
    auto open = read_web_preview_request(json::parse(
        R"({"action":"open","previewId":"x","url":"https://a.example/","bounds":{"x":1,"y":2.5,"width":3,"height":4}})"));
    ASSERT_TRUE(open) << open.error().to_string();
    EXPECT_EQ(open->action, PreviewAction::Open);
    EXPECT_EQ(open->url, "https://a.example/");
    ASSERT_TRUE(open->bounds);
    EXPECT_EQ(open->bounds->y, 2.5);
    // The keys stand in another order here, which must not matter.
    auto resize = read_web_preview_request(
        json::parse(R"({"bounds":{"x":0,"y":0,"width":1,"height":1},"previewId":"x","action":"resize"})"));
    ASSERT_TRUE(resize);
    EXPECT_EQ(resize->action, PreviewAction::Resize);
    const std::pair<const char*, PreviewAction> plain[] = {{"state", PreviewAction::State},
                                                            {"back", PreviewAction::Back},
                                                            {"forward", PreviewAction::Forward},
                                                            {"reload", PreviewAction::Reload},
                                                            {"close", PreviewAction::Close}};
    for (const auto& [name, action] : plain) {
        auto read = read_web_preview_request(json{{"action", name}, {"previewId", kId}});
        ASSERT_TRUE(read) << name;
        EXPECT_EQ(read->action, action);
        EXPECT_EQ(read->preview_id, kId);
    }
}

TEST(WebPreviewRequestReader, RefusesWhatTheActionDoesNotCarry) {
    // One fault in each: a key too many, an unknown action, a missing id, a missing action, bounds
    // short of a key or with one too many, a number given as text, an id given as a number, and a
    // value that is no object.
    const char* refused[] = {
        R"({"action":"state","previewId":"x","url":"https://a.example/"})",
        R"({"action":"navigate","previewId":"x"})",
        R"({"action":"close"})",
        R"({"previewId":"x"})",
        R"({"action":"open","previewId":"x","url":"https://a.example/","bounds":{"x":0,"y":0,"width":1}})",
        R"({"action":"open","previewId":"x","url":"https://a.example/","bounds":{"x":0,"y":0,"width":1,"height":1,"z":0}})",
        R"({"action":"resize","previewId":"x","bounds":{"x":"0","y":0,"width":1,"height":1}})",
        R"({"action":"state","previewId":7})",
        R"("state")",
    };
    for (const char* text : refused) EXPECT_FALSE(read_web_preview_request(json::parse(text))) << text;
}

TEST(PreviewBoundsRules, AcceptsTheRangeAndRefusesTheRest) {
    const double inf = std::numeric_limits<double>::infinity();
    const double nan = std::numeric_limits<double>::quiet_NaN();
    // Both limits are inclusive, and position and size are checked separately, so a view may start
    // at 32768 and be 32768 wide. Negative zero compares equal to zero and passes.
    const PreviewBounds accepted[] = {{0, 0, 1, 1}, {32768, 32768, 32768, 32768}, {-0.0, -0.0, 1, 1}, {0.5, 0, 1.5, 2}};
    for (const auto& b : accepted) EXPECT_TRUE(b.validate()) << b.x << " " << b.width;
    // A size has to be at least 1, so 0.5 is refused although 1.5 is accepted. NaN needs its own
    // case because every ordering comparison with it is false: a test for "below the minimum or
    // above the maximum" would let it through.
    const PreviewBounds refused[] = {{0, 0, 0, 1},     {0, 0, 0.5, 1},  {-1, 0, 1, 1},   {0, -1, 1, 1},
                                     {32768.5, 0, 1, 1}, {0, 0, 1, 32768.5}, {inf, 0, 1, 1}, {0, nan, 1, 1},
                                     {0, 0, inf, 1}};
    for (const auto& b : refused) {
        auto checked = b.validate();
        ASSERT_FALSE(checked) << b.x << " " << b.y << " " << b.width << " " << b.height;
        // The error is the same for every fault and does not say which value was wrong.
        EXPECT_EQ(checked.error(), AppError::invalid_argument("Invalid web preview bounds."));
    }
}

// The registry finds a preview by its label, so two spellings of one id must not give two labels.
TEST(PreviewLabelOfId, EveryUuidFormNamesTheSameLabel) {
    const std::string canonical = std::string("web-preview-") + kId;
    for (const char* id : {"0f8fad5b-d9cb-469f-a165-70867728950e", "0F8FAD5B-D9CB-469F-A165-70867728950E",
                           "0f8fad5bd9cb469fa16570867728950e", "{0f8fad5b-d9cb-469f-a165-70867728950e}",
                           "urn:uuid:0f8fad5b-d9cb-469f-a165-70867728950e"}) {
        auto label = preview_label(id);
        ASSERT_TRUE(label) << id;
        EXPECT_EQ(*label, canonical);
    }
    // Empty, no UUID at all, one digit short, a leading space, and a last character that is no
    // hexadecimal digit. The space is not trimmed away.
    for (const char* id : {"", "preview-1", "0f8fad5b-d9cb-469f-a165-70867728950", " 0f8fad5bd9cb469fa16570867728950e",
                           "0f8fad5b-d9cb-469f-a165-70867728950g"}) {
        EXPECT_EQ(preview_label(id).error(), AppError::invalid_argument("Invalid web preview identity.")) << id;
    }
}

TEST(WebPreviewStateRecord, WritesAllKeysInOrder) {
    WebPreviewState state;
    state.url = "https://a.example/";
    state.title = "A";
    state.is_loading = true;
    // The page gets every key, with null for an error or download address that is not set, in the
    // order written here.
    EXPECT_EQ(to_ordered_json(state).dump(),
              R"({"url":"https://a.example/","title":"A","isLoading":true,"canGoBack":false,"canGoForward":false,"error":null,"downloadUrl":null})");
    // Set optionals are written as plain strings in place of null.
    state.error = "e";
    state.download_url = "https://a.example/f.zip";
    EXPECT_EQ(to_ordered_json(state)["downloadUrl"], "https://a.example/f.zip");
}

TEST(PreviewTitle, KeepsTheFirstScalarValues) {
    EXPECT_EQ(surface::first_chars(std::string(600, 'a'), 512), std::string(512, 'a'));
    std::string wide;
    for (int i = 0; i < 600; ++i) wide += "\xC3\xA9";
    // Counts characters and not bytes: 600 characters of two bytes each are cut to 512, which is
    // 1024 bytes, and none is split in the middle.
    EXPECT_EQ(surface::first_chars(wide, 512).size(), 1024u);
    // Text below the limit comes back whole.
    EXPECT_EQ(surface::first_chars("ab", 512), "ab");
}

} // namespace
} // namespace tovalo::commands::web_page::native::models
