/*
 * Pins the JSON that goes out to the Gemini interactions endpoint and the way its replies are read
 * back. Requests are built as structs, turned into text by to_json_text and compared character by
 * character, so member order and omitted members count as much as values. Replies take the
 * opposite path: parse_interaction_response either yields a struct or an error whose wording is
 * compared, and extract_interaction_text_response and interaction_usage then read that struct. The
 * tests share no state; they have in common the schema text and a helper that builds a small
 * request.
 */
#include "api_clients/gemini_client/interaction_protocol.hpp"

#include "api_clients/gemini_client/response_parsing.hpp"
#include "platform/json/json.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace tovalo::api_clients::gemini_client {
namespace {

// The extraction schema, byte for byte.
constexpr std::string_view kSchemaText =
    R"({"properties":{"findings":{"items":{"properties":{"category":{"enum":["concept","procedure","command",)"
    R"("code","uiText","caveat","decision","requirement","blocker","actionItem","openQuestion"],"type":"string"},)"
    R"("owner":{"description":"Meeting owner or responsible person only when explicitly visible or audible.",)"
    R"("type":["string","null"]},)"
    R"("quote":{"description":"Exact spoken words only when the wording materially matters.",)"
    R"("type":["string","null"]},)"
    R"("screenText":{"description":"Exact visible UI, code, command, slide, or diagram text only when materially )"
    R"(relevant.","type":["string","null"]},)"
    R"("statement":{"description":"The task-relevant substance of the finding.","type":"string"},)"
    R"("timestamp":{"description":"Timestamp or narrow timestamp range, formatted as MM:SS or MM:SS-MM:SS.",)"
    R"("type":"string"}},"required":["category","statement","timestamp"],"type":"object"},"type":"array"},)"
    R"("gaps":{"description":"Only real uncertainty, missing visibility, inaudible speech, or unresolved questions )"
    R"(from the video.","items":{"type":"string"},"type":"array"},)"
    R"("intent":{"enum":["tutorial","meeting"],"type":"string"},)"
    R"("relevance":{"description":"One concise sentence explaining how the extracted findings serve the user's )"
    R"(goal.","type":"string"},)"
    R"("videoTitle":{"description":"The exact video title if visible or inferable from the source; otherwise a )"
    R"(short neutral title.","type":"string"}},)"
    R"("required":["videoTitle","intent","relevance","findings","gaps"],"type":"object"})";

// The comparison is on text, so the expected document has no spaces between tokens and its object
// keys are in alphabetical order. Arrays keep their own order instead: "required" starts with
// videoTitle although "properties" starts with findings. Rewording a description or reordering an
// enum in the builder therefore needs the same edit in kSchemaText.
TEST(VideoExtractionSchema, IsTheFixedDocument) {
    EXPECT_EQ(platform::json::dump(video_extraction_schema()), kSchemaText);
}

// Sets just the model, the input and the response format. The system instruction, generation
// config and store flag stay unset, so a test that wants one in the output has to assign it. The
// schema is an empty object to keep the expected text short.
GeminiInteractionRequest request_with(std::vector<GeminiInteractionInput> input) {
    GeminiInteractionRequest request;
    request.model = "m";
    request.input = std::move(input);
    request.response_format = GeminiResponseFormat{
        .type = "text", .mime_type = "application/json", .schema = std::make_shared<const nlohmann::json>(
                                                                      nlohmann::json::object())};
    return request;
}

TEST(GeminiInteractionRequest, InputPartsAndOptionalMembersAreWrittenInWireOrder) {
    // Four bytes are one full base64 group of three plus one left over: 1, 2, 3 become AQID, and 4
    // becomes BA followed by two padding signs.
    const std::vector<std::uint8_t> four_bytes = {1, 2, 3, 4};
    auto with_config = request_with({GeminiInteractionInput::text_part("hi")});
    // A config that is present but has no values must still be written, as {}, which differs from
    // an unset config that leaves the member out.
    with_config.generation_config = GeminiInteractionGenerationConfig{};
    with_config.store = true;
    auto with_instruction = request_with({});
    with_instruction.system_instruction = "Be exact";
    // emplace creates the config and returns a reference to it, so only the output limit is set;
    // the temperature stays unset and must not show up as null.
    with_instruction.generation_config.emplace().max_output_tokens = 5;

    // The response format ends each expected text below, except that "store" follows it when set.
    constexpr std::string_view kFormat = R"("response_format":{"type":"text","mime_type":"application/json","schema":{}})";
    struct Case {
        const char* name;
        GeminiInteractionRequest request;
        std::string expected;
    };
    // Together the cases fix the order model, input, system_instruction, generation_config,
    // response_format, store. Inside a video part the source comes with its MIME type, uri before
    // mime_type but mime_type before data, and resolution closes the part. Unset members are left
    // out, not written as null: the first case has no mime_type at all.
    const Case cases[] = {
        {"video by reference without MIME type",
         request_with({GeminiInteractionInput::video_uri("https://www.youtube.com/watch?v=abc", std::nullopt)}),
         R"({"model":"m","input":[{"type":"video","uri":"https://www.youtube.com/watch?v=abc","resolution":"high"}],)" +
             std::string(kFormat) + "}"},
        {"video by reference with MIME type",
         request_with({GeminiInteractionInput::video_uri("https://files.example/abc", "video/mp4")}),
         R"({"model":"m","input":[{"type":"video","uri":"https://files.example/abc","mime_type":"video/mp4",)"
         R"("resolution":"high"}],)" + std::string(kFormat) + "}"},
        {"inline video with padded base64", request_with({GeminiInteractionInput::inline_video(four_bytes, "video/mp4")}),
         R"({"model":"m","input":[{"type":"video","mime_type":"video/mp4","data":"AQIDBA==","resolution":"high"}],)" +
             std::string(kFormat) + "}"},
        {"text part and empty generation config", with_config,
         R"({"model":"m","input":[{"type":"text","text":"hi"}],"generation_config":{},)" + std::string(kFormat) +
             R"(,"store":true})"},
        {"system instruction and output limit alone", with_instruction,
         R"({"model":"m","input":[],"system_instruction":"Be exact","generation_config":{"max_output_tokens":5},)" +
             std::string(kFormat) + "}"},
    };
    for (const auto& c : cases) EXPECT_EQ(to_json_text(c.request), c.expected) << c.name;
}

TEST(GeminiInteractionRequest, VideoExtractionRequestIsComplete) {
    // The output limit of 100000, the false store flag and the schema are not passed in, so the
    // builder has to supply them. The video part goes ahead of the text part. The temperature must
    // come out as 0.2: widening the float 0.2f to double and printing that in full would give
    // 0.20000000298023224.
    const auto request = build_video_extraction_interaction_request(
        "gemini-3.1-pro-preview", GeminiInteractionInput::video_uri("https://www.youtube.com/watch?v=abc", std::nullopt),
        "Extract the steps", "", 0.2f);
    EXPECT_EQ(to_json_text(request),
              R"({"model":"gemini-3.1-pro-preview","input":[{"type":"video",)"
              R"("uri":"https://www.youtube.com/watch?v=abc","resolution":"high"},)"
              R"({"type":"text","text":"Extract the steps"}],"system_instruction":"",)"
              R"("generation_config":{"temperature":0.2,"max_output_tokens":100000},)"
              R"("response_format":{"type":"text","mime_type":"application/json","schema":)" +
                  std::string(kSchemaText) + R"(},"store":false})");
}

TEST(GeminiInteractionResponse, TextComesFromOutputTextOrTheSteps) {
    // A non-null output_text wins over the steps and is returned untrimmed, as "  x \n" shows;
    // null counts as absent and falls through to the steps. Step texts are joined with a newline
    // across parts and steps alike, and parts with a null or absent text are skipped without
    // leaving a line: "a", null, an image and "b" give "a\nb".
    const std::pair<const char*, std::string> cases[] = {
        {R"({"output_text": "", "steps": [{"content": [{"text": "a"}]}]})", ""},
        {R"({"output_text": "  x \n", "steps": [{"content": [{"text": "a"}]}]})", "  x \n"},
        {R"({"output_text": null, "steps": [{"content": [{"text": "a"}]}]})", "a"},
        {R"({})", ""},
        {R"({"steps": null})", ""},
        {R"({"steps": [{"content": [{"text": "a"}]}, {"content": [{"text": null}, {"type": "image"}]},)"
         R"( {"content": [{"text": "b"}]}]})",
         "a\nb"},
        {R"({"steps": [{"content": [{"text": " a", "type": "text"}, {"text": ""}, {"text": "b "}]}]})", " a\n\nb "},
        {R"({"steps": [{}, {"type": "thought", "content": []}, {"content": [{"text": "only"}]}]})", "only"},
    };
    for (const auto& [body, text] : cases) {
        auto reply = parse_interaction_response(body);
        // The streamed message is evaluated only when the assertion fails, so error() is not
        // called on a successful reply.
        ASSERT_TRUE(reply) << body << ": " << reply.error().detail();
        EXPECT_EQ(extract_interaction_text_response(*reply), text) << body;
    }
}

TEST(GeminiInteractionResponse, RefusesRepliesThatDoNotFit) {
    // Null is accepted for some members but not for others: "steps" may be null, while "content"
    // inside a step and a single token count may not. 2147483648 is one more than a signed 32-bit
    // integer can hold. The object in the last case ends at column 20, so the extra brace is
    // reported at column 21. A repeated member is an error and does not overwrite the earlier one.
    const std::pair<const char*, const char*> cases[] = {
        {R"({"steps": [{"content": null}]})", "invalid type: null, expected a sequence"},
        {R"({"steps": [{"content": [{"text": 1}]}]})", "invalid type: integer `1`, expected a string"},
        {R"({"steps": [{"content": ["a"]}]})", "invalid type: string \"a\", expected struct GeminiInteractionContentPart"},
        {R"({"steps": ["a"]})", "invalid type: string \"a\", expected struct GeminiInteractionStep"},
        {R"({"steps": {}})", "invalid type: map, expected a sequence"},
        {R"({"output_text": 5})", "invalid type: integer `5`, expected a string"},
        {R"({"usage": {"prompt_token_count": null}})", "invalid type: null, expected i32"},
        {R"({"usage_metadata": {"total_token_count": null}})", "invalid type: null, expected i32"},
        {R"({"usage": {"total_tokens": 2147483648}})", "invalid value: integer `2147483648`, expected i32"},
        {R"({"usage": []})", "invalid type: sequence, expected struct GeminiInteractionUsageMetadata"},
        {R"(null)", "invalid type: null, expected struct GeminiInteractionResponse"},
        {R"({"output_text": "a", "output_text": "b"})", "duplicate field `output_text`"},
        {R"({"output_text": "a"}})", "trailing characters at line 1 column 21"},
    };
    for (const auto& [body, reason] : cases) {
        auto reply = parse_interaction_response(body);
        ASSERT_FALSE(reply) << body;
        EXPECT_EQ(reply.error().detail(), reason) << body;
    }
}

TEST(GeminiInteractionResponse, UsageFollowsThePrecedenceRules) {
    struct Case {
        const char* body;
        // Listed by position as input, output, total and cached tokens; the cached count is
        // optional, so "not reported" stays distinct from zero.
        GeminiUsage usage;
    };
    // A usage_metadata object wins over usage even when it is empty; only null or absence lets
    // usage through. Within the object, total_input_tokens beats prompt_token_count, and the
    // output and cached counts follow the same pattern. A reported total beats the sum, and the
    // sum is formed only when input and output are both given: input 4 alone leaves the total at
    // 0. Negatives are raised to 0 after adding, so -5 and 10 give a total of 5, not 10. Two
    // counts of 2147483647 add up to 4294967294, so the sum needs more than 32 bits.
    const Case cases[] = {
        {R"({})", {0, 0, 0, std::nullopt}},
        {R"({"usage_metadata": null, "usage": {"total_input_tokens": 4}})", {4, 0, 0, std::nullopt}},
        {R"({"usage_metadata": {}, "usage": {"total_input_tokens": 4, "total_tokens": 9}})", {0, 0, 0, std::nullopt}},
        {R"({"usage": {"total_input_tokens": 10, "total_output_tokens": 5}})", {10, 5, 15, std::nullopt}},
        {R"({"usage": {"total_input_tokens": 10, "total_output_tokens": 5, "total_tokens": 20}})", {10, 5, 20, std::nullopt}},
        {R"({"usage": {"total_input_tokens": 10, "total_token_count": 7}})", {10, 0, 7, std::nullopt}},
        {R"({"usage_metadata": {"prompt_token_count": 3, "candidates_token_count": 4, "total_token_count": 7,)"
         R"( "cached_content_token_count": 2}})",
         {3, 4, 7, 2}},
        {R"({"usage": {"total_input_tokens": 1, "prompt_token_count": 9, "total_output_tokens": 2,)"
         R"( "candidates_token_count": 9, "total_cached_tokens": 3, "cached_content_token_count": 9}})",
         {1, 2, 3, 3}},
        {R"({"usage": {"total_input_tokens": -1, "total_output_tokens": -3, "total_cached_tokens": -4}})", {0, 0, 0, 0}},
        {R"({"usage": {"prompt_token_count": -1, "candidates_token_count": -2, "total_token_count": -3}})", {0, 0, 0, std::nullopt}},
        {R"({"usage": {"total_input_tokens": -5, "total_output_tokens": 10}})", {0, 10, 5, std::nullopt}},
        {R"({"usage": {"total_input_tokens": 2147483647, "total_output_tokens": 2147483647}})",
         {2147483647, 2147483647, 4294967294, std::nullopt}},
    };
    for (const auto& c : cases) {
        auto reply = parse_interaction_response(c.body);
        ASSERT_TRUE(reply) << c.body << ": " << reply.error().detail();
        EXPECT_EQ(interaction_usage(*reply), c.usage) << c.body;
    }
}

} // namespace
} // namespace tovalo::api_clients::gemini_client
