/*
 * Writes interaction requests, reads their replies and assembles the video extraction request with
 * the JSON schema its answer should follow. A video part made by one of the input factories goes
 * into build_video_extraction_interaction_request, which adds the prompt, the settings and the
 * schema; to_json_text then turns the record into the body. Replies take the opposite path from
 * parse_interaction_response down through one reader per object, and the first error ends the
 * reading.
 */
#include "api_clients/gemini_client/interaction_protocol.hpp"

#include "api_clients/gemini_client/wire_json.hpp"
#include "platform/encoding/base64.hpp"
#include "platform/json/json.hpp"

#include <utility>

namespace tovalo::api_clients::gemini_client {

namespace pj = platform::json;

namespace {

// Every video part asks for the same resolution; no other value is ever sent.
constexpr std::string_view kVideoResolution = "high";
// Room for a long extraction; deliberately not a power of two.
constexpr std::int32_t kExtractionMaxOutputTokens = 100000;

// Only "type" is unconditional; the factory that made the input decides the rest. A text part
// gives "type" and "text", an inline video "type", "mime_type", "data" and "resolution".
WireJson to_wire(const GeminiInteractionInput& input) {
    WireJson out = WireJson::object();
    out["type"] = input.type;
    if (input.text) out["text"] = *input.text;
    if (input.uri) out["uri"] = *input.uri;
    if (input.mime_type) out["mime_type"] = *input.mime_type;
    if (input.data) out["data"] = *input.data;
    if (input.resolution) out["resolution"] = *input.resolution;
    return out;
}

WireJson to_wire(const GeminiInteractionGenerationConfig& config) {
    WireJson out = WireJson::object();
    if (config.temperature) out["temperature"] = *config.temperature;
    if (config.max_output_tokens) out["max_output_tokens"] = *config.max_output_tokens;
    return out;
}

// A format without a schema writes "schema":null, unlike the optional members of the other records
// here, which are left out when unset.
WireJson to_wire(const GeminiResponseFormat& format) {
    WireJson out = WireJson::object();
    out["type"] = format.type;
    out["mime_type"] = format.mime_type;
    // The generic value iterates its members in byte order, which the copy keeps.
    out["schema"] = format.schema ? WireJson(*format.schema) : WireJson(nullptr);
    return out;
}

// ---- Readers ----

Result<GeminiInteractionContentPart> read_content_part(const pj::Json& value) {
    const auto r = TRY(pj::ObjectReader::open(value, "struct GeminiInteractionContentPart"));
    // The text is optional, so a content part of another kind is read as an empty record and does
    // not fail the reply.
    return GeminiInteractionContentPart{.text = TRY(r.optional_string("text"))};
}

Result<GeminiInteractionStep> read_step(const pj::Json& value) {
    const auto r = TRY(pj::ObjectReader::open(value, "struct GeminiInteractionStep"));
    GeminiInteractionStep step;
    // A missing "content" leaves the step's default. A present value goes straight to read_array,
    // so null is not taken as absent the way optional_field would take it.
    if (const pj::Json* content = r.find("content")) step.content = TRY(pj::read_array(*content, read_content_part));
    return step;
}

// A count that reads as 0 when missing but refuses null.
Result<std::int32_t> usage_count_or_zero(const pj::ObjectReader& r, std::string_view key) {
    const pj::Json* member = r.find(key);
    if (!member) return 0;
    return pj::read_i32(*member);
}

Result<GeminiInteractionUsageMetadata> read_interaction_usage_metadata(const pj::Json& value) {
    const auto r = TRY(pj::ObjectReader::open(value, "struct GeminiInteractionUsageMetadata"));
    GeminiInteractionUsageMetadata usage;
    // Two families of names are read from the same object, "total_..._tokens" and
    // "..._token_count". Both are kept as found, and neither is preferred at this point.
    usage.total_input_tokens = TRY(r.optional_field("total_input_tokens", pj::read_i32));
    usage.total_output_tokens = TRY(r.optional_field("total_output_tokens", pj::read_i32));
    usage.total_cached_tokens = TRY(r.optional_field("total_cached_tokens", pj::read_i32));
    usage.total_tokens = TRY(r.optional_field("total_tokens", pj::read_i32));
    // This count and "total_token_count" are the two that fall back to 0. For the other members,
    // absent remains distinguishable from 0.
    usage.prompt_token_count = TRY(usage_count_or_zero(r, "prompt_token_count"));
    usage.candidates_token_count = TRY(r.optional_field("candidates_token_count", pj::read_i32));
    usage.total_token_count = TRY(usage_count_or_zero(r, "total_token_count"));
    usage.cached_content_token_count = TRY(r.optional_field("cached_content_token_count", pj::read_i32));
    return usage;
}

// No member is required: {} parses into a response with nothing set, so a successful parse does
// not mean there is an answer.
Result<GeminiInteractionResponse> read_interaction_response(const pj::Json& value) {
    const auto r = TRY(pj::ObjectReader::open(value, "struct GeminiInteractionResponse"));
    GeminiInteractionResponse response;
    response.output_text = TRY(r.optional_string("output_text"));
    response.steps = TRY(r.optional_field("steps", [](const pj::Json& v) { return pj::read_array(v, read_step); }));
    // "usage_metadata" and "usage" have the same shape and share a reader, but land in separate
    // members, so a reply giving both loses neither.
    response.usage_metadata = TRY(r.optional_field("usage_metadata", read_interaction_usage_metadata));
    response.usage = TRY(r.optional_field("usage", read_interaction_usage_metadata));
    return response;
}

// ---- Schema ----

using pj::Json;

Json string_property(std::string_view description) {
    return Json{{"type", "string"}, {"description", description}};
}

Json nullable_string_property(std::string_view description) {
    // The type list lets the value be a string or null. Since finding_schema also leaves these
    // properties out of "required", a finding may omit them or give null.
    return Json{{"type", Json::array({"string", "null"})}, {"description", description}};
}

// Describes one element of "findings". An object with just "category", "statement" and "timestamp"
// satisfies it, and so does one that adds "owner":null.
Json finding_schema() {
    Json properties = Json::object();
    properties["category"] = Json{
        {"type", "string"},
        {"enum", Json::array({"concept", "procedure", "command", "code", "uiText", "caveat", "decision", "requirement",
                              "blocker", "actionItem", "openQuestion"})},
    };
    properties["statement"] = string_property("The task-relevant substance of the finding.");
    // The format is requested in the description only; to the schema this is any string. A moment
    // 75 seconds in is "01:15", and a passage from there to 90 seconds is "01:15-01:30".
    properties["timestamp"] =
        string_property("Timestamp or narrow timestamp range, formatted as MM:SS or MM:SS-MM:SS.");
    properties["quote"] = nullable_string_property("Exact spoken words only when the wording materially matters.");
    properties["screenText"] = nullable_string_property(
        "Exact visible UI, code, command, slide, or diagram text only when materially relevant.");
    properties["owner"] =
        nullable_string_property("Meeting owner or responsible person only when explicitly visible or audible.");
    return Json{
        {"type", "object"},
        {"properties", std::move(properties)},
        {"required", Json::array({"category", "statement", "timestamp"})},
    };
}

} // namespace

GeminiInteractionInput GeminiInteractionInput::text_part(std::string text) {
    GeminiInteractionInput input;
    input.type = "text";
    input.text = std::move(text);
    return input;
}

// The bytes are encoded before returning, so the caller's buffer is not needed afterwards. The
// text is a third larger: a file of 19,922,943 bytes, the largest below kInlineVideoLimitBytes,
// becomes 26,563,924 characters.
GeminiInteractionInput GeminiInteractionInput::inline_video(std::span<const std::uint8_t> bytes, std::string mime_type) {
    GeminiInteractionInput input;
    input.type = "video";
    input.mime_type = std::move(mime_type);
    input.data = platform::encoding::base64_encode(bytes);
    input.resolution = std::string(kVideoResolution);
    return input;
}

// Refers to the video instead of carrying it, so "data" stays unset. Without a MIME type that key
// is left out too.
GeminiInteractionInput GeminiInteractionInput::video_uri(std::string uri, std::optional<std::string> mime_type) {
    GeminiInteractionInput input;
    input.type = "video";
    input.uri = std::move(uri);
    input.mime_type = std::move(mime_type);
    input.resolution = std::string(kVideoResolution);
    return input;
}

std::string to_json_text(const GeminiInteractionRequest& request) {
    WireJson out = WireJson::object();
    out["model"] = request.model;
    WireJson input = WireJson::array();
    for (const auto& part : request.input) input.push_back(to_wire(part));
    out["input"] = std::move(input);
    if (request.system_instruction) out["system_instruction"] = *request.system_instruction;
    if (request.generation_config) out["generation_config"] = to_wire(*request.generation_config);
    out["response_format"] = to_wire(request.response_format);
    // Tests whether the flag is set, not its value, so false is written as "store":false.
    if (request.store) out["store"] = *request.store;
    return dump_wire(out);
}

GeminiInteractionRequest build_video_extraction_interaction_request(std::string model,
                                                                    GeminiInteractionInput video_part,
                                                                    std::string_view prompt,
                                                                    std::string_view system_instruction,
                                                                    float temperature) {
    GeminiInteractionRequest request;
    request.model = std::move(model);
    // The order of these two calls is the order on the wire: the video first, then the prompt that
    // refers to it.
    request.input.push_back(std::move(video_part));
    request.input.push_back(GeminiInteractionInput::text_part(std::string(prompt)));
    request.system_instruction = std::string(system_instruction);
    request.generation_config =
        GeminiInteractionGenerationConfig{.temperature = temperature, .max_output_tokens = kExtractionMaxOutputTokens};
    // The schema is built for each request and held through a shared pointer to const, so copies
    // of the request share one schema that none of them can change through it.
    request.response_format = GeminiResponseFormat{
        .type = "text",
        .mime_type = "application/json",
        .schema = std::make_shared<const nlohmann::json>(video_extraction_schema()),
    };
    // Set explicitly, because an unset flag would drop the key and leave the choice to the
    // service.
    request.store = false;
    return request;
}

// All five properties are required, so a video without open points has to answer "gaps":[] and not
// omit it. The generic JSON object sorts its keys, so the properties are written as findings,
// gaps, intent, relevance, videoTitle whatever the order of assignment here; arrays such as
// "required" keep theirs.
nlohmann::json video_extraction_schema() {
    Json properties = Json::object();
    properties["videoTitle"] = string_property(
        "The exact video title if visible or inferable from the source; otherwise a short neutral title.");
    properties["intent"] = Json{{"type", "string"}, {"enum", Json::array({"tutorial", "meeting"})}};
    properties["relevance"] =
        string_property("One concise sentence explaining how the extracted findings serve the user's goal.");
    properties["findings"] = Json{{"type", "array"}, {"items", finding_schema()}};
    properties["gaps"] = Json{
        {"type", "array"},
        {"items", Json{{"type", "string"}}},
        {"description", "Only real uncertainty, missing visibility, inaudible speech, or unresolved questions from "
                        "the video."},
    };
    return Json{
        {"type", "object"},
        {"properties", std::move(properties)},
        {"required", Json::array({"videoTitle", "intent", "relevance", "findings", "gaps"})},
    };
}

Result<GeminiInteractionResponse> parse_interaction_response(std::string_view body) {
    return pj::read_text(body, read_interaction_response);
}

} // namespace tovalo::api_clients::gemini_client
