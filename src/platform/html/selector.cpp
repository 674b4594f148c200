#include "platform/html/selector.hpp"

#include "platform/text/ascii.hpp"

#include <fmt/format.h>

#include <utility>

namespace tovalo::platform::html {

namespace {

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f'; }

bool is_name_char(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
           static_cast<unsigned char>(c) >= 0x80;
}

class SelectorParser {
public:
    explicit SelectorParser(std::string_view text) : text_(text) {}

    Result<std::vector<ComplexSelector>> parse() {
        std::vector<ComplexSelector> list;
        while (true) {
            skip_space();
            ComplexSelector complex;
            complex.compounds.push_back(TRY(compound()));
            while (true) {
                const bool spaced = skip_space();
                if (at_end() || peek() == ',') break;
                Combinator combinator = Combinator::Descendant;
                if (peek() == '>') {
                    ++pos_;
                    skip_space();
                    combinator = Combinator::Child;
                } else if (!spaced) {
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
        if (!at_end() && peek() == '=') {
            ++pos_;
            skip_space();
            if (at_end()) return fail("expected a value");
            if (peek() == '\'' || peek() == '"') {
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

    bool at_end() const { return pos_ >= text_.size(); }
    char peek() const { return text_[pos_]; }

    std::unexpected<AppError> fail(std::string_view what) const {
        return Err(AppError::invalid_argument(fmt::format("selector {:?}: {} at {}", text_, what, pos_)));
    }

    std::string_view text_;
    std::size_t pos_ = 0;
};

bool names_match(const Node& element, std::string_view wanted, std::string_view actual) {
    return element.ns == Namespace::Html ? text::ascii_iequals(wanted, actual) : wanted == actual;
}

const std::string* find_attribute(const Node& element, std::string_view name) {
    for (const auto& attribute : element.attributes) {
        if (names_match(element, name, attribute.name)) return &attribute.value;
    }
    return nullptr;
}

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

// Right to left; a descendant combinator tries each ancestor in turn. The
// checked documents nest boundedly, so this costs at most depth per compound.
bool complex_matches(const ComplexSelector& complex, std::size_t index, const Node& element) {
    if (!compound_matches(complex.compounds[index], element)) return false;
    if (index == 0) return true;
    const Combinator combinator = complex.combinators[index - 1];
    for (const Node* ancestor = element.parent; ancestor && ancestor->is_element(); ancestor = ancestor->parent) {
        if (complex_matches(complex, index - 1, *ancestor)) return true;
        if (combinator == Combinator::Child) return false;
    }
    return false;
}

} // namespace

Result<SelectorList> SelectorList::parse(std::string_view text) {
    SelectorList list;
    list.selectors_ = TRY(SelectorParser(text).parse());
    return list;
}

bool SelectorList::matches(const Node& element) const {
    for (const auto& complex : selectors_) {
        if (complex_matches(complex, complex.compounds.size() - 1, element)) return true;
    }
    return false;
}

std::vector<Node*> SelectorList::select_all(Node& root) const {
    std::vector<Node*> found;
    for_each_element_below(root, [&](Node& element) {
        if (matches(element)) found.push_back(&element);
        return true;
    });
    return found;
}

std::vector<const Node*> SelectorList::select_all(const Node& root) const {
    std::vector<const Node*> found;
    for_each_element_below(root, [&](const Node& element) {
        if (matches(element)) found.push_back(&element);
        return true;
    });
    return found;
}

const Node* SelectorList::select_first(const Node& root) const {
    const Node* found = nullptr;
    for_each_element_below(root, [&](const Node& element) {
        if (!matches(element)) return true;
        found = &element;
        return false;
    });
    return found;
}

} // namespace tovalo::platform::html
