/*
 * Refuses a document at the first problem found in its ids or SVG elements, returning the refusal
 * text, or nullopt when there is none. One walk of the tree settles which elements hold text;
 * check builds the id table from that, refusing a repeated id, and then tests the svg elements one
 * after another. The table must be complete before the first svg is tested, because a label may
 * refer to an element that comes later. The collected node pointers belong to the document and are
 * valid only while it lives.
 */
#include "services/agent_tools/html_document/document/diagrams.hpp"

#include "error/app_error.hpp"
#include "platform/html/document.hpp"
#include "platform/html/selector.hpp"
#include "platform/text/ascii.hpp"
#include "services/agent_tools/html_document/document/numbers.hpp"
#include "utils/text/unicode.hpp"

#include <fmt/format.h>

#include <cmath>
#include <vector>

namespace tovalo::services::agent_tools::html_document::document::diagrams {

namespace {

using platform::html::Document;
using platform::html::Node;
using platform::html::NodeKind;

constexpr std::string_view kBadViewBox =
    "Give each SVG a viewBox with four finite numbers and positive width and height.";
constexpr std::string_view kUnlabelled =
    "Give each meaningful SVG a title or a resolving aria-labelledby or aria-label; mark decorative SVGs "
    "aria-hidden=true.";

bool is_ascii_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f'; }

// The pieces are views into text, so text must outlive them. Neighbouring separators yield no
// empty piece: in "0, 0 10 10" the comma ends the first piece and the space after it only moves
// start on, which leaves four pieces. The loop runs one step past the end so that the last piece
// is also pushed.
std::vector<std::string_view> split(std::string_view text, bool at_commas) {
    std::vector<std::string_view> pieces;
    std::size_t start = 0;
    for (std::size_t i = 0; i <= text.size(); ++i) {
        if (i == text.size() || is_ascii_space(text[i]) || (at_commas && text[i] == ',')) {
            if (i > start) pieces.push_back(text.substr(start, i - start));
            start = i + 1;
        }
    }
    return pieces;
}

// Every element in document order, each with whether the texts below it hold
// more than white space; one pass, so nested ids cost nothing extra.
struct ElementTexts {
    std::vector<const Node*> elements;
    std::unordered_map<const Node*, bool> has_text;
};

ElementTexts element_texts(const Node& root) {
    ElementTexts out;
    platform::html::for_each_element_below(root, [&out](const Node& element) {
        out.elements.push_back(&element);
        return true;
    });
    // Children come after their parent in document order: walking back, each
    // element is settled before its parent.
    for (auto it = out.elements.rbegin(); it != out.elements.rend(); ++it) {
        bool text = false;
        // Only direct children are read, as an element child already carries the answer for
        // everything below it. In a g holding a text element with " x ", the text element is
        // settled as true first and g then takes that over. Child kinds other than text and
        // elements, such as comments, count for nothing.
        for (const Node* child : (*it)->children) {
            if (child->kind == NodeKind::Text) text = text || !utils::text::trim(child->data).empty();
            else if (child->is_element()) text = text || out.has_text[child];
        }
        out.has_text[*it] = text;
    }
    return out;
}

// A missing attribute reads as empty text and fails on the piece count. "0 0 100 50" passes and
// "-5 -5 10 10" does too, since only width and height must be positive; "0 0 100 0" fails on its
// height.
bool sound_view_box(const std::string* attribute) {
    const auto pieces = split(attribute ? std::string_view(*attribute) : std::string_view{}, true);
    if (pieces.size() != 4) return false;
    double numbers[4];
    for (std::size_t i = 0; i < 4; ++i) {
        const auto number = decimal_number(pieces[i]);
        // decimal_number lets "inf" through, and an infinite width would pass the test for being
        // above zero, so finiteness is tested here.
        if (!number || !std::isfinite(*number)) return false;
        numbers[i] = *number;
    }
    return numbers[2] > 0 && numbers[3] > 0;
}

} // namespace

// One id that is unknown or names an element without text refuses the whole list, and so does a
// blank value. Ids are split at white space only: "a,b" is looked up as a single id.
std::optional<std::string> check_label_ids(std::string_view value, const IdTable& ids, std::string_view attribute) {
    const auto referenced = split(value, false);
    bool sound = !referenced.empty() && !ids.empty();
    for (const auto id : referenced) {
        const auto found = ids.find(std::string(id));
        sound = sound && found != ids.end() && found->second;
    }
    if (sound) return std::nullopt;
    return fmt::format("SVG {} must name existing, nonempty text elements. Check every referenced ID.", attribute);
}

std::optional<std::string> check(const Document& document) {
    const ElementTexts texts = element_texts(document.root());
    IdTable ids;
    for (const Node* element : texts.elements) {
        const std::string* id = element->attribute("id");
        if (!id) continue;
        // emplace keeps the first entry and reports false for a repeat. Ids are compared exactly
        // as written, so "Fig" and "fig" are different, while two empty ids are duplicates.
        if (!ids.emplace(*id, texts.has_text.at(element)).second) {
            return fmt::format(
                "Duplicate HTML id {}. Give each figure and variant unique IDs, including labels and markers.",
                error::quote_input(*id));
        }
    }
    const auto svgs = MUST(platform::html::SelectorList::parse("svg"));
    const auto titles = MUST(platform::html::SelectorList::parse("title"));
    for (const Node* svg : svgs.select_all(document.root())) {
        // Tested before aria-hidden, so a decorative SVG needs a sound view box as well.
        if (!sound_view_box(svg->attribute("viewBox"))) return std::string(kBadViewBox);
        if (const std::string* hidden = svg->attribute("aria-hidden");
            hidden && platform::text::ascii_iequals(*hidden, "true")) {
            continue;
        }
        // A description is optional, but one that is present must resolve. It does not count as a
        // label.
        if (const std::string* described = svg->attribute("aria-describedby")) {
            if (auto refused = check_label_ids(*described, ids, "aria-describedby")) return refused;
        }
        bool labelled = false;
        // When present, this attribute decides alone: ids that do not resolve refuse the SVG even
        // if it also has an aria-label or a title.
        if (const std::string* labelled_by = svg->attribute("aria-labelledby")) {
            if (auto refused = check_label_ids(*labelled_by, ids, "aria-labelledby")) return refused;
            labelled = true;
        } else if (const std::string* label = svg->attribute("aria-label"); label && !utils::text::trim(*label).empty()) {
            labelled = true;
        } else {
            // Reached also when aria-label is present but blank. The texts of the titles found are
            // joined before trimming, so one title that is not blank is enough.
            std::string title_text;
            for (const Node* title : titles.select_all(*svg)) title_text += platform::html::text_content(*title);
            labelled = !utils::text::trim(title_text).empty();
        }
        if (!labelled) return std::string(kUnlabelled);
    }
    return std::nullopt;
}

} // namespace tovalo::services::agent_tools::html_document::document::diagrams
