// The document theme the interface publishes: a light and a dark palette of
// thirteen colours and the active mode, held for the life of the process and
// injected into previewed HTML as one style element of CSS custom properties.
#pragma once

#include "error/app_error.hpp"

#include <nlohmann/json_fwd.hpp>

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tovalo::commands::filesystem::html_preview::theme {

// "#" and six hex digits of either case, carried exactly as received.
class HexColor {
public:
    // Fails with "A theme color must be #RRGGBB." for anything else.
    static Result<HexColor> parse(std::string_view text);
    const std::string& text() const { return text_; }
    bool operator==(const HexColor&) const = default;

private:
    explicit HexColor(std::string text) : text_(std::move(text)) {}
    std::string text_;
};

// A JSON string holding a colour; another JSON type gives the reader's type error.
Result<HexColor> read_hex_color(const nlohmann::json& value);

// The colours of `value` (an object with exactly `keys`), in the order of `keys`.
Result<std::vector<HexColor>> read_colors(const nlohmann::json& value, std::string_view type_name,
                                          std::span<const std::string_view> keys);

enum class ThemeMode { Light, Dark };

inline constexpr std::size_t kDocumentColors = 13;
// JSON keys of a palette, in record (and CSS) order.
extern const std::array<std::string_view, kDocumentColors> kDocumentPaletteKeys;

struct DocumentPalette {
    std::vector<HexColor> colors; // kDocumentColors, in kDocumentPaletteKeys order

    // "--tvo-{token}:{colour};" for each colour, nothing between them.
    std::string declarations() const;
    bool operator==(const DocumentPalette&) const = default;
};

struct DocumentTheme {
    ThemeMode active_mode = ThemeMode::Light;
    DocumentPalette light;
    DocumentPalette dark;
    bool operator==(const DocumentTheme&) const = default;
};

// The record as the interface sends it: exact keys, nothing else.
Result<DocumentTheme> read_document_theme(const nlohmann::json& value);

// Replaces the stored theme whole.
void publish_document_theme(DocumentTheme theme);
// A copy of the stored theme; none before the first publish.
std::optional<DocumentTheme> published_theme();
#ifdef TOVALO_TEST_SEAMS
void clear_published_theme_for_tests();
#endif

// The document with the theme's style element before "</head" (or "<body"
// when the head is left open); an unchanged copy when there is no theme or no
// such place outside comments and raw-text elements. `adaptive`: both
// palettes, the dark one under the dark colour-scheme media query; otherwise
// only the active mode's palette.
std::string with_theme(std::string_view document, const DocumentTheme* theme, bool adaptive);
// The same on a response body; the very buffer comes back when nothing is
// injected (no theme, or a body that is not UTF-8).
std::vector<std::uint8_t> with_theme_bytes(std::vector<std::uint8_t> body, const DocumentTheme* theme, bool adaptive);

// Where with_theme_bytes puts its style element in `body`: the offset before
// which it goes, none when it injects nothing whatever the theme (a body that
// is not UTF-8, or no place for it).
std::optional<std::size_t> theme_insertion_offset(std::string_view body);
// The element with_theme and with_theme_bytes inject for `theme`.
std::string theme_style_element(const DocumentTheme& theme, bool adaptive);

} // namespace tovalo::commands::filesystem::html_preview::theme
