// Decimal numbers as a document's attributes write them ("1", "1.0", "-0.5",
// "2e1"); "inf" and "NaN" read as the values they name, for the callers that
// then refuse them.
#pragma once

#include <charconv>
#include <optional>
#include <string_view>

namespace tovalo::services::agent_tools::html_document::document {

inline std::optional<double> decimal_number(std::string_view text) {
    if (text.starts_with('+')) text.remove_prefix(1);
    if (text.empty() || text.front() == '+') return std::nullopt;
    double value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc{} || end != text.data() + text.size()) return std::nullopt;
    return value;
}

} // namespace tovalo::services::agent_tools::html_document::document
