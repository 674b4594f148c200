#include "platform/html/gumbo_errors.hpp"

#include "platform/text/ascii.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstdint>
#include <string>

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

Worded word(const GumboErrorLayout& e, const std::string& token) {
    using T = ParseErrorType;
    switch (e.type) {
    case kUtf8Invalid: return {T::Encoding, "invalid UTF-8"};
    case kUtf8Truncated: return {T::Encoding, "a truncated UTF-8 sequence"};
    case kUtf8Null: return {T::Encoding, "a NUL character"};
    case kNumericCharRefNoDigits: return {T::CharacterReference, "a numeric character reference without digits"};
    case kNumericCharRefWithoutSemicolon:
        return {T::CharacterReference, "a numeric character reference without its semicolon"};
    case kNumericCharRefInvalid: return {T::CharacterReference, "a numeric character reference to no valid character"};
    case kNamedCharRefWithoutSemicolon:
        return {T::CharacterReference, "a named character reference without its semicolon"};
    case kNamedCharRefInvalid: return {T::CharacterReference, "an unknown named character reference"};
    case kTagStartsWithQuestion: return {T::Tag, "a tag that starts with \"?\""};
    case kTagEof:
    case kCloseTagEof:
    case kSolidusEof: return {T::Tag, "the document ends inside a tag"};
    case kTagInvalid: return {T::Tag, "a \"<\" that starts no tag (write &lt; for the character)"};
    case kCloseTagEmpty: return {T::Tag, "an empty end tag </>"};
    case kCloseTagInvalid: return {T::Tag, "an end tag that starts with no letter"};
    case kScriptEof: return {T::Tag, "the document ends inside a script"};
    case kAttrNameEof:
    case kAttrDoubleQuoteEof:
    case kAttrSingleQuoteEof:
    case kAttrUnquotedEof:
    case kAttrAfterEof: return {T::Attribute, "the document ends inside an attribute"};
    case kAttrNameInvalid: return {T::Attribute, "a character that no attribute name may hold"};
    case kAttrUnquotedRightBracket: return {T::Attribute, "an attribute whose value is missing"};
    case kAttrUnquotedEquals: return {T::Attribute, "a character that an unquoted attribute value may not hold"};
    case kAttrAfterInvalid: return {T::Attribute, "attributes without white space between them"};
    case kDuplicateAttr: {
        const char* name = e.v.duplicate_attr.name;
        return {T::DuplicateAttribute, fmt::format("duplicate attribute \"{}\"", name ? name : "")};
    }
    case kSolidusInvalid: return {T::Tag, "a \"/\" inside a tag that does not end it"};
    case kDashesOrDoctype: return {T::Comment, "a \"<!\" that starts neither a comment nor the doctype"};
    case kCommentEof:
    case kCommentEndBangEof: return {T::Comment, "the document ends inside a comment"};
    case kCommentInvalid: return {T::Comment, "a comment that is not closed by \"-->\""};
    case kCommentBangAfterDoubleDash: return {T::Comment, "\"--!\" inside a comment"};
    case kCommentDashAfterDoubleDash: return {T::Comment, "\"---\" inside a comment"};
    case kCommentSpaceAfterDoubleDash: return {T::Comment, "\"-- \" inside a comment"};
    case kDoctypeEof: return {T::Doctype, "the document ends inside the doctype"};
    case kDoctypeInvalid:
    case kDoctypeSpace:
    case kDoctypeRightBracket:
    case kDoctypeSpaceOrRightBracket:
    case kDoctypeEnd: return {T::Doctype, "a malformed doctype (write <!doctype html>)"};
    case kParser: return {T::TreeConstruction, tree_construction(e.v.parser, token)};
    case kUnacknowledgedSelfClosingTag:
        return {T::SelfClosingNonVoid,
                fmt::format("a self-closing \"/>\" on <{}>, which is not a void element", tag_name(e.v.parser, token))};
    }
    return {T::TreeConstruction, "markup that breaks the HTML structure"};
}

} // namespace

ParseError read(const void* gumbo_error, std::string_view source) {
    const auto& e = *static_cast<const GumboErrorLayout*>(gumbo_error);
    const std::string token = token_at(e.original_text, source);
    Worded worded = word(e, token);
    ParseError error;
    error.type = worded.type;
    error.line = e.position.line;
    error.column = e.position.column;
    error.description = fmt::format("{} at line {}, column {}", worded.what, error.line, error.column);
    return error;
}

} // namespace tovalo::platform::html::gumbo_errors
