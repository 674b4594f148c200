// The typed answer of a video context extraction: what kind of video it is,
// the findings that serve the user's goal, and what remained uncertain.
#pragma once

#include "error/app_error.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tovalo::api_clients::gemini_client {

// JSON values "tutorial", "meeting"; only these exact spellings are read.
enum class GeminiVideoExtractionIntent : std::uint8_t { Tutorial, Meeting };

// JSON values in declaration order: "concept", "procedure", "command", "code",
// "uiText", "caveat" (offered for a tutorial), "decision", "requirement",
// "blocker", "actionItem", "openQuestion" (offered for a meeting). The reader
// does not hold the model to that split.
enum class GeminiVideoFindingCategory : std::uint8_t {
    Concept,
    Procedure,
    Command,
    Code,
    UiText,
    Caveat,
    Decision,
    Requirement,
    Blocker,
    ActionItem,
    OpenQuestion,
};

std::string_view wire_name(GeminiVideoExtractionIntent intent);
std::string_view wire_name(GeminiVideoFindingCategory category);

struct GeminiVideoFinding {
    GeminiVideoFindingCategory category = GeminiVideoFindingCategory::Concept;
    std::string statement;
    std::string timestamp;  // MM:SS or MM:SS-MM:SS is asked for, not verified
    std::optional<std::string> quote;
    std::optional<std::string> screen_text;  // "screenText"
    std::optional<std::string> owner;

    bool operator==(const GeminiVideoFinding&) const = default;
};

// Members "videoTitle", "intent", "relevance", "findings", "gaps", all required.
struct GeminiVideoExtraction {
    std::string video_title;
    GeminiVideoExtractionIntent intent = GeminiVideoExtractionIntent::Tutorial;
    std::string relevance;
    std::vector<GeminiVideoFinding> findings;
    std::vector<std::string> gaps;

    bool operator==(const GeminiVideoExtraction&) const = default;
};

// Reads one whole JSON text as the answer; unknown members are ignored, a
// repeated member, a missing required one or null in a required one fails.
// The error is the reader's JSON_ERROR describing the first problem.
Result<GeminiVideoExtraction> parse_video_extraction(std::string_view text);

} // namespace tovalo::api_clients::gemini_client
