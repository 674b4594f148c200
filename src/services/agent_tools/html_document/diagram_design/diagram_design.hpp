// The document worker's private tool "read_diagram_design": one entry of the
// diagram catalogue, wrapped with a note on how to apply it. It only reads
// constant data.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <expected>
#include <string>
#include <string_view>

namespace tovalo::services::agent_tools::html_document::diagram_design {

inline constexpr std::string_view kToolName = "read_diagram_design";

inline constexpr std::string_view kDescription =
    "Read a bundled diagram layout before drawing it. Choose diagramType from the catalog. Use semantic-patterns for "
    "queues, policy decisions, trust boundaries, or lifecycle recovery. This reads only bundled guidance and does not "
    "change the document. Apply the Tovalo authoring guide to its styling, phone layout, interaction, and review.";

inline constexpr std::string_view kApplicationNote =
    "Use this source for layout and meaning. Tovalo's authoring rules take precedence for colors, fonts, text size, "
    "phone layouts, interaction, accessibility, and review. Use d-* classes and theme variables. Upstream assets, "
    "scripts, profiles, and export commands are not available in this worker. Do not copy its page shell or "
    "animation controller, and do not claim its validators ran.";

// Where the references come from: they are this program's own.
inline constexpr std::string_view kSource =
    "Tovalo's own diagram design references, written for and bundled with Tovalo (MIT licence); no outside "
    "reference set is fetched or copied.";

// The tool's arguments: {"diagramType"} or ["diagramType"].
struct ReadArguments {
    std::string diagram_type;

    // The JSON reader's description of the first problem on failure.
    static std::expected<ReadArguments, std::string> from_json(const nlohmann::json& arguments);
};

// The tool declaration; it has no "deferLoading" member.
nlohmann::json tool_spec();

// The compact JSON answer {"application", "diagramType", "reference",
// "source"}, or the error text for the worker.
std::expected<std::string, std::string> read(const nlohmann::json& arguments);

} // namespace tovalo::services::agent_tools::html_document::diagram_design
