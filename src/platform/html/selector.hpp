// The CSS selectors that documents are checked and edited with: type, id,
// attribute presence and attribute value (with the "i" flag), the child and
// descendant combinators, and selector lists. Matching follows the HTML rules:
// type and attribute names of HTML elements compare without ASCII case.
#pragma once

#include "error/app_error.hpp"
#include "platform/html/document.hpp"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tovalo::platform::html {

struct AttributeCondition {
    std::string name;
    std::optional<std::string> value;  // none: presence only
    bool ignore_case = false;          // the "i" flag
};

struct CompoundSelector {
    std::optional<std::string> type;   // none or "*": any element
    std::vector<std::string> ids;
    std::vector<AttributeCondition> attributes;
};

enum class Combinator { Descendant, Child };

struct ComplexSelector {
    // compounds[i] is joined to compounds[i - 1] by combinators[i - 1].
    std::vector<CompoundSelector> compounds;
    std::vector<Combinator> combinators;
};

class SelectorList {
public:
    // INVALID_ARGUMENT_ERROR for syntax outside the supported forms.
    static Result<SelectorList> parse(std::string_view text);

    bool matches(const Node& element) const;
    // Every matching element below `root`, in document order.
    std::vector<Node*> select_all(Node& root) const;
    std::vector<const Node*> select_all(const Node& root) const;
    const Node* select_first(const Node& root) const;

private:
    std::vector<ComplexSelector> selectors_;
};

} // namespace tovalo::platform::html
