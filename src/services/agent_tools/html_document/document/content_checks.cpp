#include "services/agent_tools/html_document/document/content_checks.hpp"

#include "error/app_error.hpp"
#include "platform/html/document.hpp"
#include "platform/html/selector.hpp"
#include "platform/text/ascii.hpp"
#include "services/agent_tools/html_document/document/assets.hpp"
#include "services/agent_tools/html_document/document/diagrams.hpp"
#include "services/agent_tools/html_document/document/numbers.hpp"
#include "utils/text/unicode.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <utility>
#include <vector>

namespace tovalo::services::agent_tools::html_document::document {

namespace {

using platform::html::Document;
using platform::html::Node;
using platform::html::SelectorList;

constexpr std::string_view kNoDoctype = "Include <!doctype html> and a complete HTML document.";
constexpr std::string_view kNoLanguage = "Set the document language with html lang.";
constexpr std::string_view kNoHeadings = "Include a title in head and a visible h1 inside main.";
constexpr std::string_view kBadViewport =
    "Use one viewport meta tag with width=device-width, initial-scale=1; allow browser zoom.";
constexpr std::string_view kNotSelfContained =
    "Keep this document self-contained: inline its resources and remove frames, objects, and base URLs. Source "
    "links can use a href.";
constexpr std::string_view kNotEmbedded =
    "Embed images and other media as data URLs; SVG references can use local #ids.";

// The selectors are fixed texts of this file, so they always parse.
SelectorList selector(std::string_view text) { return MUST(SelectorList::parse(text)); }

std::string trimmed_text(const Node* node) {
    if (!node) return {};
    return std::string(utils::text::trim(platform::html::text_content(*node)));
}

std::string fix_the_html(std::string_view what) { return fmt::format("Fix the HTML before saving: {}.", what); }

// The saved text is the author's own text with the few changed parts
// spliced in: the replaced declarations cut out and the head block put in.
// The tree serves the checks and says where those parts stand; it is never
// written back, so a tree of the rest that no markup gives (a form that its
// end tag left open inside another) never reaches the author's markup, and
// the worker's later edits still find the text it wrote.
using platform::html::SourceSpan;

// Where `element` stands in `text`, tags and content; nothing when a tag of
// it was implied or it has content but no end tag of its own. A style or
// script without its end tag reads the rest of the text as its own: it runs
// to the end.
std::optional<std::pair<std::size_t, std::size_t>> extent(const Node& element, std::string_view text) {
    const SourceSpan& span = element.source;
    if (span.begin == SourceSpan::npos) return std::nullopt;
    if (span.end != SourceSpan::npos) return std::pair{span.begin, span.end};
    if (element.children.empty()) return std::pair{span.begin, span.start_tag_end};
    if (element.is_html("style") || element.is_html("script")) return std::pair{span.begin, text.size()};
    return std::nullopt;
}

// Where the head's first child goes in the parsed text: just past the head's
// start tag, or where its first element begins when the tag was implied.
std::optional<std::size_t> head_start(const Node& head) {
    if (head.source.start_tag_end != SourceSpan::npos) return head.source.start_tag_end;
    for (const Node* child : head.children) {
        if (!child->is_element()) return std::nullopt;
        if (child->source.begin != SourceSpan::npos) return child->source.begin;
        return std::nullopt;
    }
    return std::nullopt;
}

// The declarations that saving replaces: the elements of the selector, but
// none in a template's content, which is inert and not the page's own.
std::vector<Node*> replaced_elements(Document& document) {
    std::vector<Node*> replaced = selector(kReplacedElements).select_all(document.root());
    std::erase_if(replaced, [](const Node* element) {
        for (const Node* at = element->parent; at; at = at->parent) {
            if (at->is_html("template")) return true;
        }
        return false;
    });
    return replaced;
}

// Where a line feed right after a start tag is dropped by the parser: just
// past the start tags of pre and listing (a textarea holds no elements).
std::vector<std::size_t> line_feed_dropped_at(const Document& document) {
    std::vector<std::size_t> offsets;
    platform::html::for_each_element_below(document.root(), [&](const Node& element) {
        if ((element.is_html("pre") || element.is_html("listing")) &&
            element.source.start_tag_end != SourceSpan::npos) {
            offsets.push_back(element.source.start_tag_end);
        }
        return true;
    });
    std::sort(offsets.begin(), offsets.end());
    return offsets;
}

bool is_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_alphanumeric(char c) { return is_letter(c) || (c >= '0' && c <= '9'); }

// Whether `before` and `after`, once adjacent, read as something neither
// read as apart: a character reference ("&am" and "p;"), or a tag or comment
// ("<" and "p>"). (A text cannot end in "</" before an element: "</<" starts
// a comment that takes the element's tag in.)
bool reads_across(std::string_view before, std::string_view after) {
    if (before.empty() || after.empty()) return false;
    const char next = after.front();
    if (before.back() == '<') return is_letter(next) || next == '/' || next == '!' || next == '?';
    std::size_t at = before.size();
    while (at > 0 && before.size() - at < 64 && (is_alphanumeric(before[at - 1]) || before[at - 1] == '#')) --at;
    return at > 0 && before[at - 1] == '&' && (is_alphanumeric(next) || next == ';' || next == '#');
}

// The cuts of `removed` in `text`, in order, each run of adjacent or nested
// cuts as one; an element whose extent is not known, or that overlaps another
// in part, is not cut. `placed` says whether every one was.
std::vector<std::pair<std::size_t, std::size_t>> cuts_of(std::string_view text, const std::vector<Node*>& removed,
                                                         bool& placed) {
    placed = true;
    std::vector<std::pair<std::size_t, std::size_t>> extents;
    extents.reserve(removed.size());
    for (const Node* element : removed) {
        const auto cut = extent(*element, text);
        if (cut && cut->second <= text.size()) extents.push_back(*cut);
        else placed = false;
    }
    std::sort(extents.begin(), extents.end());
    std::vector<std::pair<std::size_t, std::size_t>> cuts;
    for (const auto& [begin, end] : extents) {
        if (!cuts.empty() && begin < cuts.back().second) {
            if (end <= cuts.back().second) continue; // inside a cut already made
            placed = false;                          // the two overlap in part
            continue;
        }
        if (!cuts.empty() && begin == cuts.back().second) cuts.back().second = end;
        else cuts.push_back({begin, end});
    }
    return cuts;
}

// `text` without `cuts` and with `insert` put in at `insert_at`; nothing when
// the insertion would fall inside a cut. Where a cut would make its two sides
// read as one, an empty comment keeps them apart; where it would bring a line
// feed right after a pre's start tag, which the parser drops, a second one
// keeps it.
std::optional<std::string> splice(std::string_view text, const std::vector<std::pair<std::size_t, std::size_t>>& cuts,
                                  const std::vector<std::size_t>& line_feed_dropped,
                                  std::optional<std::size_t> insert_at = std::nullopt, std::string_view insert = {}) {
    std::string out;
    out.reserve(text.size() + insert.size());
    std::size_t copied = 0;
    bool inserted = !insert_at;
    const auto copy_to = [&](std::size_t until) {
        if (!inserted && *insert_at <= until) {
            out.append(text.substr(copied, *insert_at - copied));
            out.append(insert);
            copied = *insert_at;
            inserted = true;
        }
        out.append(text.substr(copied, until - copied));
        copied = until;
    };
    for (const auto& [begin, end] : cuts) {
        copy_to(begin);
        if (!inserted && *insert_at < end) return std::nullopt;
        copied = end;
        const std::string_view after = text.substr(end);
        if (std::binary_search(line_feed_dropped.begin(), line_feed_dropped.end(), begin) &&
            (after.starts_with('\n') || after.starts_with('\r'))) {
            out.push_back('\n');
        } else if (reads_across(out, after)) {
            out.append("<!---->");
        }
    }
    if (!inserted && *insert_at > text.size()) return std::nullopt;
    copy_to(text.size());
    return out;
}

} // namespace

std::string head_block() {
    return fmt::format(
        "<meta charset=\"utf-8\"><meta http-equiv=\"Content-Security-Policy\" content=\"{}\"><style id=\"{}\">{}"
        "</style><script id=\"{}\">{}</script>",
        kContentPolicy, kBaseStyleId, base_stylesheet(), kRuntimeScriptId, runtime_script());
}

std::optional<std::string> check_html_size(std::size_t bytes) {
    if (bytes <= kMaxHtmlBytes) return std::nullopt;
    return fmt::format("HTML is too large: {} UTF-8 bytes. The limit is {} UTF-8 bytes (2 MiB), including the saved "
                       "policy. Reduce embedded media or shorten the document and retry.",
                       bytes, kMaxHtmlBytes);
}

std::optional<std::string> check_viewport(const Document& document) {
    const auto metas = selector("head > meta[name='viewport' i]").select_all(document.root());
    std::string_view content;
    if (!metas.empty()) {
        if (const std::string* value = metas.front()->attribute("content")) content = *value;
    }
    bool device_width = false;
    bool initial_scale_one = false;
    bool blocks_zoom = false;
    std::size_t start = 0;
    while (start <= content.size()) {
        const std::size_t end = std::min(content.find_first_of(",;", start), content.size());
        const std::string_view piece = content.substr(start, end - start);
        start = end + 1;
        const auto equals = piece.find('=');
        if (equals == std::string_view::npos) continue;
        std::string key(utils::text::trim(piece.substr(0, equals)));
        std::string value(utils::text::trim(piece.substr(equals + 1)));
        std::transform(key.begin(), key.end(), key.begin(), platform::text::ascii_lower);
        std::transform(value.begin(), value.end(), value.begin(), platform::text::ascii_lower);
        if (key == "width" && value == "device-width") device_width = true;
        if (key == "initial-scale") {
            if (const auto scale = decimal_number(value); scale && *scale == 1.0) initial_scale_one = true;
        }
        if (key == "maximum-scale") blocks_zoom = true;
        if (key == "user-scalable" && (value == "0" || value == "no")) blocks_zoom = true;
    }
    if (metas.size() == 1 && device_width && initial_scale_one && !blocks_zoom) return std::nullopt;
    return std::string(kBadViewport);
}

std::optional<std::string> check_embedded_resources(const Document& document) {
    if (selector("script[src], link[href], iframe, object, embed, base, [srcset], meta[http-equiv='refresh' i]")
            .select_first(document.root())) {
        return std::string(kNotSelfContained);
    }
    for (const Node* element : selector("[src], [poster], svg image, svg use").select_all(document.root())) {
        for (const std::string_view name : {"src", "poster", "href", "xlink:href"}) {
            const std::string* value = element->attribute(name);
            if (!value) continue;
            const std::string_view address = utils::text::trim(*value);
            if (!address.starts_with("data:") && !address.starts_with('#')) return std::string(kNotEmbedded);
        }
    }
    return std::nullopt;
}

std::expected<std::string, std::string> prepare_document(std::string_view html) {
    if (auto refused = check_html_size(html.size())) return std::unexpected(std::move(*refused));
    auto parsed = platform::html::parse_document(html);
    if (!parsed) return std::unexpected(fix_the_html(parsed.error()));
    Document& document = *parsed;
    if (!document.has_doctype()) return std::unexpected(std::string(kNoDoctype));
    if (!document.errors().empty()) return std::unexpected(fix_the_html(document.errors().front().description));

    const Node* html_element = selector("html").select_first(document.root());
    const std::string* lang = html_element ? html_element->attribute("lang") : nullptr;
    if (!lang || utils::text::trim(*lang).empty()) return std::unexpected(std::string(kNoLanguage));

    if (trimmed_text(selector("head > title").select_first(document.root())).empty() ||
        trimmed_text(selector("main h1").select_first(document.root())).empty()) {
        return std::unexpected(std::string(kNoHeadings));
    }
    if (auto refused = check_viewport(document)) return std::unexpected(std::move(*refused));
    if (auto refused = diagrams::check(document)) return std::unexpected(std::move(*refused));
    if (auto refused = check_embedded_resources(document)) return std::unexpected(std::move(*refused));

    const Node* head = selector("head").select_first(document.root());
    const auto at = head ? head_start(*head) : std::nullopt;
    bool placed = false;
    const auto cuts = cuts_of(html, replaced_elements(document), placed);
    auto spliced = at && placed ? splice(html, cuts, line_feed_dropped_at(document), at, head_block()) : std::nullopt;
    // A page without parse errors always has both (a title in its head, and
    // declarations that are void or end with their own end tags).
    if (!spliced) return std::unexpected(fix_the_html("its head could not take the saved policy"));
    std::string prepared = std::move(*spliced);
    if (auto refused = check_html_size(prepared.size())) return std::unexpected(std::move(*refused));
    return prepared;
}

std::string authored_html(std::string_view prepared) {
    auto parsed = platform::html::parse_document(prepared, 0);
    if (!parsed) return std::string(prepared);
    // A text that no save wrote (a declaration left open at its end, one
    // whose end tag the parser took for another's) loses what can be cut.
    bool placed = false;
    const auto cuts = cuts_of(prepared, replaced_elements(*parsed), placed);
    return *splice(prepared, cuts, line_feed_dropped_at(*parsed));
}

} // namespace tovalo::services::agent_tools::html_document::document
