#include "commands/filesystem/html_preview/app_theme.hpp"

#include "platform/json/json.hpp"

#include <array>
#include <mutex>
#include <optional>
#include <shared_mutex>

namespace tovalo::commands::filesystem::html_preview::app_theme {

namespace json = platform::json;

namespace {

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

constexpr std::array<std::string_view, 4> kThemeKeys = {"themeId", "isDefault", "light", "dark"};

struct Store {
    std::shared_mutex lock;
    std::optional<AppTheme> theme;
};

Store& store() {
    static Store instance;
    return instance;
}

json::Json palette_json(const std::vector<theme::HexColor>& colors) {
    json::Json out = json::Json::object();
    for (std::size_t i = 0; i < colors.size() && i < kPaletteKeys.size(); ++i)
        out[std::string(kPaletteKeys[i])] = colors[i].text();
    return out;
}

} // namespace

Result<AppTheme> read_app_theme(const nlohmann::json& value) {
    auto reader = TRY(json::ObjectReader::open(value, "struct AppTheme"));
    TRY(reader.refuse_unknown(kThemeKeys));
    auto read_palette = [](const nlohmann::json& v) { return theme::read_colors(v, "struct AppPalette", kPaletteKeys); };
    AppTheme out;
    out.theme_id = TRY(reader.string("themeId"));
    out.is_default = TRY(reader.boolean("isDefault"));
    out.light = TRY(reader.field("light", read_palette));
    out.dark = TRY(reader.field("dark", read_palette));
    return out;
}

void publish_app_theme(AppTheme theme) {
    auto& s = store();
    std::unique_lock guard(s.lock);
    s.theme = std::move(theme);
}

nlohmann::json appearance_theme_result() {
    auto& s = store();
    std::shared_lock guard(s.lock);
    json::Json theme = nullptr;
    if (s.theme) {
        theme = json::Json{{"themeId", s.theme->theme_id},
                           {"isDefault", s.theme->is_default},
                           {"light", palette_json(s.theme->light)},
                           {"dark", palette_json(s.theme->dark)}};
    }
    return json::Json{{"theme", std::move(theme)}};
}

} // namespace tovalo::commands::filesystem::html_preview::app_theme
