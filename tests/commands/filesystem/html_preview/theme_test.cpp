// The document theme: its record, its store and where its style element goes.
#include "commands/filesystem/html_preview/theme.hpp"

#include "commands/filesystem/html_preview/app_theme.hpp"
#include "platform/json/json.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace tovalo::commands::filesystem::html_preview::theme {
namespace {

using nlohmann::json;

// Checks how colour themes are read from JSON, stored process-wide and written into HTML as a
// style element. The document theme comes first: palette() and theme_json() build a valid record,
// theme_of() reads it, and the result goes to the store or to with_theme(). The app theme, with
// its longer palette, follows the same path from reading to publishing to answering. The refusal
// tables change one thing in a valid record and compare the start of the error text. light_css()
// must agree with what palette("aB") yields, so key order and number format have to change in
// both.
json palette(std::string_view prefix) {
    json out = json::object();
    int i = 0;
    // The number is the key's position, so each colour tells which palette and slot it came from:
    // with prefix "aB" the eleventh key has i = 10 and gets "#aB000A". The prefix must be two hex
    // digits, since four more follow. Its mixed case shows whether colours keep their spelling.
    for (auto key : kDocumentPaletteKeys) out[std::string(key)] = fmt::format("#{}{:04X}", prefix, i++);
    return out;
}

json theme_json(std::string mode = "light") {
    return json{{"activeMode", mode}, {"light", palette("aB")}, {"dark", palette("dD")}};
}

// Goes through the real reader, so the store and injection tests work on a theme as a read yields
// it.
DocumentTheme theme_of(std::string mode) {
    auto theme = read_document_theme(theme_json(mode));
    EXPECT_TRUE(theme) << theme.error().to_string();
    return *theme;
}

// Spelled out rather than built from kDocumentPaletteKeys, so that a reordered key or a renamed
// CSS property makes the comparisons fail.
std::string light_css() {
    return "--tvo-paper:#aB0000;--tvo-surface:#aB0001;--tvo-ink:#aB0002;--tvo-muted:#aB0003;--tvo-accent:#aB0004;"
           "--tvo-accent-ink:#aB0005;--tvo-rule:#aB0006;--tvo-wash:#aB0007;--tvo-code-surface:#aB0008;"
           "--tvo-danger:#aB0009;--tvo-warning:#aB000A;--tvo-success:#aB000B;--tvo-info:#aB000C;";
}

TEST(HexColorTest, OnlyHashAndSixHexDigits) {
    for (std::string_view good : {"#000000", "#abcDEF", "#A1b2C3"}) {
        auto color = HexColor::parse(good);
        ASSERT_TRUE(color) << good;
        EXPECT_EQ(color->text(), good);
    }
    // "#gggggg" has the right length and hash, so it is refused for its digits alone; the others
    // fail on length, surrounding spaces or the missing hash.
    for (std::string_view bad : {"#abc", "#aabbccdd", " #aabbcc", "#aabbcc ", "aabbcc", "#gggggg", "red", ""}) {
        auto color = HexColor::parse(bad);
        ASSERT_FALSE(color) << bad;
        EXPECT_EQ(color.error().detail(), "A theme color must be #RRGGBB.") << bad;
    }
}

TEST(DocumentThemeTest, RecordsAreReadExactly) {
    auto theme = read_document_theme(theme_json("dark"));
    ASSERT_TRUE(theme);
    EXPECT_EQ(theme->active_mode, ThemeMode::Dark);
    // The light palette is read in full although the active mode is dark.
    EXPECT_EQ(theme->light.declarations(), light_css());

    struct Case {
        std::string name;
        json value;
        std::string error;
    };
    std::vector<Case> cases;
    // Each case starts from a fresh valid record, so the expected error can come only from the one
    // change made to it.
    auto with = [](auto change) {
        json v = theme_json();
        change(v);
        return v;
    };
    cases.push_back({"three digits", with([](json& v) { v["light"]["ink"] = "#abc"; }), "A theme color must be #RRGGBB."});
    cases.push_back({"alpha", with([](json& v) { v["dark"]["info"] = "#aabbccdd"; }), "A theme color must be #RRGGBB."});
    cases.push_back({"space", with([](json& v) { v["dark"]["paper"] = " #aabbcc"; }), "A theme color must be #RRGGBB."});
    // The value is a valid colour, so it must be the key that is refused.
    cases.push_back({"14th key", with([](json& v) { v["light"]["extra"] = "#aabbcc"; }), "unknown field `extra`"});
    cases.push_back({"no dark", with([](json& v) { v.erase("dark"); }), "missing field `dark`"});
    cases.push_back({"missing colour", with([](json& v) { v["light"].erase("wash"); }), "missing field `wash`"});
    cases.push_back({"bad mode", with([](json& v) { v["activeMode"] = "sepia"; }), "unknown variant `sepia`"});
    cases.push_back({"foreign key", with([](json& v) { v["x"] = 1; }), "unknown field `x`"});
    cases.push_back({"colour not a string", with([](json& v) { v["light"]["ink"] = 5; }), "invalid type: integer `5`"});
    for (const auto& c : cases) {
        auto refused = read_document_theme(c.value);
        ASSERT_FALSE(refused) << c.name;
        // Only the start is compared, as the detail may go on after the expected words.
        EXPECT_TRUE(refused.error().detail().starts_with(c.error)) << c.name << ": " << refused.error().detail();
    }
}

// One process-wide store: before the first publish it is empty (each test runs
// in its own process), a publish replaces it whole.
TEST(DocumentThemeTest, PublishReplacesTheWholeTheme) {
    // Makes the check for an empty store hold even when other tests have published in the same
    // process.
    clear_published_theme_for_tests();
    EXPECT_FALSE(published_theme());
    publish_document_theme(theme_of("light"));
    EXPECT_EQ(published_theme(), theme_of("light"));
    publish_document_theme(theme_of("dark"));
    // Both themes carry the same two palettes, so the mode is what tells the second publish from
    // the first.
    EXPECT_EQ(published_theme()->active_mode, ThemeMode::Dark);
}

TEST(WithThemeTest, StyleElementForms) {
    const auto light = theme_of("light");
    const auto dark = theme_of("dark");
    const std::string doc = "<html><head><title>t</title></head><body></body></html>";
    EXPECT_EQ(with_theme(doc, &light, false),
              "<html><head><title>t</title><style id=\"tvo-theme\">:root{" + light_css() +
                  "}</style></head><body></body></html>");
    // Non-adaptive: only the active palette; adaptive: both, whatever the mode.
    const std::string dark_only = with_theme(doc, &dark, false);
    // The dark palette's first colour stands directly after ":root{", so it is the plain rule and
    // not one inside a media query.
    EXPECT_NE(dark_only.find(":root{--tvo-paper:#dD0000;"), std::string::npos);
    EXPECT_EQ(dark_only.find("#aB0000"), std::string::npos);
    // In adaptive output the light palette is the base and the dark one sits in the media query,
    // even when the active mode is dark.
    for (const auto* theme : {&light, &dark}) {
        EXPECT_NE(with_theme(doc, theme, true)
                      .find(":root{" + light_css() + "}@media (prefers-color-scheme: dark){:root{--tvo-paper:#dD0000;"),
                  std::string::npos);
    }
    EXPECT_EQ(with_theme(doc, nullptr, true), doc);
}

// "|" marks where the element goes; without one the document stays unchanged.
TEST(WithThemeTest, InsertionPoint) {
    const auto theme = theme_of("light");
    const std::string element = "<style id=\"tvo-theme\">:root{" + light_css() + "}</style>";
    // Tag names match in any case. The place is before </head>, or before <body> when an opened
    // head is not closed; a </head> that comes before any <head> rules out a place. Comments and
    // raw text are passed over, so a </head> inside them does not count, and an unterminated one
    // leaves no place. "<!---->" is a complete comment, while "<!-->" runs on to the next "-->".
    // Attribute values are not set apart: the <head> inside the title attribute counts as an
    // opened head.
    std::vector<std::pair<std::string, std::string>> cases = {
        {"mixed case and a space", "<HTML><HeAd><meta x>|</HEAD ><body>"},
        {"head left open", "<head><meta charset=utf-8>|<BODY class=a>"},
        {"body without head", "<html><body><p>x</p></body>"},
        {"close without head", "<html></head><head></head>"},
        {"fragment", "<p>hello</p>"},
        {"header is not head", "<header></head>"},
        {"commented close", "<head><!-- </head> --><title></head></title>|</head>"},
        {"unterminated comment", "<head><!-- </head>"},
        {"unterminated script", "<head><script>x</head>"},
        {"head as the last bytes", "<p><head"},
        {"close as the last bytes", "<head></head"},
        {"existing theme element", "<head><style id=\"tvo-theme\"></style>|</head>"},
        {"empty comment", "<head><!---->|</head>"},
        {"comment opener then >", "<head><!--></head>-->|</head>"},
        {"head in an attribute", "<p title='<head>'>|<body>"},
    };
    // The first </head> is text inside the raw element, so the place is before the second one. The
    // attribute shows that a tag name may be followed by more than ">".
    for (std::string raw : {"script", "style", "title", "textarea", "noscript", "SCRIPT"})
        cases.emplace_back(raw, fmt::format("<head><{0} a=1>a</head>b</{0}>|</head>", raw));
    // If "scripts" were taken for "script", the rest would be unterminated raw text and no place
    // would be found.
    cases.emplace_back("raw name must be delimited", "<head><scripts>|</head>");
    for (const auto& [name, marked] : cases) {
        std::string input = marked;
        std::string expected = marked;
        // One marked string yields both sides: "<head>|</head>" becomes "<head></head>" as input
        // and has the element between the tags as expectation. Without a bar both stay equal,
        // which asks for no change.
        if (auto bar = marked.find('|'); bar != std::string::npos) {
            input.erase(bar, 1);
            expected.replace(bar, 1, element);
        }
        EXPECT_EQ(with_theme(input, &theme, false), expected) << name;
        EXPECT_EQ(with_theme(input, nullptr, false), input) << name;
    }
}

TEST(WithThemeTest, BytesComeBackUntouchedWhenNothingIsInjected) {
    const auto theme = theme_of("light");
    // The byte 0xff cannot occur in UTF-8, so nothing is injected although the head has a place
    // for the element.
    std::vector<std::uint8_t> not_utf8 = {'<', 'h', 'e', 'a', 'd', '>', 0xff, '<', '/', 'h', 'e', 'a', 'd', '>'};
    // Taken before the move, so that the address check below can show that the same buffer comes
    // back and not an equal copy.
    const auto* data = not_utf8.data();
    auto same = with_theme_bytes(std::move(not_utf8), &theme, false);
    EXPECT_EQ(same.data(), data);

    std::string doc = "<head></head>";
    auto themed = with_theme_bytes(std::vector<std::uint8_t>(doc.begin(), doc.end()), &theme, false);
    EXPECT_EQ(std::string(themed.begin(), themed.end()), with_theme(doc, &theme, false));
    auto unthemed = with_theme_bytes(std::vector<std::uint8_t>(doc.begin(), doc.end()), nullptr, false);
    EXPECT_EQ(std::string(unthemed.begin(), unthemed.end()), doc);
}

// A smaller count leaves out keys from the end of the list; it must not exceed the 42 names. The
// index is the suffix here too, in lower-case hex: prefix "Aa" at index 41 gives "#Aa0029".
json app_palette(std::string_view prefix, std::size_t count = app_theme::kAppColors) {
    static const char* keys[] = {
        "background", "foreground", "card", "cardForeground", "popover", "popoverForeground", "chrome", "shadow",
        "primary", "primaryForeground", "primaryStrong", "secondary", "secondaryForeground", "muted",
        "mutedForeground", "accent", "accentForeground", "destructive", "destructiveForeground", "destructiveStrong",
        "warning", "warningForeground", "warningBackground", "warningStrong", "info", "infoForeground",
        "infoBackground", "infoStrong", "success", "successForeground", "successBackground", "successStrong",
        "border", "input", "ring", "chart1", "chart2", "chart3", "chart4", "codeBackground", "codeLineNumber",
        "codeSelection"};
    json out = json::object();
    for (std::size_t i = 0; i < count; ++i) out[keys[i]] = fmt::format("#{}{:04x}", prefix, i);
    return out;
}

TEST(AppThemeTest, PublishedThemeIsAnsweredAsReceived) {
    app_theme::clear_published_app_theme_for_tests();
    EXPECT_EQ(app_theme::appearance_theme_result(), (json{{"theme", nullptr}}));
    const json first{{"themeId", ""}, {"isDefault", true}, {"light", app_palette("Aa")}, {"dark", app_palette("bB")}};
    auto read = app_theme::read_app_theme(first);
    ASSERT_TRUE(read) << read.error().to_string();
    app_theme::publish_app_theme(*read);
    // Compares the whole answer with the input, so colours must return with their upper and lower
    // case as received.
    EXPECT_EQ(app_theme::appearance_theme_result(), (json{{"theme", first}}));
    EXPECT_EQ(app_theme::appearance_theme_result()["theme"]["light"].size(), 42u);

    struct Case {
        std::string name;
        json value;
        std::string error;
    };
    // Changes a copy, so `first` stays valid for the next case.
    auto with = [&](auto change) {
        json v = first;
        change(v);
        return v;
    };
    // The short palette holds the first 41 names, which is why the missing one is the last,
    // codeSelection. The added chart5 has a valid colour, so only its name can be at fault.
    const Case cases[] = {
        {"41 keys", with([](json& v) { v["light"] = app_palette("aa", 41); }), "missing field `codeSelection`"},
        {"43rd key", with([](json& v) { v["dark"]["chart5"] = "#000000"; }), "unknown field `chart5`"},
        {"bad colour", with([](json& v) { v["dark"]["ring"] = "#12345"; }), "A theme color must be #RRGGBB."},
        {"id not text", with([](json& v) { v["themeId"] = 3; }), "invalid type: integer `3`"},
        {"flag not bool", with([](json& v) { v["isDefault"] = "yes"; }), "invalid type: string"},
        {"foreign key", with([](json& v) { v["name"] = "x"; }), "unknown field `name`"},
    };
    for (const auto& c : cases) {
        auto refused = app_theme::read_app_theme(c.value);
        ASSERT_FALSE(refused) << c.name;
        EXPECT_TRUE(refused.error().detail().starts_with(c.error)) << c.name << ": " << refused.error().detail();
    }
}

} // namespace
} // namespace tovalo::commands::filesystem::html_preview::theme
