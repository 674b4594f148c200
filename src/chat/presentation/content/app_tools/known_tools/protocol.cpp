/*
 * Matches reported tool names to the program's own tools and turns argument text into JSON and
 * then into display text. parse_arguments yields the value, and sanitized_arguments expects that
 * value together with the same text: it strips the routing members and prints the rest. When there
 * is no value, the text only decides between a notice and nothing.
 */
#include "chat/presentation/content/app_tools/known_tools/protocol.hpp"

#include "chat/timeline/browser_markdown/tool_payload_safety.hpp"
#include "platform/json/json.hpp"
#include "utils/text/unicode.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>

namespace tovalo::chat::presentation::content::app_tools::known_tools::protocol {

namespace {

bool is_routing_argument(std::string_view key) {
    return std::ranges::find(kRoutingArguments, key) != kRoutingArguments.end();
}

} // namespace

std::optional<KnownAppTool> app_tool_from_name(std::string_view name) {
    const auto trimmed = utils::text::trim(name);
    for (std::size_t i = 0; i < kAppToolNames.size(); ++i) {
        if (chat::timeline::browser_markdown::tool_payload_safety::is_first_party_tool_name(std::nullopt, trimmed,
                                                                                      kAppToolNames[i])) {
            // The position in the array is the enum value, so kAppToolNames must keep the order of
            // the enumerators. tool_name depends on the same pairing in the other direction.
            return static_cast<KnownAppTool>(i);
        }
    }
    return std::nullopt;
}

std::optional<nlohmann::json> parse_arguments(const std::optional<std::string>& text) {
    if (!text) return std::nullopt;
    auto value = platform::json::parse(utils::text::trim(*text));
    if (!value) return std::nullopt;
    if (!value->is_string()) return std::move(*value);
    // Only one extra layer is undone. Text encoded twice yields the object, while text encoded
    // three times yields a string, which has no members to read.
    auto inner = platform::json::parse(value->get_ref<const std::string&>());
    if (!inner) return std::nullopt;
    return std::move(*inner);
}

// Values come from the strict reader, whose nesting limit bounds the recursion.
nlohmann::json without_routing_arguments(const nlohmann::json& value) {
    if (value.is_object()) {
        auto out = nlohmann::json::object();
        for (const auto& [key, member] : value.items()) {
            // A routing member goes together with everything nested below it.
            if (!is_routing_argument(key)) out[key] = without_routing_arguments(member);
        }
        return out;
    }
    if (value.is_array()) {
        auto out = nlohmann::json::array();
        for (const auto& element : value) out.push_back(without_routing_arguments(element));
        return out;
    }
    return value;
}

std::optional<std::string> sanitized_arguments(const std::optional<std::string>& text,
                                               const nlohmann::json* parsed) {
    if (parsed == nullptr) {
        if (text && !utils::text::is_blank(*text)) return std::string(kUnparsedArguments);
        return std::nullopt;
    }
    const auto cleaned = without_routing_arguments(*parsed);
    // Checked after cleaning, so `{"sessionId":"x"}` also leaves nothing to show. An empty array
    // or a scalar is still printed.
    if (cleaned.is_object() && cleaned.empty()) return std::nullopt;
    // Invalid UTF-8 in agent text is shown replaced rather than failing the dump.
    const auto pretty = cleaned.dump(2, ' ', false, nlohmann::json::error_handler_t::replace);
    return chat::timeline::browser_markdown::tool_payload_safety::bounded_text(pretty, kArgumentsMaxChars);
}

} // namespace tovalo::chat::presentation::content::app_tools::known_tools::protocol
