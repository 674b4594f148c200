// The JSON records of the Gemini generateContent method and of the File API's
// upload answers: the request Tovalo sends, the reply it reads, and the
// uploaded-file resource.
//
// Key case on the wire is mixed and part of the format: the request's top-level
// keys, the generation settings (but "responseModalities" and "speechConfig")
// and the blob and file keys are snake_case; part keys, "responseModalities",
// "speechConfig" and everything inside the thinking and speech records are
// camelCase. Requests leave an absent optional member out (never null). Replies
// are read strictly: unknown members are skipped, a repeated member, a missing
// required member, a wrong type or a count outside its range makes the whole
// reply unreadable, and an optional member given as null counts as absent.
#pragma once

#include "error/app_error.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tovalo::api_clients::gemini_client {

// ---- Request (written) ----

struct GeminiBlob {
    std::string mime_type;
    std::string data;  // standard base64 with padding

    bool operator==(const GeminiBlob&) const = default;
};

struct GeminiFileData {
    std::string mime_type;
    std::string file_uri;  // the uri the File API returned for the upload

    bool operator==(const GeminiFileData&) const = default;
};

struct GeminiVideoMetadata {
    std::optional<std::uint32_t> fps;

    bool operator==(const GeminiVideoMetadata&) const = default;
};

// Keys "text", "inlineData", "fileData", "videoMetadata", each only when set.
struct GeminiPart {
    std::optional<std::string> text;
    std::optional<GeminiBlob> inline_data;
    std::optional<GeminiFileData> file_data;
    std::optional<GeminiVideoMetadata> video_metadata;

    static GeminiPart from_text(std::string text) {
        GeminiPart part;
        part.text = std::move(text);
        return part;
    }

    bool operator==(const GeminiPart&) const = default;
};

struct GeminiContent {
    std::string role;
    std::vector<GeminiPart> parts;

    bool operator==(const GeminiContent&) const = default;
};

struct GeminiSystemInstruction {
    std::vector<GeminiPart> parts;

    bool operator==(const GeminiSystemInstruction&) const = default;
};

struct GeminiThinkingConfig {
    std::string thinking_level;  // "thinkingLevel"
    bool include_thoughts = false;  // "includeThoughts"

    bool operator==(const GeminiThinkingConfig&) const = default;
};

struct GeminiPrebuiltVoiceConfig {
    std::string voice_name;  // "voiceName"

    bool operator==(const GeminiPrebuiltVoiceConfig&) const = default;
};

struct GeminiVoiceConfig {
    GeminiPrebuiltVoiceConfig prebuilt_voice_config;  // "prebuiltVoiceConfig"

    bool operator==(const GeminiVoiceConfig&) const = default;
};

struct GeminiSpeechConfig {
    GeminiVoiceConfig voice_config;  // "voiceConfig"

    bool operator==(const GeminiSpeechConfig&) const = default;
};

// Members in wire order, each only when set; with none set it is written as {}.
struct GeminiGenerationConfig {
    std::optional<float> temperature;
    std::optional<float> top_p;
    std::optional<std::int32_t> top_k;
    std::optional<std::int32_t> max_output_tokens;
    std::optional<std::int32_t> candidate_count;
    std::optional<std::vector<std::string>> stop_sequences;
    std::optional<GeminiThinkingConfig> thinking_config;
    std::optional<std::vector<std::string>> response_modalities;  // "responseModalities"
    std::optional<GeminiSpeechConfig> speech_config;              // "speechConfig"

    bool operator==(const GeminiGenerationConfig&) const = default;
};

struct GeminiGenerateContentRequest {
    std::vector<GeminiContent> contents;
    std::optional<GeminiSystemInstruction> system_instruction;
    std::optional<GeminiGenerationConfig> generation_config;

    bool operator==(const GeminiGenerateContentRequest&) const = default;
};

// The compact JSON body (no spaces or line breaks).
std::string to_json_text(const GeminiGenerateContentRequest& request);

// ---- Reply (read) ----

struct GeminiResponseInlineData {
    std::string data;  // base64 of the produced bytes; "mimeType" is not read

    bool operator==(const GeminiResponseInlineData&) const = default;
};

// "inline_data" is read as "inlineData"; both in one part is a repeated member.
struct GeminiResponsePart {
    std::optional<std::string> text;
    std::optional<GeminiResponseInlineData> inline_data;

    bool operator==(const GeminiResponsePart&) const = default;
};

struct GeminiResponseContent {
    // Missing and empty differ: speech reading reports them apart.
    std::optional<std::vector<GeminiResponsePart>> parts;

    bool operator==(const GeminiResponseContent&) const = default;
};

struct GeminiCandidate {
    GeminiResponseContent content;
    std::optional<std::string> finish_reason;   // "finishReason"
    std::optional<std::string> finish_message;  // "finishMessage"

    bool operator==(const GeminiCandidate&) const = default;
};

struct GeminiUsageMetadata {
    std::int32_t prompt_token_count = 0;
    std::optional<std::int32_t> candidates_token_count;
    std::int32_t total_token_count = 0;
    std::optional<std::int32_t> cached_content_token_count;

    bool operator==(const GeminiUsageMetadata&) const = default;
};

struct GeminiGenerateContentResponse {
    std::vector<GeminiCandidate> candidates;  // required; [] is zero candidates
    std::optional<GeminiUsageMetadata> usage_metadata;

    bool operator==(const GeminiGenerateContentResponse&) const = default;
};

// A whole reply body; only white space may follow the JSON value. Errors are
// the reader's JSON_ERROR naming the first problem, e.g. "invalid type: null,
// expected struct GeminiResponseContent" or "missing field `totalTokenCount`".
Result<GeminiGenerateContentResponse> parse_generate_content_response(std::string_view body);

// ---- File API answers (read) ----

struct GeminiUploadedFile {
    std::string uri;
    std::optional<std::string> name;
    std::optional<std::string> mime_type;  // only "mime_type"; a camelCase "mimeType" is ignored
    std::optional<std::string> state;      // processing state, e.g. "ACTIVE", "FAILED"

    bool operator==(const GeminiUploadedFile&) const = default;
};

struct GeminiUploadResponse {
    std::optional<GeminiUploadedFile> file;

    bool operator==(const GeminiUploadResponse&) const = default;
};

// The final upload chunk's answer and a status poll's answer.
Result<GeminiUploadResponse> parse_upload_response(std::string_view body);
Result<GeminiUploadedFile> parse_uploaded_file(std::string_view body);

} // namespace tovalo::api_clients::gemini_client
