/*
 * Parses selector text into compounds and combinators, then matches them against a node tree from
 * the top down. The parser is a single cursor moving forward through the text, and the first
 * syntax error ends it. Matching derives each element's state from its parent's, so a parent's
 * state must be worked out before its children's. Queries over a subtree carry those states along
 * one walk, while a test of a single element rebuilds them from its ancestors.
 */
#include "platform/html/selector.hpp"

#include "platform/text/ascii.hpp"

#include <fmt/format.h>

#include <utility>
#include <vector>

namespace tovalo::platform::html {

namespace {

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f'; }

// Bytes from 0x80 up count as name characters, so UTF-8 names pass through whole; the cast is
// needed because char may be signed. A backslash is not included, so there are no escapes.
bool is_name_char(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
           static_cast<unsigned char>(c) >= 0x80;
}

// Keeps only a view of the text, which must outlive the parser. Each method starts at pos_ and
// leaves it just past what it consumed.
class SelectorParser {
public:
    explicit SelectorParser(std::string_view text) : text_(text) {}

    // For "a > b, c" the list gets two selectors: compounds a and b joined by one Child
    // combinator, then c alone with none. Each turn of the outer loop demands a compound, so empty
    // text and a trailing comma both fail.
    Result<std::vector<ComplexSelector>> parse() {
        std::vector<ComplexSelector> list;
        while (true) {
            skip_space();
            ComplexSelector complex;
            complex.compounds.push_back(TRY(compound()));
            while (true) {
                // White space may itself be the descendant combinator, so it is remembered.
                // Whether it was one shows only after the next test: in "a , b" the space before
                // the comma joins nothing.
                const bool spaced = skip_space();
                if (at_end() || peek() == ',') break;
                Combinator combinator = Combinator::Descendant;
                if (peek() == '>') {
                    ++pos_;
                    skip_space();
                    combinator = Combinator::Child;
                } else if (!spaced) {
                    // Reached when a compound stopped at a character it does not take, with no
                    // space before it, as at the "." of "a.b".
                    return fail("expected a combinator");
                }
                complex.combinators.push_back(combinator);
                complex.compounds.push_back(TRY(compound()));
            }
            list.push_back(std::move(complex));
            if (at_end()) return list;
            ++pos_;  // ','
        }
    }

private:
    // Reads an optional type or "*", then ids and attribute conditions in any order. "*" leaves
    // the compound empty, which matches any element, so a separate flag tells it apart from having
    // read nothing.
    Result<CompoundSelector> compound() {
        CompoundSelector compound;
        bool any = false;
        if (!at_end() && peek() == '*') {
            ++pos_;
            any = true;
        } else if (!at_end() && is_name_char(peek())) {
            compound.type = name();
            any = true;
        }
        while (!at_end()) {
            if (peek() == '#') {
                ++pos_;
                std::string id = name();
                if (id.empty()) return fail("expected an id");
                compound.ids.push_back(std::move(id));
            } else if (peek() == '[') {
                ++pos_;
                compound.attributes.push_back(TRY(attribute()));
            } else {
                break;
            }
            any = true;
        }
        if (!any) return fail("expected a selector");
        return compound;
    }

    Result<AttributeCondition> attribute() {
        skip_space();
        AttributeCondition condition;
        condition.name = name();
        if (condition.name.empty()) return fail("expected an attribute name");
        skip_space();
        // Without "=" the value stays unset and presence is enough. Other operators, such as "~=",
        // fall through to the "]" check and fail there.
        if (!at_end() && peek() == '=') {
            ++pos_;
            skip_space();
            if (at_end()) return fail("expected a value");
            if (peek() == '\'' || peek() == '"') {
                // The string runs to the next quote of the same kind, with no escapes, and may be
                // empty: [a=""] asks for an empty value, not for presence.
                const char quote = text_[pos_++];
                const auto end = text_.find(quote, pos_);
                if (end == std::string_view::npos) return fail("unclosed string");
                condition.value = std::string(text_.substr(pos_, end - pos_));
                pos_ = end + 1;
            } else {
                condition.value = name();
                if (condition.value->empty()) return fail("expected a value");
            }
            skip_space();
            // The flag is looked for only after a value. In [a=b i] the space ends the unquoted
            // value, whereas [a=bi] has the value "bi" and no flag.
            if (!at_end() && (peek() == 'i' || peek() == 'I')) {
                ++pos_;
                condition.ignore_case = true;
                skip_space();
            }
        }
        if (at_end() || peek() != ']') return fail("expected ]");
        ++pos_;
        return condition;
    }

    std::string name() {
        const std::size_t start = pos_;
        while (!at_end() && is_name_char(peek())) ++pos_;
        return std::string(text_.substr(start, pos_ - start));
    }

    bool skip_space() {
        const std::size_t start = pos_;
        while (!at_end() && is_space(peek())) ++pos_;
        return pos_ > start;
    }

    // peek() does no bounds check of its own, so at_end() has to be ruled out before it is called.
    bool at_end() const { return pos_ >= text_.size(); }
    char peek() const { return text_[pos_]; }

    // The position reported is a byte offset into the text, where the cursor stood when the step
    // failed.
    std::unexpected<AppError> fail(std::string_view what) const {
        return Err(AppError::invalid_argument(fmt::format("selector {:?}: {} at {}", text_, what, pos_)));
    }

    std::string_view text_;
    std::size_t pos_ = 0;
};

// Outside the HTML namespace case matters, so "viewbox" does not match an SVG viewBox attribute.
bool names_match(const Node& element, std::string_view wanted, std::string_view actual) {
    return element.ns == Namespace::Html ? text::ascii_iequals(wanted, actual) : wanted == actual;
}

// Returns the first attribute whose name matches, as a pointer into the element, or null when
// there is none.
const std::string* find_attribute(const Node& element, std::string_view name) {
    for (const auto& attribute : element.attributes) {
        if (names_match(element, name, attribute.name)) return &attribute.value;
    }
    return nullptr;
}

// Every part must hold. Id values compare exactly, so a compound with two different ids parses but
// matches nothing.
bool compound_matches(const CompoundSelector& compound, const Node& element) {
    if (!element.is_element()) return false;
    if (compound.type && !names_match(element, *compound.type, element.name)) return false;
    for (const auto& id : compound.ids) {
        const std::string* value = element.attribute("id");
        if (!value || *value != id) return false;
    }
    for (const auto& condition : compound.attributes) {
        const std::string* value = find_attribute(element, condition.name);
        if (!value) return false;
        if (condition.value) {
            const bool equal = condition.ignore_case ? text::ascii_iequals(*value, *condition.value)
                                                     : *value == *condition.value;
            if (!equal) return false;
        }
    }
    return true;
}

// What the compounds of a selector list say of one element, worked out from
// what they say of its parent, so that a walk matches every element in one
// step per compound, however deep the tree and however many descendant
// combinators the selectors hold (trying each ancestor in turn for each of
// them costs depth to the power of their number). For the compound at
// `index` of the flattened list:
// - matched: the selector's compounds up to this one match, ending at this
//   element;
// - above: they match ending at some element above it.
struct MatchState {
    std::vector<char> matched;
    std::vector<char> above;
};

class Matcher {
public:
    // Keeps a reference to the selectors, which must outlive the matcher. For "a b, c > d e" the
    // flattened list has 5 compounds and first_ is {0, 2}.
    explicit Matcher(const std::vector<ComplexSelector>& selectors) : selectors_(selectors) {
        std::size_t compounds = 0;
        for (const auto& complex : selectors_) {
            first_.push_back(compounds);
            compounds += complex.compounds.size();
        }
        compounds_ = compounds;
    }

    // `parent` is the state of the element's parent, or null when the parent
    // is not an element.
    void state_of(const Node& element, const MatchState* parent, MatchState& out) const {
        // `out` is refilled from scratch, so its buffers can be reused between elements. It must
        // not be the parent's state, which this would wipe before it is read.
        out.matched.assign(compounds_, 0);
        out.above.assign(compounds_, 0);
        if (parent) {
            // Filled before the compounds are tested, since the descendant case below reads it.
            // For "ul a" on ul > li > a: ul sets matched[0], li gets above[0] from it, and a
            // inherits above[0], so its matched[1] becomes 1.
            for (std::size_t i = 0; i < compounds_; ++i) out.above[i] = parent->matched[i] || parent->above[i];
        }
        for (std::size_t s = 0; s < selectors_.size(); ++s) {
            const ComplexSelector& complex = selectors_[s];
            const std::size_t first = first_[s];
            for (std::size_t i = 0; i < complex.compounds.size(); ++i) {
                bool matched = compound_matches(complex.compounds[i], element);
                if (matched && i > 0) {
                    const std::size_t before = first + i - 1;
                    // Child looks at the parent's own match alone, and fails when there is no
                    // parent element; Descendant accepts a match at any height above.
                    matched = complex.combinators[i - 1] == Combinator::Child ? parent && parent->matched[before]
                                                                               : out.above[before] != 0;
                }
                out.matched[first + i] = matched ? 1 : 0;
            }
        }
    }

    bool matches(const MatchState& state) const {
        for (std::size_t s = 0; s < selectors_.size(); ++s) {
            // A selector matches when its last compound does. The parser gives each selector at
            // least one compound, so the index does not underflow; a list with no selectors
            // matches nothing.
            if (state.matched[first_[s] + selectors_[s].compounds.size() - 1]) return true;
        }
        return false;
    }

    // The state of `element` from its chain of element ancestors.
    MatchState state_from_ancestors(const Node& element) const {
        std::vector<const Node*> chain;
        // `element` must be an element: otherwise the chain is empty and so are the returned
        // state's vectors, which matches() would index out of range. Callers check first.
        for (const Node* at = &element; at && at->is_element(); at = at->parent) chain.push_back(at);
        MatchState parent;
        MatchState state;
        for (auto it = chain.rbegin(); it != chain.rend(); ++it) {
            state_of(**it, it == chain.rbegin() ? nullptr : &parent, state);
            // The swap makes the state just computed the parent of the next step and recycles the
            // older buffers. After the last step `parent` therefore holds the state of `element`
            // itself.
            std::swap(parent, state);
        }
        return parent;
    }

    // Calls `visit` on each element below `root` in document order with
    // whether it matches; `visit` returns false to stop.
    template <class NodeT, class Visit>
    void walk_below(NodeT& root, Visit&& visit) const {
        struct Open {
            NodeT* node;
            std::size_t next;
        };
        // An explicit stack replaces recursion, so a deep tree does not use up the call stack.
        std::vector<Open> open{{&root, 0}};
        // states[k] belongs to open[k]; the root's only when it is an element.
        std::vector<MatchState> states(1);
        const bool root_state = root.is_element();
        // Ancestors above the root count too: "body p" finds a p below a div root that lies inside
        // body. The root itself is not visited.
        if (root_state) states[0] = state_from_ancestors(root);
        while (!open.empty()) {
            Open& top = open.back();
            if (top.next >= top.node->children.size()) {
                open.pop_back();
                continue;
            }
            // `next` advances before the push at the end of the loop, which may reallocate the
            // stack and leave `top` dangling.
            NodeT* child = top.node->children[top.next++];
            if (!child->is_element()) continue;
            const std::size_t level = open.size();
            // Growing comes before taking the parent pointer, because a resize may move the
            // states. Entries are kept when a level is popped, and the next element at that level
            // overwrites them.
            if (states.size() <= level) states.resize(level + 1);
            const MatchState* parent = level == 1 && !root_state ? nullptr : &states[level - 1];
            state_of(*child, parent, states[level]);
            if (!visit(*child, matches(states[level]))) return;
            open.push_back({child, 0});
        }
    }

private:
    const std::vector<ComplexSelector>& selectors_;
    std::vector<std::size_t> first_;
    std::size_t compounds_ = 0;
};

} // namespace

// On a syntax error TRY returns the parser's error, so no partly filled list gets out.
Result<SelectorList> SelectorList::parse(std::string_view text) {
    SelectorList list;
    list.selectors_ = TRY(SelectorParser(text).parse());
    return list;
}

// Walks the whole ancestor chain on each call, so testing many elements of one tree this way costs
// their depth each time; select_all() shares that work.
bool SelectorList::matches(const Node& element) const {
    if (!element.is_element()) return false;
    const Matcher matcher(selectors_);
    return matcher.matches(matcher.state_from_ancestors(element));
}

// The pointers refer to nodes of the tree and own nothing. They are gathered before the caller
// sees any, so edits made through them cannot disturb the walk.
std::vector<Node*> SelectorList::select_all(Node& root) const {
    std::vector<Node*> found;
    Matcher(selectors_).walk_below(root, [&](Node& element, bool matched) {
        if (matched) found.push_back(&element);
        return true;
    });
    return found;
}

std::vector<const Node*> SelectorList::select_all(const Node& root) const {
    std::vector<const Node*> found;
    Matcher(selectors_).walk_below(root, [&](const Node& element, bool matched) {
        if (matched) found.push_back(&element);
        return true;
    });
    return found;
}

// Stops the walk at the first match in document order, leaving the rest of the tree untested; null
// when nothing matches.
const Node* SelectorList::select_first(const Node& root) const {
    const Node* found = nullptr;
    Matcher(selectors_).walk_below(root, [&](const Node& element, bool matched) {
        if (!matched) return true;
        found = &element;
        return false;
    });
    return found;
}

} // namespace tovalo::platform::html
