/*
 * Reduces Markdown message texts to short one-line previews. message_preview passes both of its
 * texts through one_line, which has cmark-gfm parse the Markdown, collects the visible text of the
 * tree and joins the words with single spaces; preview_line then shortens the chosen line and ends
 * it with an ellipsis where one is due. The cmark libraries are opened at run time, so one_line
 * must require them before anything here calls a cmark function. Lengths are counted in
 * characters, while suffixes are compared and removed as bytes.
 */
#include "chat/presentation/messages/preview.hpp"

#include "platform/dl/libraries.hpp"
#include "utils/text/characters.hpp"
#include "utils/text/unicode.hpp"

#include <cmark-gfm-core-extensions.h>
#include <cmark-gfm-extension_api.h>
#include <cmark-gfm.h>

#include <array>
#include <cstring>
#include <memory>
#include <mutex>

namespace tovalo::chat::presentation::messages {

namespace {

constexpr std::string_view kEllipsis = "…";

struct ParserDeleter {
    void operator()(cmark_parser* p) const { cmark_parser_free(p); }
};
struct NodeDeleter {
    void operator()(cmark_node* n) const { cmark_node_free(n); }
};
struct IterDeleter {
    void operator()(cmark_iter* i) const { cmark_iter_free(i); }
};

bool is_ascii_letter(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

// Raw HTML without its tags. A tag may open in one piece of HTML and close in
// a later one, so the state outlives a piece.
class TagStripper {
public:
    void append(std::string_view html, std::string& out) {
        for (std::size_t i = 0; i < html.size(); ++i) {
            const char c = html[i];
            if (in_tag_) {
                if (c == '>') in_tag_ = false;
                continue;
            }
            // Only "<" followed by a letter, "/", "!" or "?" opens a tag: "a<b>c" gives "ac",
            // while the "<" of "1 < 2" stays. A "<" that is the last byte of a piece is kept as
            // text, because the next byte is not known.
            if (c == '<' && i + 1 < html.size()) {
                const char next = html[i + 1];
                if (is_ascii_letter(next) || next == '/' || next == '!' || next == '?') {
                    in_tag_ = true;
                    continue;
                }
            }
            out += c;
        }
    }

private:
    bool in_tag_ = false;
};

// Tells inline containers from blocks when a node closes. Without it "**bo**ld" would read "bo ld"
// instead of "bold".
bool ends_without_space(cmark_node* node) {
    switch (cmark_node_get_type(node)) {
    case CMARK_NODE_EMPH:
    case CMARK_NODE_STRONG:
    case CMARK_NODE_LINK:
    case CMARK_NODE_IMAGE: return true;
    default: break;
    }
    // Strikethrough comes from an extension that gets its node type at registration, so there is
    // no constant for the switch and the type is recognised by name.
    const char* type = cmark_node_get_type_string(node);
    return type != nullptr && std::strcmp(type, "strikethrough") == 0;
}

std::string literal(cmark_node* node) {
    const char* text = cmark_node_get_literal(node);
    return text == nullptr ? std::string() : std::string(text);
}

std::unique_ptr<cmark_parser, ParserDeleter> new_parser() {
    // Registration changes a list global to the library, so it runs once even when several threads
    // ask for their first preview together.
    static std::once_flag registered;
    std::call_once(registered, [] { cmark_gfm_core_extensions_ensure_registered(); });
    std::unique_ptr<cmark_parser, ParserDeleter> parser(cmark_parser_new(CMARK_OPT_DEFAULT));
    for (const char* name : {"table", "strikethrough", "tasklist"}) {
        // An extension that is not found is skipped, and its syntax is then read as ordinary
        // Markdown.
        if (auto* extension = cmark_find_syntax_extension(name)) {
            cmark_parser_attach_syntax_extension(parser.get(), extension);
        }
    }
    return parser;
}

std::string collected_text(std::string_view markdown) {
    auto parser = new_parser();
    cmark_parser_feed(parser.get(), markdown.data(), markdown.size());
    std::unique_ptr<cmark_node, NodeDeleter> document(cmark_parser_finish(parser.get()));
    std::string out;
    if (!document) return out;
    TagStripper tags;
    // Declared after the document, so it is destroyed first, while the tree it points into still
    // exists.
    std::unique_ptr<cmark_iter, IterDeleter> iter(cmark_iter_new(document.get()));
    for (auto event = cmark_iter_next(iter.get()); event != CMARK_EVENT_DONE; event = cmark_iter_next(iter.get())) {
        cmark_node* node = cmark_iter_get_node(iter.get());
        const auto type = cmark_node_get_type(node);
        if (event == CMARK_EVENT_EXIT) {
            if (!ends_without_space(node)) out += ' ';
            continue;
        }
        switch (type) {
        case CMARK_NODE_TEXT:
        case CMARK_NODE_CODE: out += literal(node); break;
        // cmark gives leaf nodes an enter event but no exit event, so code blocks, HTML blocks and
        // breaks add their space here and not in the exit branch above.
        case CMARK_NODE_CODE_BLOCK:
            out += literal(node);
            out += ' ';
            break;
        case CMARK_NODE_HTML_INLINE: tags.append(literal(node), out); break;
        case CMARK_NODE_HTML_BLOCK:
            tags.append(literal(node), out);
            out += ' ';
            break;
        case CMARK_NODE_SOFTBREAK:
        case CMARK_NODE_LINEBREAK:
        case CMARK_NODE_THEMATIC_BREAK: out += ' '; break;
        default: break;
        }
    }
    return out;
}

bool ends_with(std::string_view text, std::string_view suffix) {
    return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}

} // namespace

std::optional<std::string> one_line(std::string_view markdown) {
    for (auto* library : {&platform::dl::libcmark, &platform::dl::libcmark_extensions}) {
        // The failure text is returned as if it were the preview line, so message_preview treats
        // it like any other words.
        if (auto required = library->require(); !required) return "No preview: " + required.error().detail();
    }
    const auto text = collected_text(markdown);
    std::string out;
    std::string_view rest = text;
    while (true) {
        rest = utils::text::trim_start(rest);
        if (rest.empty()) break;
        std::size_t end = 0;
        // trim_start and is_unicode_whitespace must agree on what white space is. A character that
        // only the second recognised would leave end at 0 and rest unchanged, and the outer loop
        // would not finish. Bytes that do not decode stay part of the word.
        while (end < rest.size()) {
            std::size_t length = 1;
            const auto c = utils::text::decode_utf8(rest, end, length);
            if (c && utils::text::is_unicode_whitespace(*c)) break;
            end += length;
        }
        if (!out.empty()) out += ' ';
        out += rest.substr(0, end);
        rest.remove_prefix(end);
    }
    if (out.empty()) return std::nullopt;
    return out;
}

// Starts over after each removal because the endings can be mixed: "Done. …," loses the comma, the
// ellipsis, the space and the full stop in turn and gives "Done". The result is a view into the
// argument.
std::string_view without_end_punctuation(std::string_view text) {
    while (!text.empty()) {
        const auto trimmed = utils::text::trim_end(text);
        if (trimmed.size() != text.size()) {
            text = trimmed;
            continue;
        }
        if (ends_with(text, kEllipsis)) {
            text.remove_suffix(kEllipsis.size());
            continue;
        }
        const char last = text.back();
        if (last == ',' || last == '.' || last == ':' || last == ';') {
            text.remove_suffix(1);
            continue;
        }
        break;
    }
    return text;
}

std::string preview_line(std::string_view text, bool force_ellipsis) {
    std::string_view stripped = text;
    while (true) {
        stripped = utils::text::trim_end(stripped);
        if (ends_with(stripped, kEllipsis)) {
            stripped.remove_suffix(kEllipsis.size());
        } else if (ends_with(stripped, "...")) {
            stripped.remove_suffix(3);
        } else {
            break;
        }
    }
    // Equal sizes mean that nothing was stripped above. "Wait..." shrinks from 7 bytes to 4, so it
    // does not return here but becomes "Wait…". Stripped white space counts as well.
    if (!force_ellipsis && stripped.size() == text.size() && utils::text::char_count(text) <= kPreviewMaxChars) {
        return std::string(text);
    }
    // The cut leaves one of the 160 characters for the ellipsis. Punctuation is removed after the
    // cut, since the cut itself may end on a comma or a space.
    std::string out(without_end_punctuation(utils::text::first_chars(stripped, kPreviewMaxChars - 1)));
    out += kEllipsis;
    return out;
}

std::optional<std::string> message_preview(const std::optional<std::string>& primary,
                                           const std::optional<std::string>& fallback) {
    const auto f = fallback ? one_line(*fallback) : std::nullopt;
    const auto p = primary ? one_line(*primary) : std::nullopt;
    // A primary of nothing but punctuation, such as "...", gives way to the fallback. Otherwise
    // "Fix build" with the fallback "Fix build and test" gives "Fix build…", and with an identical
    // fallback it stays "Fix build".
    if (p && !without_end_punctuation(*p).empty()) {
        return preview_line(*p, f.has_value() && *f != *p);
    }
    if (f) return preview_line(*f, false);
    return std::nullopt;
}

} // namespace tovalo::chat::presentation::messages
