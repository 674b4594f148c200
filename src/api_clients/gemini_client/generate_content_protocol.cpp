/*
 * Converts between the generateContent and upload records and their JSON text. On the way out,
 * small writers build one value from the inside outwards and dump_wire turns it into the body. On
 * the way in, each reader opens one object and passes nested values to the next reader, while TRY
 * hands the first error straight up, so a caller gets either a complete record or an error. The
 * parse functions at the end differ only in the reader they start from.
 */
#include "api_clients/gemini_client/generate_content_protocol.hpp"

#include "api_clients/gemini_client/wire_json.hpp"
#include "platform/json/json.hpp"

#include <utility>

namespace tovalo::api_clients::gemini_client {

namespace pj = platform::json;

namespace {

// ---- Writers, members in wire order ----

WireJson to_wire(const GeminiPart& part) {
    // The members are tested independently, so a video part can carry its data and its
    // "videoMetadata" side by side. A part with nothing set becomes {}.
    WireJson out = WireJson::object();
    if (part.text) out["text"] = *part.text;
    if (part.inline_data) {
        WireJson blob = WireJson::object();
        blob["mime_type"] = part.inline_data->mime_type;
        blob["data"] = part.inline_data->data;
        out["inlineData"] = std::move(blob);
    }
    if (part.file_data) {
        WireJson file = WireJson::object();
        file["mime_type"] = part.file_data->mime_type;
        file["file_uri"] = part.file_data->file_uri;
        out["fileData"] = std::move(file);
    }
    if (part.video_metadata) {
        WireJson metadata = WireJson::object();
        // The outer key depends on the record being set, not on its content: metadata without a
        // frame rate is still written, as "videoMetadata":{}.
        if (part.video_metadata->fps) metadata["fps"] = *part.video_metadata->fps;
        out["videoMetadata"] = std::move(metadata);
    }
    return out;
}

// Keeps the order of the parts, which is how the audio stays ahead of its instruction in a
// transcription request. An empty list gives [].
WireJson to_wire(const std::vector<GeminiPart>& parts) {
    WireJson out = WireJson::array();
    for (const auto& part : parts) out.push_back(to_wire(part));
    return out;
}

WireJson to_wire(const GeminiGenerationConfig& config) {
    WireJson out = WireJson::object();
    if (config.temperature) out["temperature"] = *config.temperature;
    if (config.top_p) out["top_p"] = *config.top_p;
    if (config.top_k) out["top_k"] = *config.top_k;
    if (config.max_output_tokens) out["max_output_tokens"] = *config.max_output_tokens;
    if (config.candidate_count) out["candidate_count"] = *config.candidate_count;
    // Presence decides, not content: a list that is set but empty is written as [], while an unset
    // one leaves the key out.
    if (config.stop_sequences) out["stop_sequences"] = *config.stop_sequences;
    if (config.thinking_config) {
        WireJson thinking = WireJson::object();
        thinking["thinkingLevel"] = config.thinking_config->thinking_level;
        thinking["includeThoughts"] = config.thinking_config->include_thoughts;
        out["thinking_config"] = std::move(thinking);
    }
    if (config.response_modalities) out["responseModalities"] = *config.response_modalities;
    if (config.speech_config) {
        // Built from the innermost object outwards, since each level is moved into the next. The
        // result nests as
        // "speechConfig":{"voiceConfig":{"prebuiltVoiceConfig":{"voiceName":...}}}.
        WireJson prebuilt = WireJson::object();
        prebuilt["voiceName"] = config.speech_config->voice_config.prebuilt_voice_config.voice_name;
        WireJson voice = WireJson::object();
        voice["prebuiltVoiceConfig"] = std::move(prebuilt);
        WireJson speech = WireJson::object();
        speech["voiceConfig"] = std::move(voice);
        out["speechConfig"] = std::move(speech);
    }
    return out;
}

// ---- Readers ----

Result<GeminiResponseInlineData> read_inline_data(const pj::Json& value) {
    // The name given to open() shows up in type errors, as in "expected struct ...", so changing
    // it in any reader changes the error text.
    const auto r = TRY(pj::ObjectReader::open(value, "struct GeminiResponseInlineData"));
    return GeminiResponseInlineData{.data = TRY(r.string("data"))};
}

Result<GeminiResponsePart> read_response_part(const pj::Json& value) {
    const auto r = TRY(pj::ObjectReader::open(value, "struct GeminiResponsePart"));
    GeminiResponsePart part;
    part.text = TRY(r.optional_string("text"));
    // "inline_data" is another name of the same member, so giving both repeats it.
    const bool camel = r.has("inlineData");
    const bool snake = r.has("inline_data");
    if (camel && snake) return Err(AppError::json_error("duplicate field `inlineData`"));
    // With neither spelling present the lookup uses "inlineData", finds nothing and leaves the
    // member empty.
    part.inline_data = TRY(r.optional_field(snake ? "inline_data" : "inlineData", read_inline_data));
    return part;
}

Result<GeminiResponseContent> read_response_content(const pj::Json& value) {
    const auto r = TRY(pj::ObjectReader::open(value, "struct GeminiResponseContent"));
    GeminiResponseContent content;
    // A missing list stays unset and [] becomes an empty vector. extract_speech_response depends
    // on this: the first is reported as an empty synthesis response, the second as omitted audio
    // data. One unreadable part fails the whole reply.
    content.parts = TRY(r.optional_field("parts", [](const pj::Json& v) { return pj::read_array(v, read_response_part); }));
    return content;
}

Result<GeminiCandidate> read_candidate(const pj::Json& value) {
    const auto r = TRY(pj::ObjectReader::open(value, "struct GeminiCandidate"));
    GeminiCandidate candidate;
    // Required, so a candidate without "content" makes the reply unreadable before its finish
    // reason is considered.
    candidate.content = TRY(r.field("content", read_response_content));
    candidate.finish_reason = TRY(r.optional_string("finishReason"));
    candidate.finish_message = TRY(r.optional_string("finishMessage"));
    return candidate;
}

Result<GeminiUsageMetadata> read_usage_metadata(const pj::Json& value) {
    const auto r = TRY(pj::ObjectReader::open(value, "struct GeminiUsageMetadata"));
    GeminiUsageMetadata usage;
    // Once "usageMetadata" is present, the prompt and total counts must be there too. The other
    // two stay optional, so a missing count can still be told from a reported 0.
    usage.prompt_token_count = TRY(r.field("promptTokenCount", pj::read_i32));
    usage.candidates_token_count = TRY(r.optional_field("candidatesTokenCount", pj::read_i32));
    usage.total_token_count = TRY(r.field("totalTokenCount", pj::read_i32));
    usage.cached_content_token_count = TRY(r.optional_field("cachedContentTokenCount", pj::read_i32));
    return usage;
}

Result<GeminiGenerateContentResponse> read_generate_content_response(const pj::Json& value) {
    const auto r = TRY(pj::ObjectReader::open(value, "struct GeminiGenerateContentResponse"));
    GeminiGenerateContentResponse response;
    response.candidates = TRY(r.field("candidates", [](const pj::Json& v) { return pj::read_array(v, read_candidate); }));
    response.usage_metadata = TRY(r.optional_field("usageMetadata", read_usage_metadata));
    return response;
}

// Serves both the resource nested under "file" in an upload answer and the bare resource of a
// status answer. Only "uri" is required.
Result<GeminiUploadedFile> read_uploaded_file(const pj::Json& value) {
    const auto r = TRY(pj::ObjectReader::open(value, "struct GeminiUploadedFile"));
    GeminiUploadedFile file;
    file.uri = TRY(r.string("uri"));
    file.name = TRY(r.optional_string("name"));
    file.mime_type = TRY(r.optional_string("mime_type"));
    file.state = TRY(r.optional_string("state"));
    return file;
}

Result<GeminiUploadResponse> read_upload_response(const pj::Json& value) {
    const auto r = TRY(pj::ObjectReader::open(value, "struct GeminiUploadResponse"));
    // An answer without "file" parses successfully, so callers have to test the member before
    // using it.
    return GeminiUploadResponse{.file = TRY(r.optional_field("file", read_uploaded_file))};
}

} // namespace

std::string to_json_text(const GeminiGenerateContentRequest& request) {
    WireJson out = WireJson::object();
    WireJson contents = WireJson::array();
    for (const auto& content : request.contents) {
        WireJson item = WireJson::object();
        item["role"] = content.role;
        item["parts"] = to_wire(content.parts);
        contents.push_back(std::move(item));
    }
    out["contents"] = std::move(contents);
    // An instruction whose only part is an empty text is still written, as
    // {"parts":[{"text":""}]}; only an unset one leaves the key out.
    if (request.system_instruction) {
        WireJson instruction = WireJson::object();
        instruction["parts"] = to_wire(request.system_instruction->parts);
        out["system_instruction"] = std::move(instruction);
    }
    if (request.generation_config) out["generation_config"] = to_wire(*request.generation_config);
    return dump_wire(out);
}

Result<GeminiGenerateContentResponse> parse_generate_content_response(std::string_view body) {
    return pj::read_text(body, read_generate_content_response);
}

// Expects the wrapped form {"file":{"uri":"u"}}. Given the bare {"uri":"u"} it would succeed with
// no file, because unknown members are skipped.
Result<GeminiUploadResponse> parse_upload_response(std::string_view body) {
    return pj::read_text(body, read_upload_response);
}

// Expects the bare form {"uri":"u"}. The wrapped form fails here, since "uri" is missing at the
// top level.
Result<GeminiUploadedFile> parse_uploaded_file(std::string_view body) {
    return pj::read_text(body, read_uploaded_file);
}

} // namespace tovalo::api_clients::gemini_client
