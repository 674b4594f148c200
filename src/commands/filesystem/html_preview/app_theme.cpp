/*
 * Reads the app theme from JSON, keeps the latest one in a process-wide store and writes it back
 * as JSON on request. The colours are held by position only, and one key table gives each position
 * its name both when reading and when writing. Publishing replaces the whole theme, so a reader
 * sees one complete theme and not a mix of two.
 */
#include "commands/filesystem/html_preview/app_theme.hpp"

#include "commands/filesystem/html_preview/published.hpp"
#include "platform/json/json.hpp"

#include <array>
#include <optional>

namespace tovalo::commands::filesystem::html_preview::app_theme {

namespace json = platform::json;

namespace {

// Position i here names colour i of a palette: 0 is "background", 41 is "codeSelection".
// Reordering affects code that indexes the vectors. One name too many does not compile, but one
// too few leaves an empty key at the end without a compile error.
constexpr std::array<std::string_view, kAppColors> kPaletteKeys = {
    "background",       "foreground",         "card",                  "cardForeground",
    "popover",          "popoverForeground",  "chrome",                "shadow",
    "primary",          "primaryForeground",  "primaryStrong",         "secondary",
    "secondaryForeground", "muted",           "mutedForeground",       "accent",
    "accentForeground", "destructive",        "destructiveForeground", "destructiveStrong",
    "warning",          "warningForeground",  "warningBackground",     "warningStrong",
    "info",             "infoForeground",     "infoBackground",        "infoStrong",
    "success",          "successForeground",  "successBackground",     "successStrong",
    "border",           "input",              "ring",                  "chart1",
    "chart2",           "chart3",             "chart4",                "codeBackground",
    "codeLineNumber",   "codeSelection"};

// Anything outside this list is refused, so a new theme field must be added here as well as to the
// reading and the encoding below.
constexpr std::array<std::string_view, 4> kThemeKeys = {"themeId", "isDefault", "light", "dark"};

Published<AppTheme>& store() {
    static Published<AppTheme> instance;
    return instance;
}

json::Json palette_json(const std::vector<theme::HexColor>& colors) {
    json::Json out = json::Json::object();
    // Bounded by both lengths, so a palette with fewer colours gives an object with fewer keys and
    // an empty one gives {}.
    for (std::size_t i = 0; i < colors.size() && i < kPaletteKeys.size(); ++i)
        out[std::string(kPaletteKeys[i])] = colors[i].text();
    return out;
}

} // namespace

Result<AppTheme> read_app_theme(const nlohmann::json& value) {
    auto reader = TRY(json::ObjectReader::open(value, "struct AppTheme"));
    // Unknown keys are refused before any value is read. Each TRY leaves at the first failure, so
    // a half-filled theme does not reach the caller.
    TRY(reader.refuse_unknown(kThemeKeys));
    auto read_palette = [](const nlohmann::json& v) { return theme::read_colors(v, "struct AppPalette", kPaletteKeys); };
    AppTheme out;
    out.theme_id = TRY(reader.string("themeId"));
    out.is_default = TRY(reader.boolean("isDefault"));
    out.light = TRY(reader.field("light", read_palette));
    out.dark = TRY(reader.field("dark", read_palette));
    return out;
}

void publish_app_theme(AppTheme theme) { store().replace(std::move(theme)); }

#ifdef TOVALO_TEST_SEAMS
void clear_published_app_theme_for_tests() { store().clear_for_tests(); }
#endif

// Encoded under the read lock: nothing is copied out first.
nlohmann::json appearance_theme_result() {
    // The callback has to return a value of its own: a reference into the theme would outlive the
    // lock that protects it.
    return store().read([](const std::optional<AppTheme>& theme) {
        json::Json encoded = nullptr;
        if (theme) {
            encoded = json::Json{{"themeId", theme->theme_id},
                                 {"isDefault", theme->is_default},
                                 {"light", palette_json(theme->light)},
                                 {"dark", palette_json(theme->dark)}};
        }
        return json::Json{{"theme", std::move(encoded)}};
    });
}

} // namespace tovalo::commands::filesystem::html_preview::app_theme
