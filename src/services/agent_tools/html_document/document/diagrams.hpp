// The checks of a document's ids and SVG diagrams: unique ids, a usable view
// box on every SVG, and a name for every SVG that is not decorative.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

namespace tovalo::platform::html {
class Document;
}

namespace tovalo::services::agent_tools::html_document::document::diagrams {

// Each id of the document, as written, with whether its element holds text
// that is not blank.
using IdTable = std::unordered_map<std::string, bool>;

std::optional<std::string> check(const platform::html::Document& document);

// `value` is the attribute's value, `attribute` its name for the refusal.
std::optional<std::string> check_label_ids(std::string_view value, const IdTable& ids, std::string_view attribute);

} // namespace tovalo::services::agent_tools::html_document::document::diagrams
