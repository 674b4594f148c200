#include "commands/web_page/markdown/html.hpp"

#include "utils/text/unicode.hpp"

#include <fmt/format.h>
#include <re2/re2.h>

#include <array>
#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

namespace tovalo::commands::web_page::markdown::html {

namespace {

re2::StringPiece piece(std::string_view text) { return {text.data(), text.size()}; }
std::string_view view(const re2::StringPiece& p) { return {p.data(), p.size()}; }

// Patterns run once per attribute of every image tag, and compiling one
// costs far more than a match: each is compiled once for the program and
// shared (RE2 matches from many threads at once). The patterns are this
// file's own, a few dozen; past the bound a pattern is compiled for its call
// alone. Null when the pattern does not compile.
constexpr std::size_t kHtmlPatternCacheBound = 256;

std::shared_ptr<const RE2> compile(std::string_view pattern) {
    static std::mutex mutex;
    static std::unordered_map<std::string, std::shared_ptr<const RE2>> compiled;
    {
        std::lock_guard lock(mutex);
        if (auto it = compiled.find(std::string(pattern)); it != compiled.end()) return it->second;
    }
    RE2::Options options;
    options.set_log_errors(false);
    options.set_max_mem(64 << 20);
    auto re = std::make_shared<const RE2>(piece(pattern), options);
    if (!re->ok()) re = nullptr;
    std::lock_guard lock(mutex);
    if (compiled.size() < kHtmlPatternCacheBound) compiled.emplace(std::string(pattern), re);
    return re;
}

// Calls `on_match(start, end)` for each non-overlapping match, left to right.
template <class F>
void for_each_match(std::string_view text, const RE2& re, F&& on_match) {
    std::size_t pos = 0;
    re2::StringPiece match;
    while (pos <= text.size() && re.Match(piece(text), pos, text.size(), RE2::UNANCHORED, &match, 1)) {
        const auto start = static_cast<std::size_t>(match.data() - text.data());
        const auto end = start + match.size();
        on_match(start, end);
        pos = end > start ? end : end + 1;
    }
}

char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

std::string ascii_lowercase(std::string_view text) {
    std::string out(text);
    for (char& c : out) c = ascii_lower(c);
    return out;
}

// Where the tokenizer ends a tag's name: `nav` is not the start of `nav-bar`.
bool ends_tag_name(char c) {
    return c == '\t' || c == '\n' || c == '\f' || c == '\r' || c == ' ' || c == '/' || c == '>';
}

// What may follow a tag's name up to its ">": nothing, or an attribute part
// that starts where the tokenizer ends the name.
constexpr std::string_view kRestOfTag = R"((?:[\s/][^>]*)?)";

// The opening tag of `element` as a whole name, in any letter case.
std::string opening_tag_pattern(std::string_view element) {
    return fmt::format(R"((?is)<{}{}>)", element, kRestOfTag);
}

// The opening tag of `element` whose `attribute`, as a whole attribute name,
// holds `word` as one of its space-separated words.
std::string opening_tag_with_word_pattern(std::string_view element, std::string_view attribute,
                                          std::string_view word) {
    return fmt::format(R"((?is)<{}[\s/](?:[^>]*[\s/"'])?{}\s*=\s*["'](?:[^"']*\s)?{}(?:\s[^"']*)?["'][^>]*>)",
                       element, attribute, RE2::QuoteMeta(piece(word)));
}

// Runs of Unicode white space become one space.
std::string collapse_whitespace(std::string_view text) {
    std::string out;
    bool pending_space = false;
    for (const auto& ch : utils::text::decode_lossy(text)) {
        if (utils::text::is_unicode_whitespace(ch.cp)) {
            pending_space = !out.empty();
            continue;
        }
        if (pending_space) out.push_back(' ');
        pending_space = false;
        out.append(text.substr(ch.offset, ch.length));
    }
    return out;
}

// One pass: what a reference produces is never read again.
std::string decode_basic_references(std::string_view text) {
    static constexpr std::array<std::pair<std::string_view, char>, 5> kReferences{{
        {"&amp;", '&'}, {"&lt;", '<'}, {"&gt;", '>'}, {"&quot;", '"'}, {"&#39;", '\''}}};
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size();) {
        bool decoded = false;
        if (text[i] == '&') {
            for (const auto& [reference, c] : kReferences) {
                if (text.substr(i, reference.size()) == reference) {
                    out.push_back(c);
                    i += reference.size();
                    decoded = true;
                    break;
                }
            }
        }
        if (!decoded) out.push_back(text[i++]);
    }
    return out;
}

bool contains(std::string_view text, std::string_view word) { return text.find(word) != std::string_view::npos; }

bool is_decorative_image(std::string_view tag) {
    const std::string lowered = ascii_lowercase(tag);
    if (contains(lowered, "aria-hidden=\"true\"") || contains(lowered, "role=\"presentation\"")) return true;
    const std::string alt = html_attribute_value(tag, "alt").value_or("");
    if (utils::text::is_blank(alt)) return true;
    const std::string cls = html_attribute_value(tag, "class").value_or("");
    if (contains(cls, "avatar") || contains(cls, "icon") || contains(cls, "theme-dark-image")) return true;
    auto source = html_attribute_value(tag, "src");
    if (!source) source = html_attribute_value(tag, "data-src");
    const std::string src = source.value_or("");
    return contains(src, "avatar") || contains(src, "icon") || contains(src, "logo");
}

std::string with_lazy_source(std::string_view tag) {
    if (html_attribute_value(tag, "src")) return std::string(tag);
    for (const std::string_view lazy : {"data-src", "data-original", "data-lazy-src"}) {
        if (auto value = html_attribute_raw_value(tag, lazy)) {
            // The value came in one kind of quote and so holds none of it.
            const char quote = value->find('"') == std::string::npos ? '"' : '\'';
            // The match starts with "<img" in some letter case.
            return fmt::format("<img src={}{}{}{}", quote, *value, quote, tag.substr(4));
        }
    }
    return std::string(tag);
}

// Every image tag replaced by what `rewrite` makes of it; the text between
// tags stays as it was.
template <class F>
std::string rewrite_image_tags(std::string_view html, F&& rewrite) {
    auto re = compile(opening_tag_pattern("img"));
    if (!re) return std::string(html);
    std::string out;
    out.reserve(html.size());
    std::size_t copied = 0;
    for_each_match(html, *re, [&](std::size_t start, std::size_t end) {
        out.append(html.substr(copied, start - copied));
        out.append(rewrite(html.substr(start, end - start)));
        copied = end;
    });
    out.append(html.substr(copied));
    return out;
}

constexpr std::array<std::string_view, 23> kRemovedElements{
    "script", "style", "noscript", "svg", "canvas", "iframe", "picture", "source",
    "header", "footer", "nav", "aside", "form", "button", "input", "select", "textarea",
    "devsite-header", "devsite-book-nav", "devsite-content-footer", "devsite-bookmark",
    "devsite-cookie-notification-bar", "devsite-progress"};

constexpr std::array<ReadablePart, 8> kReadableParts{{
    {"div", "class", "devsite-article-body", true},
    {"div", "id", "feature-bullets", true},
    {"div", "id", "dp-container", true},
    {"div", "role", "main", true},
    {"article", "", "", true},
    {"main", "", "", false},
    {"article", "", "", false},
    {"body", "", "", false},
}};

std::optional<std::string> readable_part(std::string_view html, const ReadablePart& part) {
    const std::string opening = part.attribute.empty()
                                    ? opening_tag_pattern(part.element)
                                    : opening_tag_with_word_pattern(part.element, part.attribute, part.word);
    if (part.nested) return extract_matched_element(html, part.element, opening);
    return first_regex_capture(html, fmt::format("{}(.*?)</{}>", opening, part.element));
}

} // namespace

std::optional<std::string> first_regex_capture(std::string_view text, std::string_view pattern) {
    auto re = compile(pattern);
    if (!re || re->NumberOfCapturingGroups() < 1) return std::nullopt;
    std::array<re2::StringPiece, 2> groups;
    if (!re->Match(piece(text), 0, text.size(), RE2::UNANCHORED, groups.data(), 2)) return std::nullopt;
    if (groups[1].data() == nullptr) return std::nullopt;
    return std::string(view(groups[1]));
}

std::optional<std::string> html_attribute_raw_value(std::string_view tag, std::string_view name) {
    // The value ends at the quote that opened it: the other quote is text
    // ("it's", '"Hello"').
    auto re = compile(fmt::format(R"re((?is)(?:^|[\s<]){}\s*=\s*(?:"([^"]*)"|'([^']*)'))re", name));
    if (!re) return std::nullopt;
    std::array<re2::StringPiece, 3> groups;
    if (!re->Match(piece(tag), 0, tag.size(), RE2::UNANCHORED, groups.data(), 3)) return std::nullopt;
    const re2::StringPiece& value = groups[1].data() != nullptr ? groups[1] : groups[2];
    return std::string(utils::text::trim(view(value)));
}

std::optional<std::string> html_attribute_value(std::string_view tag, std::string_view name) {
    auto value = html_attribute_raw_value(tag, name);
    if (!value) return std::nullopt;
    return ascii_lowercase(*value);
}

std::optional<std::string> html_title(std::string_view page) {
    auto raw = first_regex_capture(page, opening_tag_pattern("title") + "(.*?)</title>");
    if (!raw) return std::nullopt;
    if (auto tags = compile(R"((?is)<[^>]+>)")) RE2::GlobalReplace(&*raw, *tags, " ");
    std::string title = decode_basic_references(collapse_whitespace(*raw));
    const auto trimmed = utils::text::trim(title);
    if (trimmed.empty()) return std::nullopt;
    return std::string(trimmed);
}

std::optional<std::string> extract_matched_element(std::string_view html, std::string_view element,
                                                   std::string_view opening_pattern) {
    auto opening = compile(opening_pattern);
    if (!opening) return std::nullopt;
    re2::StringPiece match;
    if (!opening->Match(piece(html), 0, html.size(), RE2::UNANCHORED, &match, 1)) return std::nullopt;
    const auto content_start = static_cast<std::size_t>(match.data() - html.data()) + match.size();
    auto tags = compile(fmt::format(R"((?is)</?{}{}>)", element, kRestOfTag));
    if (!tags) return std::nullopt;
    int depth = 1;
    std::size_t pos = content_start;
    while (pos <= html.size() && tags->Match(piece(html), pos, html.size(), RE2::UNANCHORED, &match, 1)) {
        const auto start = static_cast<std::size_t>(match.data() - html.data());
        const std::string_view tag = view(match);
        if (tag.starts_with("</")) {
            if (depth == 1) return std::string(html.substr(content_start, start - content_start));
            --depth;
        } else if (!tag.ends_with("/>")) {
            ++depth;
        }
        pos = start + tag.size();
    }
    return std::nullopt;
}

std::optional<std::string> first_element_by_attribute(std::string_view html, std::string_view attribute,
                                                      std::string_view word) {
    return extract_matched_element(html, "div", opening_tag_with_word_pattern("div", attribute, word));
}

// The element with everything up to its first closing tag, or the lone
// opening tag when no closing tag follows it. Each closing tag and each ">"
// is located once, moving forward only, so a name that is never closed (an
// input field, a media source) costs one pass rather than one per tag.
std::string remove_elements(std::string_view html, std::string_view name) {
    const std::string lower = ascii_lowercase(html);
    const std::string open = fmt::format("<{}", name);
    const std::string close = fmt::format("</{}>", name);
    constexpr auto npos = std::string::npos;

    // The first occurrence at or after `from`, for `from` that never decreases.
    struct ForwardFinder {
        const std::string& text;
        std::string needle;
        std::size_t found = 0;
        bool searched = false;
        std::size_t at_or_after(std::size_t from) {
            if (!searched || (found != npos && found < from)) {
                found = text.find(needle, from);
                searched = true;
            }
            return found;
        }
    };
    ForwardFinder next_close{lower, close};
    ForwardFinder next_gt{lower, ">"};

    std::string out;
    out.reserve(html.size());
    std::size_t copied = 0;
    std::size_t search = 0;
    while (true) {
        const std::size_t start = lower.find(open, search);
        if (start == npos) break;
        const std::size_t after_name = start + open.size();
        if (after_name < lower.size() && !ends_tag_name(lower[after_name])) {
            search = start + 1;
            continue;
        }
        const std::size_t gt = next_gt.at_or_after(after_name);
        if (gt == npos) break; // no opening tag can end any more
        const std::size_t tag_end = gt + 1;
        const std::size_t closing = next_close.at_or_after(tag_end);
        const std::size_t end = closing == npos ? tag_end : closing + close.size();
        out.append(html.substr(copied, start - copied));
        copied = end;
        search = end;
    }
    out.append(html.substr(copied));
    return out;
}

std::string readable_html_fragment(std::string_view page) {
    std::string html = rewrite_image_tags(
        page, [](std::string_view tag) { return is_decorative_image(tag) ? std::string() : std::string(tag); });
    html = rewrite_image_tags(html, with_lazy_source);
    for (const std::string_view name : kRemovedElements) html = remove_elements(html, name);
    for (const ReadablePart& part : kReadableParts) {
        if (auto found = readable_part(html, part)) return *found;
    }
    return html;
}

std::span<const std::string_view> removed_element_names() { return kRemovedElements; }

std::span<const ReadablePart> readable_parts() { return kReadableParts; }

} // namespace tovalo::commands::web_page::markdown::html
