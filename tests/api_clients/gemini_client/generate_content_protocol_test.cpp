/*
 * Checks the text form of the Gemini protocol on its own, with no client and no server. Requests
 * go from small helpers or the video and audio builders through to_json_text and are compared as
 * whole strings, so key order and spelling count as much as the values. Replies go the other way:
 * literal JSON is parsed into structs, or refused with an exact message. The tests share no state
 * and can run in any order.
 */
#include "api_clients/gemini_client/generate_content_protocol.hpp"

#include "api_clients/gemini_client/audio_speech.hpp"
#include "api_clients/gemini_client/video.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace tovalo::api_clients::gemini_client {
namespace {

// The data is already Base64 and is written out unchanged. The metadata object is always set, so
// without `fps` it is written as an empty object and not left out.
GeminiPart inline_video_part(std::optional<std::uint32_t> fps) {
    GeminiPart part;
    part.inline_data = GeminiBlob{.mime_type = "video/mp4", .data = "AAEC"};
    part.video_metadata = GeminiVideoMetadata{.fps = fps};
    return part;
}

// The counterpart with a file reference: `file_data` is set and `inline_data` is not, and the
// unset one must not appear in the JSON.
GeminiPart uploaded_video_part() {
    GeminiPart part;
    part.file_data = GeminiFileData{.mime_type = "video/webm", .file_uri = "https://files.example/v1beta/files/abc"};
    part.video_metadata = GeminiVideoMetadata{};
    return part;
}

// Wraps the parts in one user turn. An empty list is allowed and is written as "parts":[].
GeminiGenerateContentRequest single_content(std::vector<GeminiPart> parts) {
    GeminiGenerateContentRequest request;
    request.contents.push_back(GeminiContent{.role = "user", .parts = std::move(parts)});
    return request;
}

// The expected texts mix key styles, such as "max_output_tokens" beside "responseModalities" and
// "mime_type" inside "inlineData". Changing one spelling to match its neighbours breaks the
// request.
TEST(GeminiGenerateContentRequest, IsWrittenInWireOrderWithMixedKeyCaseAndNoNulls) {
    // Four bytes show the padding: "abc" fills one Base64 group, "YWJj", and the left-over "d"
    // becomes "ZA==".
    const std::vector<std::uint8_t> audio = {'a', 'b', 'c', 'd'};
    GeminiGenerationConfig full;
    full.temperature = 0.3f;
    full.top_p = 0.95f;
    full.top_k = 40;
    full.max_output_tokens = 8192;
    full.candidate_count = 1;
    full.stop_sequences = std::vector<std::string>{"END"};
    // False is set here and has to be written. A writer that treated false like an unset value
    // would lose the member.
    full.thinking_config = GeminiThinkingConfig{.thinking_level = "low", .include_thoughts = false};
    full.response_modalities = std::vector<std::string>{"AUDIO"};
    full.speech_config = GeminiSpeechConfig{.voice_config = {.prebuilt_voice_config = {.voice_name = "Kore"}}};
    auto with_full_config = single_content({GeminiPart::from_text("Say hi")});
    with_full_config.generation_config = full;
    auto with_empty_config = single_content({GeminiPart::from_text("x")});
    // A config that is present but empty is written as {}, while the plain text request, which has
    // none, leaves the key out altogether.
    with_empty_config.generation_config = GeminiGenerationConfig{};

    // The instruction is pasted into the expected JSON without escaping, so the comparison holds
    // as long as it has no quotes, backslashes or line breaks.
    const std::string transcribe = std::string(kAudioTranscriptionInstruction);
    struct Case {
        const char* name;
        GeminiGenerateContentRequest request;
        std::string expected;
    };
    // The media part comes before the text, in the video and the audio builder alike. The video
    // builder adds a limit of 100000 output tokens and the audio builder adds none, so its config
    // can be empty. A system instruction of nullopt leaves the key out, whereas an empty string is
    // kept as a part with empty text.
    const Case cases[] = {
        {"text-only part", single_content({GeminiPart::from_text("hi")}),
         R"({"contents":[{"role":"user","parts":[{"text":"hi"}]}]})"},
        {"video builder, inline data, no system instruction",
         build_video_generation_request(inline_video_part(1), "Describe", std::nullopt, 0.2f),
         R"({"contents":[{"role":"user","parts":[{"inlineData":{"mime_type":"video/mp4","data":"AAEC"},)"
         R"("videoMetadata":{"fps":1}},{"text":"Describe"}]}],)"
         R"("generation_config":{"temperature":0.2,"max_output_tokens":100000}})"},
        {"video builder, uploaded file, metadata without fps, system instruction",
         build_video_generation_request(uploaded_video_part(), "Describe", "Be brief", 1.0f),
         R"({"contents":[{"role":"user","parts":[{"fileData":{"mime_type":"video/webm",)"
         R"("file_uri":"https://files.example/v1beta/files/abc"},"videoMetadata":{}},{"text":"Describe"}]}],)"
         R"("system_instruction":{"parts":[{"text":"Be brief"}]},)"
         R"("generation_config":{"temperature":1.0,"max_output_tokens":100000}})"},
        {"audio builder, empty system instruction, no temperature",
         build_audio_transcription_request(audio, "audio/wav", "", std::nullopt),
         R"({"contents":[{"role":"user","parts":[{"inlineData":{"mime_type":"audio/wav","data":"YWJjZA=="}},)"
         R"({"text":")" + transcribe + R"("}]}],"system_instruction":{"parts":[{"text":""}]},"generation_config":{}})"},
        {"audio builder with temperature",
         build_audio_transcription_request(audio, "audio/webm", "Use English", 0.7f),
         R"({"contents":[{"role":"user","parts":[{"inlineData":{"mime_type":"audio/webm","data":"YWJjZA=="}},)"
         R"({"text":")" + transcribe + R"("}]}],"system_instruction":{"parts":[{"text":"Use English"}]},)"
         R"("generation_config":{"temperature":0.7}})"},
        {"every generation setting", with_full_config,
         R"({"contents":[{"role":"user","parts":[{"text":"Say hi"}]}],"generation_config":{"temperature":0.3,)"
         R"("top_p":0.95,"top_k":40,"max_output_tokens":8192,"candidate_count":1,"stop_sequences":["END"],)"
         R"("thinking_config":{"thinkingLevel":"low","includeThoughts":false},"responseModalities":["AUDIO"],)"
         R"("speechConfig":{"voiceConfig":{"prebuiltVoiceConfig":{"voiceName":"Kore"}}}}})"},
        {"empty generation config", with_empty_config,
         R"({"contents":[{"role":"user","parts":[{"text":"x"}]}],"generation_config":{}})"},
    };
    for (const auto& c : cases) EXPECT_EQ(to_json_text(c.request), c.expected) << c.name;
}

// A float widened to double would print its rounding error, 0.2f as 0.20000000298 and so on. The
// writer must give the shortest decimal that reads back as the same float. Whole numbers keep
// their ".0".
TEST(GeminiGenerateContentRequest, FloatsGoOutAsTheirShortestDecimal) {
    const std::pair<float, std::string_view> cases[] = {
        {0.2f, "0.2"}, {0.1f, "0.1"}, {0.95f, "0.95"}, {1.5f, "1.5"}, {2.0f, "2.0"}, {0.0f, "0.0"}, {1e-5f, "1e-05"},
    };
    for (const auto& [value, text] : cases) {
        auto request = single_content({});
        // Creates the config in place and sets one member, so the temperature is the only thing
        // that varies between the texts.
        request.generation_config.emplace().temperature = value;
        // In the format string a doubled brace stands for one brace of the JSON, and the single {}
        // takes the number.
        EXPECT_EQ(to_json_text(request),
                  fmt::format(R"({{"contents":[{{"role":"user","parts":[]}}],"generation_config":{{"temperature":{}}}}})",
                              text));
    }
}

TEST(GeminiGenerateContentResponse, ReadsRepliesLeniently) {
    // Unknown members anywhere, null optionals, "inline_data", a negative count.
    auto full = parse_generate_content_response(R"({
        "candidates": [{
            "content": {"role": "model", "parts": [
                {"text": "a"},
                {"inline_data": {"mimeType": "audio/L16;rate=24000", "data": "AAA="}},
                {"thought": true, "text": null}
            ]},
            "finishReason": "STOP", "finishMessage": null, "index": 0, "safetyRatings": []
        }, {"content": {}}],
        "usageMetadata": {"promptTokenCount": -5, "totalTokenCount": 12, "candidatesTokenCount": null,
                          "thoughtsTokenCount": 3},
        "modelVersion": "gemini-x"
    }
    )");
    ASSERT_TRUE(full) << full.error().detail();
    GeminiGenerateContentResponse expected;
    // Three parts give three entries. The one with a null text and an unknown member stays as an
    // empty part and is not dropped, so positions match the reply. Of the inline data just `data`
    // is kept.
    expected.candidates.push_back(GeminiCandidate{
        .content = {.parts = std::vector<GeminiResponsePart>{
                        {.text = "a", .inline_data = std::nullopt},
                        {.text = std::nullopt, .inline_data = GeminiResponseInlineData{.data = "AAA="}},
                        {},
                    }},
        .finish_reason = "STOP",
        .finish_message = std::nullopt,
    });
    // The second candidate has an empty content and nothing else, which equals a default
    // candidate.
    expected.candidates.emplace_back();
    expected.usage_metadata.emplace();
    // A negative count is taken as it is. The null candidate count reads like an absent one, so
    // just the prompt and total counts are set.
    expected.usage_metadata->prompt_token_count = -5;
    expected.usage_metadata->total_token_count = 12;
    EXPECT_EQ(*full, expected);

    auto none = parse_generate_content_response(R"({"candidates": []})");
    ASSERT_TRUE(none);
    // An empty list is a valid reply at this level, while an absent or null "candidates" is
    // refused.
    EXPECT_TRUE(none->candidates.empty());
    EXPECT_FALSE(none->usage_metadata);

    // Missing and empty "parts" stay apart.
    auto parts = parse_generate_content_response(
        R"({"candidates":[{"content":{}},{"content":{"parts":[]}}],)"
        R"("usageMetadata":{"promptTokenCount":1,"totalTokenCount":2,"cachedContentTokenCount":2147483647}})");
    ASSERT_TRUE(parts);
    // `parts` is optional, so a reader has to check that it is set before going through it. An
    // empty array gives a set but empty vector.
    EXPECT_FALSE(parts->candidates[0].content.parts);
    EXPECT_EQ(parts->candidates[1].content.parts, std::vector<GeminiResponsePart>{});
    // This is the largest value of a signed 32-bit integer; 2147483648 is refused in the next
    // test.
    EXPECT_EQ(parts->usage_metadata->cached_content_token_count, 2147483647);
    EXPECT_FALSE(parts->usage_metadata->candidates_token_count);
}

// Unknown members and null optionals are forgiven, but a required field that is absent, a wrong
// type, a repeated field or a number out of range is an error.
TEST(GeminiGenerateContentResponse, RefusesRepliesThatDoNotFit) {
    // Some rows need a closer look. "inlineData" and "inline_data" fill the same field, so having
    // both counts as a duplicate. The number 1.0 is refused although it is whole, because it is
    // written as a floating point number. Columns count from 1: in {"candidates": []} x the
    // closing brace is at 18, the space at 19 and the x at 20.
    const std::pair<const char*, const char*> cases[] = {
        {R"({})", "missing field `candidates`"},
        {R"({"candidates": null})", "invalid type: null, expected a sequence"},
        {R"([])", "invalid type: sequence, expected struct GeminiGenerateContentResponse"},
        {R"({"candidates": ["x"]})", "invalid type: string \"x\", expected struct GeminiCandidate"},
        {R"({"candidates": [{"finishReason": "STOP"}]})", "missing field `content`"},
        {R"({"candidates": [{"content": null}]})", "invalid type: null, expected struct GeminiResponseContent"},
        {R"({"candidates": [{"content": {"parts": {}}}]})", "invalid type: map, expected a sequence"},
        {R"({"candidates": [{"content": {"parts": [7]}}]})", "invalid type: integer `7`, expected struct GeminiResponsePart"},
        {R"({"candidates": [{"content": {"parts": [{"inlineData": {"mimeType": "audio/pcm"}}]}}]})",
         "missing field `data`"},
        {R"({"candidates": [{"content": {"parts": [{"inlineData": 1}]}}]})",
         "invalid type: integer `1`, expected struct GeminiResponseInlineData"},
        {R"({"candidates": [{"content": {"parts": [{"inlineData": {"data": "QQ=="}, "inline_data": {"data": "QQ=="}}]}}]})",
         "duplicate field `inlineData`"},
        {R"({"candidates": [{"content": {"parts": [{"text": "a", "text": "b"}]}}]})", "duplicate field `text`"},
        {R"({"candidates": [], "candidates": []})", "duplicate field `candidates`"},
        {R"({"candidates": [], "usageMetadata": {"promptTokenCount": 1}})", "missing field `totalTokenCount`"},
        {R"({"candidates": [], "usageMetadata": {"totalTokenCount": 1}})", "missing field `promptTokenCount`"},
        {R"({"candidates": [], "usageMetadata": "x"})", "invalid type: string \"x\", expected struct GeminiUsageMetadata"},
        {R"({"candidates": [], "usageMetadata": {"promptTokenCount": 2147483648, "totalTokenCount": 1}})",
         "invalid value: integer `2147483648`, expected i32"},
        {R"({"candidates": [], "usageMetadata": {"promptTokenCount": 1, "totalTokenCount": -2147483649}})",
         "invalid value: integer `-2147483649`, expected i32"},
        {R"({"candidates": [], "usageMetadata": {"promptTokenCount": 1.0, "totalTokenCount": 1}})",
         "invalid type: floating point `1.0`, expected i32"},
        {R"({"candidates": [{"content": {}, "finishReason": 3}]})", "invalid type: integer `3`, expected a string"},
        {R"({"candidates": []} x)", "trailing characters at line 1 column 20"},
        {R"({"candidates": [)", "EOF while parsing a value at line 1 column 16"},
    };
    for (const auto& [body, reason] : cases) {
        auto reply = parse_generate_content_response(body);
        ASSERT_FALSE(reply) << body;
        // The parser reports a JSON error. The client is the one that turns it into
        // INVALID_RESPONSE_ERROR and puts its own prefix in front of the detail.
        EXPECT_EQ(reply.error().kind(), ErrorKind::JsonError) << body;
        EXPECT_EQ(reply.error().detail(), reason) << body;
    }
}

// The file record comes in two shapes: inside a "file" member in the upload reply, and at the top
// level in the answer to a poll.
TEST(GeminiUploadAnswers, ReadTheFileResource) {
    auto upload = parse_upload_response(
        R"({"file": {"name": "files/abc", "mimeType": "video/mp4", "uri": "https://files.example/abc",)"
        R"( "state": "PROCESSING", "sizeBytes": "12"}})");
    ASSERT_TRUE(upload) << upload.error().detail();
    // The MIME type stays unset because the reply spells it "mimeType", and this record reads
    // "mime_type". Unlike the inline data of a reply, it has no second spelling.
    EXPECT_EQ(upload->file, (GeminiUploadedFile{.uri = "https://files.example/abc",
                                                .name = "files/abc",
                                                .mime_type = std::nullopt,
                                                .state = "PROCESSING"}));

    // A null file is not a parse error. The result has no file, and the caller must check for that
    // before using it.
    auto without_file = parse_upload_response(R"({"file": null})");
    ASSERT_TRUE(without_file);
    EXPECT_FALSE(without_file->file);

    auto poll = parse_uploaded_file(R"({"uri": "u", "mime_type": "video/mp4", "state": "ACTIVE"})");
    ASSERT_TRUE(poll);
    // The name was absent from this reply and stays unset; of the record's members just `uri` is
    // required.
    EXPECT_EQ(*poll, (GeminiUploadedFile{.uri = "u", .name = std::nullopt, .mime_type = "video/mp4", .state = "ACTIVE"}));

    // The parse calls run while the array is built, so the loop just compares finished results.
    // The message names the struct that was expected at the point where the input stopped fitting.
    const std::pair<Result<GeminiUploadResponse>, const char*> failures[] = {
        {parse_upload_response(R"({"file": {"name": "files/abc"}})"), "missing field `uri`"},
        {parse_upload_response(R"({"file": "files/abc"})"),
         "invalid type: string \"files/abc\", expected struct GeminiUploadedFile"},
        {parse_upload_response(R"("x")"), "invalid type: string \"x\", expected struct GeminiUploadResponse"},
    };
    for (const auto& [answer, reason] : failures) {
        ASSERT_FALSE(answer) << reason;
        EXPECT_EQ(answer.error().detail(), reason);
    }
    // A null URI is reported as a wrong type and an absent one as a missing field, so the two stay
    // distinguishable.
    EXPECT_EQ(parse_uploaded_file(R"({"uri": null})").error().detail(), "invalid type: null, expected a string");
}

} // namespace
} // namespace tovalo::api_clients::gemini_client
