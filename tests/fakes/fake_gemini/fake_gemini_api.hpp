// A scripted Gemini API on the loopback HTTP server: generateContent and
// interactions answered from per-route scripts (generateContent also by a
// text of the request body, after a delay, counting the requests in flight;
// speech answers carry base64 PCM, or the faults a speech reader meets), the
// optional check of the API key header, the resumable upload (start,
// bytes), file status polls playing a state sequence, and file deletion. Every
// request is recorded as the server read it (method, target, header order, body).
#pragma once

#include "support/loopback_http_server.hpp"

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tovalo::testing {

class FakeGeminiApi {
public:
    // What the upload start answers in "X-Goog-Upload-URL".
    enum class UploadAddress { Given, Missing, Malformed };
    // What the byte upload answers.
    enum class UploadReply { File, EmptyObject, BadJson };

    // A generateContent answer chosen by the request's body: the first whose
    // `body_contains` occurs in it (an inline video's base64, a prompt).
    struct KeyedReply {
        std::string body_contains;
        Reply reply;
        std::chrono::milliseconds delay{0};
    };

    struct Script {
        // Taken in order; requests beyond a script get a 500 "unscripted request".
        std::vector<Reply> generate_content;
        // Looked at before `generate_content`.
        std::vector<KeyedReply> generate_by_body;
        // Waited before every ordered generateContent answer is written.
        std::chrono::milliseconds generate_delay{0};
        std::vector<Reply> interactions;
        UploadAddress upload_address = UploadAddress::Given;
        UploadReply upload_reply = UploadReply::File;
        // The "uri" the upload reply names; empty: this server's file_uri().
        std::string file_uri;
        // The "state" of each status poll in turn, the last repeated; nullopt
        // answers without "state".
        std::vector<std::optional<std::string>> poll_states = {std::string("ACTIVE")};
        // The status of a DELETE (its body "delete answer").
        int delete_status = 200;
        // When set, a generateContent request whose "x-goog-api-key" differs
        // is answered 403 "wrong api key" and takes no scripted answer.
        std::optional<std::string> api_key;
    };

    // A generateContent answer of one candidate holding `text`, finished with
    // "STOP" (a transcription, or any answer to the provider probe).
    static Reply text_reply(std::string_view text);
    // A speech answer: one candidate whose one part holds `pcm` as inline
    // base64 audio.
    static Reply speech_reply(std::string_view pcm);
    // The same with the inline data exactly as given (invalid base64, "").
    static Reply inline_data_reply(std::string data);
    // An answer without candidates.
    static Reply no_candidates_reply();
    // An interactions answer of a video context extraction: a tutorial titled
    // `title` with one "command" finding ("Run make test" at 00:10).
    static Reply video_extraction_reply(std::string_view title);

    explicit FakeGeminiApi(Script script);
    ~FakeGeminiApi();
    FakeGeminiApi(const FakeGeminiApi&) = delete;
    FakeGeminiApi& operator=(const FakeGeminiApi&) = delete;

    // "http://127.0.0.1:<port>".
    std::string origin() const;
    // The uploaded file's resource on this server.
    std::string file_uri() const;
    // The upload address the start request hands out.
    std::string upload_address() const;

    // generateContent requests read and not yet answered, and the most at once.
    int generate_in_flight() const;
    int max_generate_in_flight() const;

    std::vector<SeenRequest> requests() const;
    // The requests with this method whose target without its query is `path`.
    std::vector<SeenRequest> requests_to(std::string_view method, std::string_view path) const;

    static constexpr std::string_view kFilePath = "/v1beta/files/fake-video";
    static constexpr std::string_view kUploadPath = "/upload/session/fake-session";

private:
    struct State;
    std::shared_ptr<State> state_;
    std::unique_ptr<LoopbackHttpServer> server_;
};

} // namespace tovalo::testing
