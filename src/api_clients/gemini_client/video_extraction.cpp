#include "api_clients/gemini_client/video_extraction.hpp"

#include "platform/json/json.hpp"

#include <array>
#include <utility>

namespace tovalo::api_clients::gemini_client {

namespace pj = platform::json;

namespace {

constexpr std::array<std::string_view, 11> kCategoryNames = {
    "concept", "procedure",   "command", "code",       "uiText",       "caveat",
    "decision", "requirement", "blocker", "actionItem", "openQuestion",
};

Result<GeminiVideoExtractionIntent> read_intent(const pj::Json& value) {
    if (!value.is_string()) return Err(pj::invalid_type(value, "a string"));
    const auto& name = value.get_ref<const std::string&>();
    if (name == "tutorial") return GeminiVideoExtractionIntent::Tutorial;
    if (name == "meeting") return GeminiVideoExtractionIntent::Meeting;
    return Err(pj::unknown_variant(name, {"tutorial", "meeting"}));
}

Result<GeminiVideoFindingCategory> read_category(const pj::Json& value) {
    if (!value.is_string()) return Err(pj::invalid_type(value, "a string"));
    const auto& name = value.get_ref<const std::string&>();
    for (std::size_t i = 0; i < kCategoryNames.size(); ++i) {
        if (name == kCategoryNames[i]) return static_cast<GeminiVideoFindingCategory>(i);
    }
    return Err(pj::unknown_variant(name, {"concept", "procedure", "command", "code", "uiText", "caveat", "decision",
                                          "requirement", "blocker", "actionItem", "openQuestion"}));
}

Result<GeminiVideoFinding> read_finding(const pj::Json& value) {
    const auto r = TRY(pj::ObjectReader::open(value, "struct GeminiVideoFinding"));
    GeminiVideoFinding finding;
    finding.category = TRY(r.field("category", read_category));
    finding.statement = TRY(r.string("statement"));
    finding.timestamp = TRY(r.string("timestamp"));
    finding.quote = TRY(r.optional_string("quote"));
    finding.screen_text = TRY(r.optional_string("screenText"));
    finding.owner = TRY(r.optional_string("owner"));
    return finding;
}

Result<GeminiVideoExtraction> read_video_extraction(const pj::Json& value) {
    const auto r = TRY(pj::ObjectReader::open(value, "struct GeminiVideoExtraction"));
    GeminiVideoExtraction extraction;
    extraction.video_title = TRY(r.string("videoTitle"));
    extraction.intent = TRY(r.field("intent", read_intent));
    extraction.relevance = TRY(r.string("relevance"));
    extraction.findings = TRY(r.field("findings", [](const pj::Json& v) { return pj::read_array(v, read_finding); }));
    extraction.gaps = TRY(r.string_array("gaps"));
    return extraction;
}

} // namespace

std::string_view wire_name(GeminiVideoExtractionIntent intent) {
    return intent == GeminiVideoExtractionIntent::Meeting ? "meeting" : "tutorial";
}

std::string_view wire_name(GeminiVideoFindingCategory category) {
    return kCategoryNames.at(static_cast<std::size_t>(category));
}

Result<GeminiVideoExtraction> parse_video_extraction(std::string_view text) {
    return pj::read_text(text, read_video_extraction);
}

} // namespace tovalo::api_clients::gemini_client
