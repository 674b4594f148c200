/*
 * Offers the diagram catalogue as a callable tool in two halves that share catalogue() as their
 * one list of names. tool_spec() publishes those names as the permitted values of diagramType, and
 * read() looks the requested name up in the same list, so what is offered can also be found. Bad
 * arguments and unknown names both come back as error text in std::unexpected.
 */
#include "services/agent_tools/html_document/diagram_design/diagram_design.hpp"

#include "platform/json/json.hpp"
#include "services/agent_tools/html_document/diagram_design/catalogue.hpp"
#include "services/agent_tools/tool_calls/tool_declaration.hpp"

#include <fmt/format.h>

#include <array>

namespace tovalo::services::agent_tools::html_document::diagram_design {

namespace {

namespace pj = platform::json;

constexpr std::array<std::string_view, 1> kReadArgumentFields{"diagramType"};

} // namespace

std::expected<ReadArguments, std::string> ReadArguments::from_json(const nlohmann::json& arguments) {
    // The lambda gives TRY a Result to return through, because the outer function reports its
    // errors as a plain std::string; the conversion happens once, below.
    auto read = [&]() -> Result<ReadArguments> {
        const auto reader = TRY(pj::ObjectReader::open_record(arguments, "struct ReadArguments", kReadArgumentFields, 1));
        TRY(reader.refuse_unknown(kReadArgumentFields));
        return ReadArguments{TRY(reader.string("diagramType"))};
    };
    auto arguments_read = read();
    if (!arguments_read) return std::unexpected(arguments_read.error().detail());
    return std::move(*arguments_read);
}

nlohmann::json tool_spec() {
    nlohmann::json names = nlohmann::json::array();
    // Filling the enum from the catalogue means a new entry reaches the schema without a second
    // list to update.
    for (const auto& entry : catalogue()) names.push_back(entry.name);
    ToolDeclaration spec{
        .name = std::string(kToolName),
        .description = std::string(kDescription),
        .input_schema = {{"type", "object"},
                         {"additionalProperties", false},
                         {"properties", {{"diagramType", {{"type", "string"}, {"enum", std::move(names)}}}}},
                         {"required", {"diagramType"}}},
        .defer_loading = false,
    };
    return spec.to_json();
}

std::expected<std::string, std::string> read(const nlohmann::json& arguments) {
    auto request = ReadArguments::from_json(arguments);
    if (!request) return std::unexpected(fmt::format("Invalid diagram design request: {}", request.error()));
    for (const auto& entry : catalogue()) {
        // The match is exact and case-sensitive, and the first entry with the name wins. The
        // schema's enum is not relied on: a name outside it falls through to the error after the
        // loop.
        if (entry.name != request->diagram_type) continue;
        const nlohmann::json answer = {
            {"application", kApplicationNote},
            {"diagramType", entry.name},
            {"reference", entry.reference},
            {"source", kSource},
        };
        return pj::dump(answer);
    }
    return std::unexpected(std::string("Unknown diagramType. Choose a name from the diagram catalog."));
}

} // namespace tovalo::services::agent_tools::html_document::diagram_design
