/*
 * A theme arrives as JSON, is checked colour by colour and replaces the stored one, from which
 * readers take copies. To inject it, a small scanner looks for the end of the head in the HTML,
 * and a style element of custom properties is spliced in there. The scanner is no full HTML
 * parser: when it finds no suitable place, the document stays as it was. Text and byte bodies
 * share the scanner and the element, but byte bodies must first prove to be valid UTF-8.
 */
#include "commands/filesystem/html_preview/theme.hpp"

#include "commands/filesystem/html_preview/published.hpp"
#include "platform/json/json.hpp"
#include "platform/text/utf8.hpp"

namespace tovalo::commands::filesystem::html_preview::theme {

namespace json = platform::json;

const std::array<std::string_view, kDocumentColors> kDocumentPaletteKeys = {
    "paper", "surface", "ink", "muted", "accent", "accentInk", "rule", "wash", "codeSurface",
    "danger", "warning", "success", "info"};

namespace {

// Entry i names the same colour as entry i of kDocumentPaletteKeys; only the spelling differs, as
// with "accentInk" and "accent-ink". A new colour needs both lists and kDocumentColors changed
// together, because a list left short would be filled up with empty names.
constexpr std::array<std::string_view, kDocumentColors> kCssTokens = {
    "paper", "surface", "ink", "muted", "accent", "accent-ink", "rule", "wash", "code-surface",
    "danger", "warning", "success", "info"};

constexpr std::array<std::string_view, 3> kThemeKeys = {"activeMode", "light", "dark"};
// Must keep the order of ThemeMode's enumerators, as read_enum is given only the names.
constexpr std::array<std::string_view, 2> kModes = {"light", "dark"};

Published<DocumentTheme>& store() {
    static Published<DocumentTheme> instance;
    return instance;
}

bool is_hex_digit(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// ASCII only and independent of the locale, so bytes of multi-byte characters pass through
// unchanged.
char lower(char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; }

bool is_delimiter(char c) { return c == '\t' || c == '\n' || c == '\f' || c == '\r' || c == ' ' || c == '/' || c == '>'; }

// `name` (lower case) at `pos`, in any case, and followed by a tag delimiter.
bool tag_at(std::string_view doc, std::size_t pos, std::string_view name) {
    // One more character must follow the name, which also keeps the last index below in range.
    // That character separates "<head>" from "<header>": after "head" comes "e", which is no
    // delimiter.
    if (pos + name.size() >= doc.size()) return false;
    for (std::size_t i = 0; i < name.size(); ++i)
        if (lower(doc[pos + i]) != name[i]) return false;
    return is_delimiter(doc[pos + name.size()]);
}

// The first "</{name}" at or after `from`, in any case.
std::size_t find_closing(std::string_view doc, std::size_t from, std::string_view name) {
    // The bound leaves room for "</" and the whole name, so the inner comparison stays within the
    // text.
    for (std::size_t i = from; i + 2 + name.size() <= doc.size(); ++i) {
        if (doc[i] != '<' || doc[i + 1] != '/') continue;
        bool same = true;
        for (std::size_t k = 0; k < name.size() && same; ++k) same = lower(doc[i + 2 + k]) == name[k];
        if (same) return i;
    }
    return std::string_view::npos;
}

// Where the style element goes: before "</head" or "<body", once a "<head"
// was seen; never inside a comment or a raw-text element.
std::optional<std::size_t> insertion_point(std::string_view doc) {
    static constexpr std::string_view kRawText[] = {"script", "style", "title", "textarea", "noscript"};
    bool head_seen = false;
    std::size_t pos = 0;
    for (;;) {
        const std::size_t lt = doc.find('<', pos);
        if (lt == std::string_view::npos) return std::nullopt;
        if (doc.substr(lt, 4) == "<!--") {
            const std::size_t end = doc.find("-->", lt + 4);
            // A comment that never closes swallows the rest of the text, so there is no place left
            // to insert.
            if (end == std::string_view::npos) return std::nullopt;
            pos = end + 3;
            continue;
        }
        if (tag_at(doc, lt + 1, "/head") || tag_at(doc, lt + 1, "body")) {
            // The end of a head, or a body, without an earlier "<head" ends the search with no
            // result.
            if (!head_seen) return std::nullopt;
            return lt;
        }
        if (tag_at(doc, lt + 1, "head")) head_seen = true;
        bool skipped = false;
        for (std::string_view name : kRawText) {
            if (!tag_at(doc, lt + 1, name)) continue;
            const std::size_t close = find_closing(doc, lt + 1, name);
            if (close == std::string_view::npos) return std::nullopt;
            // The scan goes on inside the closing tag, so the next "<" found is the one after it.
            pos = close + 2;
            skipped = true;
            break;
        }
        if (!skipped) pos = lt + 1;
    }
}

// Nothing needs escaping: the names are fixed, and a HexColor holds just "#" and hex digits.
std::string style_element(const DocumentTheme& theme, bool adaptive) {
    std::string css = ":root{";
    if (adaptive) {
        css += theme.light.declarations();
        // Both rules have the same specificity, so the dark one must come second to win when its
        // media query matches.
        css += "}@media (prefers-color-scheme: dark){:root{";
        css += theme.dark.declarations();
        css += "}}";
    } else {
        css += (theme.active_mode == ThemeMode::Dark ? theme.dark : theme.light).declarations();
        css += "}";
    }
    return "<style id=\"tvo-theme\">" + css + "</style>";
}

std::string inserted(std::string_view doc, std::size_t at, const std::string& element) {
    std::string out;
    // Reserving the final size up front spares the appends a reallocation.
    out.reserve(doc.size() + element.size());
    out.append(doc.substr(0, at));
    out.append(element);
    out.append(doc.substr(at));
    return out;
}

} // namespace

Result<HexColor> HexColor::parse(std::string_view text) {
    // The length is tested first, so the loop can read indexes 1 to 6. "#1a2B3c" passes with its
    // case kept; "#fff" fails on length.
    bool valid = text.size() == 7 && text[0] == '#';
    for (std::size_t i = 1; valid && i < 7; ++i) valid = is_hex_digit(text[i]);
    if (!valid) return Err(AppError::json_error("A theme color must be #RRGGBB."));
    return HexColor(std::string(text));
}

Result<HexColor> read_hex_color(const nlohmann::json& value) {
    auto text = TRY(json::read_string(value));
    return HexColor::parse(text);
}

Result<std::vector<HexColor>> read_colors(const nlohmann::json& value, std::string_view type_name,
                                          std::span<const std::string_view> keys) {
    auto reader = TRY(json::ObjectReader::open(value, type_name));
    TRY(reader.refuse_unknown(keys));
    std::vector<HexColor> colors;
    colors.reserve(keys.size());
    // Walks the expected keys and not the JSON's own order, so a position in the result always
    // means the same colour.
    for (std::string_view key : keys) colors.push_back(TRY(reader.field(key, read_hex_color)));
    return colors;
}

std::string DocumentPalette::declarations() const {
    std::string out;
    // Bounded by both lists, so a default palette without colours yields an empty string. A full
    // one begins like "--tvo-paper:#ffffff;".
    for (std::size_t i = 0; i < colors.size() && i < kCssTokens.size(); ++i) {
        out += "--tvo-";
        out += kCssTokens[i];
        out += ':';
        out += colors[i].text();
        out += ';';
    }
    return out;
}

Result<DocumentTheme> read_document_theme(const nlohmann::json& value) {
    auto reader = TRY(json::ObjectReader::open(value, "struct DocumentTheme"));
    TRY(reader.refuse_unknown(kThemeKeys));
    auto read_palette = [](const nlohmann::json& v) -> Result<DocumentPalette> {
        return DocumentPalette{TRY(read_colors(v, "struct DocumentPalette", kDocumentPaletteKeys))};
    };
    // Starts with the light mode and empty palettes, but is returned only once all three fields
    // have been read.
    DocumentTheme theme;
    theme.active_mode = TRY(reader.field("activeMode", [](const nlohmann::json& v) {
        return json::read_enum<ThemeMode>(v, kModes);
    }));
    theme.light = TRY(reader.field("light", read_palette));
    theme.dark = TRY(reader.field("dark", read_palette));
    return theme;
}

void publish_document_theme(DocumentTheme theme) { store().replace(std::move(theme)); }

std::optional<DocumentTheme> published_theme() {
    // The copy is made under the store's shared lock, so a caller gets one complete theme and may
    // point into its copy while another is published.
    return store().read([](const std::optional<DocumentTheme>& theme) { return theme; });
}

#ifdef TOVALO_TEST_SEAMS
void clear_published_theme_for_tests() { store().clear_for_tests(); }
#endif

// Does not check the encoding, unlike with_theme_bytes.
std::string with_theme(std::string_view document, const DocumentTheme* theme, bool adaptive) {
    if (!theme) return std::string(document);
    const auto at = insertion_point(document);
    if (!at) return std::string(document);
    return inserted(document, *at, style_element(*theme, adaptive));
}

std::optional<std::size_t> theme_insertion_offset(std::string_view body) {
    if (!platform::text::is_valid_utf8(body)) return std::nullopt;
    // A byte offset. It points at a "<", so a splice there never splits a multi-byte character.
    return insertion_point(body);
}

std::string theme_style_element(const DocumentTheme& theme, bool adaptive) { return style_element(theme, adaptive); }

std::vector<std::uint8_t> with_theme_bytes(std::vector<std::uint8_t> body, const DocumentTheme* theme, bool adaptive) {
    // The parameter is moved out on return, so an untouched body is handed back without copying
    // its bytes.
    if (!theme) return body;
    // A view into body, valid only while body is neither changed nor moved; it is used just for
    // the search.
    const std::string_view text(reinterpret_cast<const char*>(body.data()), body.size());
    const auto at = theme_insertion_offset(text);
    if (!at) return body;
    const std::string element = style_element(*theme, adaptive);
    std::vector<std::uint8_t> out;
    out.reserve(body.size() + element.size());
    out.insert(out.end(), body.begin(), body.begin() + std::ptrdiff_t(*at));
    out.insert(out.end(), element.begin(), element.end());
    out.insert(out.end(), body.begin() + std::ptrdiff_t(*at), body.end());
    return out;
}

} // namespace tovalo::commands::filesystem::html_preview::theme
