/*
 * Runs the Gemini reply readers on replies built in memory and pins what they give: text with
 * usage counts, decoded audio, or an error code with its detail. Small builders nest parts into a
 * candidate and candidates into a reply, and tables of cases pass these to the text reader and the
 * speech reader. Both tables share one case type, in which an empty code stands for success. The
 * remaining tests cover the helpers for model names, video types and the check whether an address
 * belongs to the API.
 */
#include "api_clients/gemini_client/gemini_client.hpp"

#include <gtest/gtest.h>

#include <string>

namespace tovalo::api_clients::gemini_client {
namespace {

// The caller chooses the message for an empty answer. This wording is distinct from the reader's
// other messages, so a case that shows it proves that it was passed through.
constexpr std::string_view kEmpty = "nothing came back";

GeminiResponsePart text_part(std::string text) {
    GeminiResponsePart part;
    part.text = std::move(text);
    return part;
}

// The data is base64 text, as in a reply, and not the audio bytes: "QUJD" stands for "ABC".
GeminiResponsePart audio_part(std::string data) {
    GeminiResponsePart part;
    part.inline_data = GeminiResponseInlineData{std::move(data)};
    return part;
}

// Absent parts and an empty list of parts are different inputs. The speech reader answers them
// with different errors, so the builder keeps them apart.
GeminiCandidate candidate(std::optional<std::string> finish_reason,
                          std::optional<std::vector<GeminiResponsePart>> parts,
                          std::optional<std::string> finish_message = std::nullopt) {
    GeminiCandidate c;
    c.finish_reason = std::move(finish_reason);
    c.content.parts = std::move(parts);
    c.finish_message = std::move(finish_message);
    return c;
}

GeminiGenerateContentResponse reply(std::vector<GeminiCandidate> candidates,
                                    std::optional<GeminiUsageMetadata> usage = std::nullopt) {
    GeminiGenerateContentResponse r;
    r.candidates = std::move(candidates);
    r.usage_metadata = std::move(usage);
    return r;
}

// Serves both readers. For speech the text field holds the decoded bytes, which are readable
// letters in these cases.
struct TextCase {
    std::string name;
    GeminiGenerateContentResponse reply;
    std::string code;  // empty: success
    std::string text;  // the answer, or the error detail
};

TEST(GeminiTextReply, FollowsTheFirstCandidateOnly) {
    const std::string partial = "The partial response was discarded.";
    // The finish reason decides first: without one, or with one other than exactly STOP, the text
    // is dropped even if it looks complete. Parts are joined with a line feed and trimmed
    // afterwards, so "  x  " and "" become "  x  \n" and then "x"; trimming each part before the
    // join would leave "x\n". A later candidate is not used in place of a failed first one.
    const std::vector<TextCase> cases = {
        {"no candidates", reply({}), "INVALID_RESPONSE_ERROR", std::string(kEmpty)},
        {"no finish reason", reply({candidate(std::nullopt, std::vector{text_part("a")})}), "INVALID_RESPONSE_ERROR",
         "Gemini response omitted its finish reason. The potentially partial response was discarded."},
        {"joined in order, inline data skipped",
         reply({candidate("STOP", std::vector{text_part("a"), audio_part("AAAA"), text_part("b")})}), "", "a\nb"},
        {"join then trim", reply({candidate("STOP", std::vector{text_part("  x  "), text_part("")})}), "", "x"},
        {"blank text", reply({candidate("STOP", std::vector{text_part(" \n ")})}), "INVALID_RESPONSE_ERROR",
         std::string(kEmpty)},
        {"no parts", reply({candidate("STOP", std::nullopt)}), "INVALID_RESPONSE_ERROR", std::string(kEmpty)},
        {"safety with padded message", reply({candidate("SAFETY", std::vector{text_part("a")}, "  blocked  ")}),
         "INVALID_RESPONSE_ERROR",
         "Gemini stopped before completing the response (finish reason: SAFETY). " + partial + " Details: blocked"},
        {"blank finish message", reply({candidate("OTHER", std::vector{text_part("a")}, "   ")}),
         "INVALID_RESPONSE_ERROR", "Gemini stopped before completing the response (finish reason: OTHER). " + partial},
        {"max tokens", reply({candidate("MAX_TOKENS", std::vector{text_part("a")})}), "TOKEN_LIMIT_EXCEEDED_ERROR",
         "Gemini stopped before completing the response because its model output limit was reached. " + partial},
        {"stop in lower case", reply({candidate("stop", std::vector{text_part("a")})}), "INVALID_RESPONSE_ERROR",
         "Gemini stopped before completing the response (finish reason: stop). " + partial},
        {"second candidate never rescues",
         reply({candidate("MAX_TOKENS", std::vector{text_part("a")}), candidate("STOP", std::vector{text_part("b")})}),
         "TOKEN_LIMIT_EXCEEDED_ERROR",
         "Gemini stopped before completing the response because its model output limit was reached. " + partial},
    };
    for (const auto& c : cases) {
        // Adds the case name to each failure inside this pass, since the checks are the same for
        // all rows.
        SCOPED_TRACE(c.name);
        auto result = GeminiClient::extract_text_response(c.reply, kEmpty);
        if (c.code.empty()) {
            // A failed assertion leaves the whole test, so the result is not opened when it holds
            // an error. Later rows then do not run.
            ASSERT_TRUE(result) << result.error().to_string();
            EXPECT_EQ(result->first, c.text);
        } else {
            ASSERT_FALSE(result);
            EXPECT_EQ(result.error().code(), c.code);
            EXPECT_EQ(result.error().detail(), c.text);
        }
    }
}

TEST(GeminiTextReply, MapsUsageCounts) {
    // Opens the result without a check, which holds because one text part with STOP succeeds. The
    // usage is returned by value, so it outlives the temporary result.
    const auto ok = [](std::optional<GeminiUsageMetadata> usage) {
        return GeminiClient::extract_text_response(reply({candidate("STOP", std::vector{text_part("a")})}, usage),
                                                   kEmpty)
            ->second;
    };
    // Without usage data the three main counts are zero, but the fourth stays absent.
    EXPECT_EQ(ok(std::nullopt), (GeminiUsage{0, 0, 0, std::nullopt}));
    // A negative or missing count becomes zero. The third count is taken as sent: 12 stays 12
    // although the first two are zero.
    EXPECT_EQ(ok(GeminiUsageMetadata{-5, std::nullopt, 12, std::nullopt}), (GeminiUsage{0, 0, 12, std::nullopt}));
    EXPECT_EQ(ok(GeminiUsageMetadata{3, 4, 7, 2}), (GeminiUsage{3, 4, 7, 2u}));
    // The fourth count is raised to zero when it is negative, and is absent only when it was not
    // sent. The third becomes 0 and is not worked out again from 3 and 0.
    EXPECT_EQ(ok(GeminiUsageMetadata{3, -1, -7, -2}), (GeminiUsage{3, 0, 0, 0u}));
}

TEST(GeminiSpeechReply, TakesTheFirstInlineAudio) {
    // Audio wins over text that comes before it, and it is accepted without a finish reason. White
    // space around the base64 is removed first, so "  QUI=\n" gives "AB". If there is only text,
    // it goes into the error untrimmed, hence the two spaces after the colon. No candidates and
    // absent parts share one message, while an empty list of parts has another.
    const std::vector<TextCase> cases = {
        {"text then audio", reply({candidate("STOP", std::vector{text_part("hi"), audio_part("QUJD")})}), "", "ABC"},
        {"audio padded with white space", reply({candidate(std::nullopt, std::vector{audio_part("  QUI=\n")})}), "",
         "AB"},
        {"no candidates", reply({}), "INVALID_RESPONSE_ERROR", "Gemini returned an empty speech synthesis response"},
        {"no parts", reply({candidate("STOP", std::nullopt)}), "INVALID_RESPONSE_ERROR",
         "Gemini returned an empty speech synthesis response"},
        {"empty parts", reply({candidate("STOP", std::vector<GeminiResponsePart>{})}), "INVALID_RESPONSE_ERROR",
         "Gemini speech response omitted inline audio data"},
        {"text only, untrimmed", reply({candidate("STOP", std::vector{text_part(" sorry ")})}),
         "INVALID_RESPONSE_ERROR", "Gemini returned text instead of speech audio:  sorry "},
        {"empty audio", reply({candidate("STOP", std::vector{audio_part("")})}), "INVALID_RESPONSE_ERROR",
         "Gemini returned empty speech audio"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto result = GeminiClient::extract_speech_response(c.reply);
        if (c.code.empty()) {
            ASSERT_TRUE(result) << result.error().to_string();
            // The audio is a row of bytes, so it is copied into a string for the comparison.
            EXPECT_EQ(std::string(result->first.begin(), result->first.end()), c.text);
        } else {
            ASSERT_FALSE(result);
            EXPECT_EQ(result.error().code(), c.code);
            EXPECT_EQ(result.error().detail(), c.text);
        }
    }
    // "QUI" is the padded case above without its equals sign, so padding is required. It stands
    // outside the table because only the start of the message is pinned; the rest is the decoder's
    // reason.
    auto unpadded = GeminiClient::extract_speech_response(reply({candidate("STOP", std::vector{audio_part("QUI")})}));
    ASSERT_FALSE(unpadded);
    EXPECT_TRUE(unpadded.error().detail().starts_with("Gemini speech response contained invalid base64 audio: "))
        << unpadded.error().detail();
}

// What follows the last slash is kept, so "a/b/c" gives "c" and a name without a slash is
// unchanged. A name that ends in a slash gives an empty string and not an error, which callers
// must allow for.
TEST(GeminiClientHelpers, CleansModelNames) {
    EXPECT_EQ(GeminiClient::clean_model("google/gemini-3.5-flash"), "gemini-3.5-flash");
    EXPECT_EQ(GeminiClient::clean_model("gemini-flash-latest"), "gemini-flash-latest");
    EXPECT_EQ(GeminiClient::clean_model("a/b/c"), "c");
    EXPECT_EQ(GeminiClient::clean_model("google/"), "");
}

TEST(GeminiClientHelpers, MapsVideoExtensions) {
    // Only the last part of the path counts, so a dot in a folder name gives no extension. Case is
    // ignored, and the error shows the lower-case form. A leading dot alone, as in ".mp4", starts
    // a name and not an extension. The byte 0xFF cannot occur in valid UTF-8, and an extension
    // made of it counts as none.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"clip.MP4", "video/mp4"},
        {"/a.b/clip.Flv", "video/x-flv"},
        {"x.webm", "video/webm"},
        {"x.3gpp", "video/3gpp"},
        {"clip.MKV", "Unsupported Gemini video extension: .mkv"},
        {"clip", "Video file has no extension"},
        {"clip.", "Video file has no extension"},
        {".mp4", "Video file has no extension"},
        {"dir.mp4/clip", "Video file has no extension"},
        {"clip.\xff", "Video file has no extension"},
    };
    for (const auto& [path, expected] : cases) {
        SCOPED_TRACE(path);
        auto mime = GeminiClient::video_mime_type(path);
        // The expected text also selects the branch: a value that starts with "video/" means
        // success, anything else is the error detail.
        if (expected.starts_with("video/")) {
            ASSERT_TRUE(mime);
            EXPECT_EQ(*mime, expected);
        } else {
            ASSERT_FALSE(mime);
            EXPECT_EQ(mime.error().code(), "VALIDATION_ERROR");
            EXPECT_EQ(mime.error().detail(), expected);
        }
    }
}

TEST(GeminiClientHelpers, KeepsTheKeyOnTheApiOrigin) {
    auto client = GeminiClient::create();
    ASSERT_TRUE(client);
    // The first star opens the result and the second follows the pointer in it.
    const auto& c = **client;
    EXPECT_EQ(c.base_url(), "https://generativelanguage.googleapis.com/v1beta");
    EXPECT_EQ(c.upload_base_url(), "https://generativelanguage.googleapis.com/upload/v1beta");
    EXPECT_EQ(c.interactions_base_url(), c.base_url());
    // Scheme and host are compared without case, port 443 equals the https default, and a query
    // may follow the host directly.
    for (std::string_view uri : {"https://generativelanguage.googleapis.com/v1beta/files/a",
                                 "HTTPS://GenerativeLanguage.googleapis.com:443/v1beta/files/a",
                                 "https://generativelanguage.googleapis.com?x"}) {
        EXPECT_TRUE(c.is_on_api_origin(uri)) << uri;
    }
    // A test for a matching start would accept some of these. The host must match as a whole, so a
    // longer name that begins with it fails. Text before an @ is user information, not the host.
    // Browsers read a backslash as a slash, which would make the name before it the host. Plain
    // http, another port, a relative path and an empty string fail too.
    for (std::string_view uri : {"http://generativelanguage.googleapis.com/v1beta/files/a",
                                 "https://generativelanguage.googleapis.com:8443/files/a",
                                 "https://generativelanguage.googleapis.com.evil.test/files/a",
                                 "https://generativelanguage.googleapis.com@evil.test/files/a",
                                 "https://evil.test\\@generativelanguage.googleapis.com/", "files/a", ""}) {
        EXPECT_FALSE(c.is_on_api_origin(uri)) << uri;
    }
}

} // namespace
} // namespace tovalo::api_clients::gemini_client
