// The application's own theme, held for remote clients: a linked device asks
// for it to show the same appearance. The desktop does not draw with it.
#pragma once

#include "commands/filesystem/html_preview/theme.hpp"

#include <nlohmann/json_fwd.hpp>

#include <string>
#include <vector>

namespace tovalo::commands::filesystem::html_preview::app_theme {

inline constexpr std::size_t kAppColors = 42;

struct AppTheme {
    std::string theme_id;
    bool is_default = false;
    std::vector<theme::HexColor> light; // kAppColors each, in record order
    std::vector<theme::HexColor> dark;
};

// Exact keys, colours checked as the document theme's.
Result<AppTheme> read_app_theme(const nlohmann::json& value);

// Replaces the stored app theme whole.
void publish_app_theme(AppTheme theme);

// {"theme": <the stored theme>} or {"theme": null} before the first publish.
nlohmann::json appearance_theme_result();
#ifdef TOVALO_TEST_SEAMS
void clear_published_app_theme_for_tests();
#endif

} // namespace tovalo::commands::filesystem::html_preview::app_theme
