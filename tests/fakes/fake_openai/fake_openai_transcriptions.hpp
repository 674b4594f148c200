// A scripted OpenAI audio transcriptions endpoint on the loopback HTTP server:
// POST /v1/audio/transcriptions with the bearer key and a multipart form
// whose parts come in the API's order. A wrong key is answered 401, a form
// out of order 400; otherwise each request takes the next scripted answer.
#pragma once

#include "support/loopback_http_server.hpp"

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tovalo::testing {

class FakeOpenAiTranscriptions {
public:
    // One part of a multipart form as the server read it.
    struct FormPart {
        std::string name;
        std::optional<std::string> filename;
        std::optional<std::string> content_type;
        std::string value;
    };

    // Answers for the scripts.
    static Reply text(std::string_view transcript);
    static Reply without_text();
    static Reply error(int status, std::string_view type, std::string_view code);
    static Reply bare(int status);
    static Reply stall();

    FakeOpenAiTranscriptions(std::string api_key, std::vector<Reply> answers);
    ~FakeOpenAiTranscriptions();
    FakeOpenAiTranscriptions(const FakeOpenAiTranscriptions&) = delete;
    FakeOpenAiTranscriptions& operator=(const FakeOpenAiTranscriptions&) = delete;

    std::string origin() const;
    std::vector<SeenRequest> requests() const;
    // The parts of each request's form, in order; empty for a body that is no form.
    static std::vector<FormPart> parse_form(const SeenRequest& request);

    static constexpr std::string_view kPath = "/v1/audio/transcriptions";

private:
    struct State;
    std::shared_ptr<State> state_;
    std::unique_ptr<LoopbackHttpServer> server_;
};

} // namespace tovalo::testing
