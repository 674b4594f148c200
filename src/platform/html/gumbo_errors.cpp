#include "platform/html/gumbo_errors.hpp"

#include "platform/text/ascii.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tovalo::platform::html::gumbo_errors {

namespace {

// gumbo 0.10.1, src/error.h and src/token_type.h.
enum GumboErrorTypeLayout : int {
    kUtf8Invalid,
    kUtf8Truncated,
    kUtf8Null,
    kNumericCharRefNoDigits,
    kNumericCharRefWithoutSemicolon,
    kNumericCharRefInvalid,
    kNamedCharRefWithoutSemicolon,
    kNamedCharRefInvalid,
    kTagStartsWithQuestion,
    kTagEof,
    kTagInvalid,
    kCloseTagEmpty,
    kCloseTagEof,
    kCloseTagInvalid,
    kScriptEof,
    kAttrNameEof,
    kAttrNameInvalid,
    kAttrDoubleQuoteEof,
    kAttrSingleQuoteEof,
    kAttrUnquotedEof,
    kAttrUnquotedRightBracket,
    kAttrUnquotedEquals,
    kAttrAfterEof,
    kAttrAfterInvalid,
    kDuplicateAttr,
    kSolidusEof,
    kSolidusInvalid,
    kDashesOrDoctype,
    kCommentEof,
    kCommentInvalid,
    kCommentBangAfterDoubleDash,
    kCommentDashAfterDoubleDash,
    kCommentSpaceAfterDoubleDash,
    kCommentEndBangEof,
    kDoctypeEof,
    kDoctypeInvalid,
    kDoctypeSpace,
    kDoctypeRightBracket,
    kDoctypeSpaceOrRightBracket,
    kDoctypeEnd,
    kParser,
    kUnacknowledgedSelfClosingTag,
    // Ours (scripts/patches/gumbo-parser.patch): errors of today's rules
    // that gumbo 0.10.1 predates.
    kNestedComment,
    kEndTagWithAttributes,
    kEndTagWithTrailingSolidus,
};

enum GumboTokenTypeLayout : int {
    kTokenDoctype,
    kTokenStartTag,
    kTokenEndTag,
    kTokenComment,
    kTokenWhitespace,
    kTokenCharacter,
    kTokenCdata,
    kTokenNull,
    kTokenEof,
};

struct GumboDuplicateAttrErrorLayout {
    const char* name;
    unsigned int original_index;
    unsigned int new_index;
};

struct GumboTokenizerErrorLayout {
    int codepoint;
    int state;
};

struct GumboParserErrorLayout {
    GumboTokenTypeLayout input_type;
    GumboTag input_tag;
    int parser_state;
    GumboVector tag_stack;
};

struct GumboErrorLayout {
    GumboErrorTypeLayout type;
    GumboSourcePosition position;
    const char* original_text;
    union {
        std::uint64_t codepoint;
        GumboTokenizerErrorLayout tokenizer;
        GumboStringPiece text;
        GumboDuplicateAttrErrorLayout duplicate_attr;
        GumboParserErrorLayout parser;
    } v;
};

static_assert(sizeof(GumboErrorLayout) == kRecordBytes);

// The token that starts where the error points: up to its ">" or the line's
// end, at most 60 bytes, cut on a character boundary.
std::string token_at(const char* at, std::string_view source) {
    if (!at || at < source.data() || at >= source.data() + source.size()) return {};
    std::string_view rest(at, static_cast<std::size_t>(source.data() + source.size() - at));
    std::size_t end = std::min<std::size_t>(rest.size(), 60);
    if (const auto close = rest.substr(0, end).find('>'); close != std::string_view::npos) end = close + 1;
    if (const auto line = rest.substr(0, end).find('\n'); line != std::string_view::npos) end = line;
    while (end < rest.size() && end > 0 && (static_cast<unsigned char>(rest[end]) & 0xC0) == 0x80) --end;
    return std::string(rest.substr(0, end));
}

// Past the "</>"s that start the text at `at`: the tokenizer drops them, and
// gumbo 0.10.1 keeps them in the original text of the token after them.
const char* past_empty_end_tags(const char* at, std::string_view source) {
    if (!at || at < source.data() || at > source.data() + source.size()) return at;
    while (source.substr(static_cast<std::size_t>(at - source.data())).starts_with("</>")) at += 3;
    return at;
}

// The tag name of a token text such as "</span>" or "<Foo bar>".
std::string tag_name_of(std::string_view token) {
    std::size_t start = 0;
    while (start < token.size() && (token[start] == '<' || token[start] == '/')) ++start;
    std::size_t end = start;
    while (end < token.size() && token[end] != '>' && token[end] != '/' && token[end] != ' ' && token[end] != '\t' &&
           token[end] != '\n' && token[end] != '\r' && token[end] != '\f')
        ++end;
    std::string name(token.substr(start, end - start));
    std::transform(name.begin(), name.end(), name.begin(),
                   text::ascii_lower);
    return name;
}

// The token's name: gumbo's for a tag it knows, else as the tokenizer reads it.
std::string tag_name(const GumboParserErrorLayout& parser, const std::string& token) {
    if (parser.input_tag != GUMBO_TAG_UNKNOWN && parser.input_tag != GUMBO_TAG_LAST) {
        if (const char* known = gumbo_normalized_tagname(parser.input_tag); known && *known) return known;
    }
    return tag_name_of(token);
}

std::string tree_construction(const GumboParserErrorLayout& parser, const std::string& token) {
    switch (parser.input_type) {
    case kTokenDoctype: return "a doctype where none may be";
    case kTokenStartTag: return fmt::format("unexpected start tag <{}>", tag_name(parser, token));
    case kTokenEndTag: return fmt::format("unexpected end tag </{}>", tag_name(parser, token));
    case kTokenComment: return "a comment where none may be";
    case kTokenWhitespace:
    case kTokenCharacter:
    case kTokenCdata: return "text where none may be";
    case kTokenNull: return "a NUL character";
    case kTokenEof: return "the document ends before its open elements are closed";
    }
    return "markup that breaks the HTML structure";
}

struct Worded {
    ParseErrorType type;
    std::string what;
};

// gumbo 0.10.1, src/insertion_mode.h.
constexpr int kBeforeHtmlMode = 1;
// No insertion mode: what clear() marks a record with.
constexpr int kUnfilled = -1;
// gumbo 0.10.1, src/error.h: the tokenizer state family of an error.
constexpr int kCommentTokenizerState = 11;

// The elements whose "/>" today's parser acknowledges wherever it inserts
// them: the void elements, and svg and math, which it inserts as foreign
// elements. gumbo asks again at every insertion mode it hands such a tag on
// through (an implied head or body, a column group a table implies) and
// records an error for each mode that did not insert it.
bool acknowledges_self_closing(const std::string& name) {
    static constexpr std::array<std::string_view, 21> kAcknowledged{
        "area", "base", "basefont", "bgsound", "br",    "col",   "embed", "frame", "hr",  "image", "img",
        "input", "keygen", "link",   "meta",    "param", "source", "track", "wbr",  "svg", "math"};
    return std::find(kAcknowledged.begin(), kAcknowledged.end(), name) != kAcknowledged.end();
}

// Whether the byte after the one `at` points to in `source` is `c`.
bool followed_by(const char* at, std::string_view source, char c) {
    if (!at || at < source.data() || at + 1 >= source.data() + source.size()) return false;
    return at[1] == c;
}

// The character that starts at `at`, when the bytes there are well-formed
// UTF-8.
std::optional<std::uint32_t> character_at(const char* at, std::string_view source) {
    if (!at || at < source.data() || at >= source.data() + source.size()) return std::nullopt;
    const auto byte = [&](std::size_t i) -> int {
        return at + i < source.data() + source.size() ? static_cast<unsigned char>(at[i]) : -1;
    };
    const int lead = byte(0);
    std::size_t length = 0;
    std::uint32_t code = 0;
    if (lead < 0x80) return static_cast<std::uint32_t>(lead);
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
        code = static_cast<std::uint32_t>(lead & 0x1F);
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        code = static_cast<std::uint32_t>(lead & 0x0F);
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        code = static_cast<std::uint32_t>(lead & 0x07);
    } else {
        return std::nullopt;
    }
    for (std::size_t i = 1; i < length; ++i) {
        const int next = byte(i);
        if (next < 0 || (next & 0xC0) != 0x80) return std::nullopt;
        code = (code << 6) | static_cast<std::uint32_t>(next & 0x3F);
    }
    const std::uint32_t least = length == 2 ? 0x80 : length == 3 ? 0x800 : 0x10000;
    if (code < least || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) return std::nullopt;
    return code;
}

// gumbo calls every character that today's rules report in the input stream
// invalid UTF-8; most of them are well-formed.
std::string invalid_character(const char* at, std::string_view source) {
    const auto code = character_at(at, source);
    if (!code) return "invalid UTF-8";
    if (*code < 0x20 || (*code >= 0x7F && *code <= 0x9F)) return fmt::format("a control character (U+{:04X})", *code);
    if ((*code >= 0xFDD0 && *code <= 0xFDEF) || (*code & 0xFFFE) == 0xFFFE) {
        return fmt::format("a noncharacter (U+{:04X})", *code);
    }
    return "invalid UTF-8";
}

struct ReaderState {
    bool& doctype_error_seen;
    Pending pending = Pending::None;
};

// Nothing where today's parsing rules see no error: gumbo 0.10.1 follows the
// rules of its time, which later dropped the errors for "--" and "---" inside
// a comment ("<!-- a -- b -->", "<!-- x --->") and for "--!" not followed by
// ">", and it also records errors of its own (a "/>" on
// a void element that it hands on between insertion modes; the
// legacy-compatible doctype).
std::optional<Worded> word(const GumboErrorLayout& e, const std::string& token, std::string_view source,
                           ReaderState& state) {
    using T = ParseErrorType;
    switch (e.type) {
    case kUtf8Invalid: return Worded{T::Encoding, invalid_character(e.original_text, source)};
    case kUtf8Truncated: return Worded{T::Encoding, "a truncated UTF-8 sequence"};
    case kUtf8Null:
        // gumbo records the end of the text after "--" in a comment as a NUL.
        if (e.v.tokenizer.codepoint == -1 && e.v.tokenizer.state == kCommentTokenizerState) {
            return Worded{T::Comment, "the document ends inside a comment"};
        }
        return Worded{T::Encoding, "a NUL character"};
    case kNumericCharRefNoDigits: return Worded{T::CharacterReference, "a numeric character reference without digits"};
    case kNumericCharRefWithoutSemicolon:
        return Worded{T::CharacterReference, "a numeric character reference without its semicolon"};
    case kNumericCharRefInvalid: return Worded{T::CharacterReference, "a numeric character reference to no valid character"};
    case kNamedCharRefWithoutSemicolon:
        return Worded{T::CharacterReference, "a named character reference without its semicolon"};
    case kNamedCharRefInvalid: return Worded{T::CharacterReference, "an unknown named character reference"};
    case kTagStartsWithQuestion: return Worded{T::Tag, "a tag that starts with \"?\""};
    case kTagEof:
    case kCloseTagEof:
    case kSolidusEof: return Worded{T::Tag, "the document ends inside a tag"};
    case kTagInvalid: return Worded{T::Tag, "a \"<\" that starts no tag (write &lt; for the character)"};
    case kCloseTagEmpty: return Worded{T::Tag, "an empty end tag </>"};
    case kCloseTagInvalid: return Worded{T::Tag, "an end tag that starts with no letter"};
    case kScriptEof: return Worded{T::Tag, "the document ends inside a script"};
    case kAttrNameEof:
    case kAttrDoubleQuoteEof:
    case kAttrSingleQuoteEof:
    case kAttrUnquotedEof:
    case kAttrAfterEof: return Worded{T::Attribute, "the document ends inside an attribute"};
    case kAttrNameInvalid: return Worded{T::Attribute, "a character that no attribute name may hold"};
    case kAttrUnquotedRightBracket: return Worded{T::Attribute, "an attribute whose value is missing"};
    case kAttrUnquotedEquals: return Worded{T::Attribute, "a character that an unquoted attribute value may not hold"};
    case kAttrAfterInvalid: return Worded{T::Attribute, "attributes without white space between them"};
    case kDuplicateAttr: {
        const char* name = e.v.duplicate_attr.name;
        return Worded{T::DuplicateAttribute, fmt::format("duplicate attribute \"{}\"", name ? name : "")};
    }
    case kSolidusInvalid: return Worded{T::Tag, "a \"/\" inside a tag that does not end it"};
    case kDashesOrDoctype: return Worded{T::Comment, "a \"<!\" that starts neither a comment nor the doctype"};
    case kCommentEof:
    case kCommentEndBangEof: return Worded{T::Comment, "the document ends inside a comment"};
    case kCommentInvalid:
        // Also what gumbo records for any character but ">" after "--".
        if (e.v.tokenizer.codepoint != '>') return std::nullopt;
        return Worded{T::Comment, "an empty comment closed as \"<!-->\" or \"<!--->\""};
    case kCommentBangAfterDoubleDash:
        if (!followed_by(e.original_text, source, '>')) return std::nullopt;
        return Worded{T::Comment, "a comment closed by \"--!>\" instead of \"-->\""};
    case kCommentDashAfterDoubleDash:
    case kCommentSpaceAfterDoubleDash: return std::nullopt;
    case kNestedComment: return Worded{T::Comment, "a \"<!--\" inside a comment, which the first \"-->\" ends"};
    case kEndTagWithAttributes: return Worded{T::Tag, "an end tag with attributes"};
    case kEndTagWithTrailingSolidus: return Worded{T::Tag, "an end tag closed by \"/>\""};
    case kDoctypeEof: return Worded{T::Doctype, "the document ends inside the doctype"};
    case kDoctypeInvalid:
    case kDoctypeSpace:
    case kDoctypeRightBracket:
    case kDoctypeSpaceOrRightBracket:
    case kDoctypeEnd: return Worded{T::Doctype, "a malformed doctype (write <!doctype html>)"};
    case kParser: {
        const GumboParserErrorLayout& parser = e.v.parser;
        if (parser.input_type == kTokenDoctype && parser.parser_state == kBeforeHtmlMode && !state.doctype_error_seen) {
            state.doctype_error_seen = true;
            state.pending = Pending::InitialDoctype;
        }
        return Worded{T::TreeConstruction, tree_construction(parser, token)};
    }
    case kUnacknowledgedSelfClosingTag: {
        const std::string name = tag_name(e.v.parser, token);
        if (acknowledges_self_closing(name)) return std::nullopt;
        return Worded{T::SelfClosingNonVoid,
                      fmt::format("a self-closing \"/>\" on <{}>, which is not a void element", name)};
    }
    }
    return Worded{T::TreeConstruction, "markup that breaks the HTML structure"};
}

} // namespace

std::optional<ReadError> Reader::read(const void* gumbo_error) {
    const auto& e = *static_cast<const GumboErrorLayout*>(gumbo_error);
    const std::string token = token_at(past_empty_end_tags(e.original_text, source_), source_);
    ReaderState state{doctype_error_seen_};
    const std::optional<Worded> worded = word(e, token, source_, state);
    if (!worded) return std::nullopt;
    ReadError read;
    read.pending = state.pending;
    if (e.original_text >= source_.data() && e.original_text <= source_.data() + source_.size()) {
        read.offset = static_cast<std::size_t>(e.original_text - source_.data());
    }
    ParseError& error = read.error;
    error.type = worded->type;
    error.line = e.position.line;
    error.column = e.position.column;
    error.description = fmt::format("{} at line {}, column {}", worded->what, error.line, error.column);
    return read;
}

void clear(void* gumbo_error) {
    auto& e = *static_cast<GumboErrorLayout*>(gumbo_error);
    e = GumboErrorLayout{};
    e.type = static_cast<GumboErrorTypeLayout>(kUnfilled);
}

bool is_filled(const void* gumbo_error) {
    return static_cast<const GumboErrorLayout*>(gumbo_error)->type != static_cast<GumboErrorTypeLayout>(kUnfilled);
}

const char* tag_of(const void* gumbo_error) {
    const auto& e = *static_cast<const GumboErrorLayout*>(gumbo_error);
    if (e.type != kParser && e.type != kUnacknowledgedSelfClosingTag) return nullptr;
    if (e.v.parser.input_type != kTokenStartTag && e.v.parser.input_type != kTokenEndTag) return nullptr;
    return e.original_text;
}

GumboVector* tag_stack_of(void* gumbo_error) {
    return &static_cast<GumboErrorLayout*>(gumbo_error)->v.parser.tag_stack;
}

} // namespace tovalo::platform::html::gumbo_errors
