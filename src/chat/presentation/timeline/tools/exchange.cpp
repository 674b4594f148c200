/*
 * Formats a tool call's request and outcome as plain text sections, each a heading with its
 * underline followed by a body. One function takes a structured exchange and picks the sections
 * from what is present; the other joins two ready texts. Both use the same section builder and
 * headings, so their output looks alike.
 */
#include "chat/presentation/timeline/tools/exchange.hpp"

#include "utils/text/unicode.hpp"

#include <variant>
#include <vector>

namespace tovalo::chat::presentation::timeline::tools::exchange {

namespace {

constexpr std::string_view kRequestHeading = "Request\n-------";
constexpr std::string_view kResultHeading = "Result\n------";
constexpr std::string_view kErrorHeading = "Error\n-----";
constexpr std::string_view kDeclinedHeading = "Declined\n--------";

std::string section(std::string_view heading, std::string_view body) {
    std::string out(heading);
    out.push_back('\n');
    out.append(body);
    return out;
}

} // namespace

std::optional<std::string> tool_exchange_text(const contracts::ChatToolExchange& exchange,
                                              ToolExchangeOutcome outcome) {
    std::vector<std::string> sections;
    if (exchange.arguments) sections.push_back(section(kRequestHeading, *exchange.arguments));
    if (const auto* result = std::get_if<std::string>(&exchange.result)) {
        sections.push_back(section(kResultHeading, *result));
    } else if (std::holds_alternative<contracts::ChatToolResultNotSaved>(exchange.result)) {
        sections.push_back(section(kResultHeading, "Claude did not save the result of this tool."));
    }
    // The monostate alternative means that no result was reported, which is different from a
    // result known to be unsaved: that one already has its section and gets no fixed failure or
    // decline text.
    const bool no_result = std::holds_alternative<std::monostate>(exchange.result);
    // A reported error wins over the fixed texts and is added even beside a result. The outcome
    // matters only when both result and error are missing.
    if (exchange.error) {
        sections.push_back(section(kErrorHeading, *exchange.error));
    } else if (no_result && outcome == ToolExchangeOutcome::Declined) {
        sections.push_back(section(kDeclinedHeading, "The tool request was declined."));
    } else if (no_result && outcome == ToolExchangeOutcome::Failed) {
        sections.push_back(section(kErrorHeading, "Tool failed without error details."));
    }
    if (sections.empty()) return std::nullopt;
    std::string text;
    for (const auto& part : sections) {
        // Each section starts with a heading and so is never empty, which makes an empty text a
        // reliable sign of the first section.
        if (!text.empty()) text += "\n\n";
        text += part;
    }
    return text;
}

// Both sections are always written, even with a blank body. The request " ls " and the result
// "a\n" give "Request\n-------\nls\n\nResult\n------\na".
std::string request_and_result_text(std::string_view request, std::string_view result, bool is_error) {
    return section(kRequestHeading, utils::text::trim(request)) + "\n\n" +
           section(is_error ? kErrorHeading : kResultHeading, utils::text::trim(result));
}

} // namespace tovalo::chat::presentation::timeline::tools::exchange
