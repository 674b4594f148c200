/*
 * Routes each request to a scripted reply by its method and by its path without the query, over a
 * State shared between the fake and its server's handler. The constructor stores the script,
 * starts the server and then stores the server's origin, from which the upload and poll answers
 * build their addresses. One mutex covers the script and its position counters while an answer is
 * chosen; the in-flight counts are atomics because they are lowered and read without it. Chosen
 * generateContent answers pass through a step that delays and counts them. The static builders
 * only assemble JSON replies for scripts.
 */
#include "fakes/fake_gemini/fake_gemini_api.hpp"

#include "platform/encoding/base64.hpp"

#include <nlohmann/json.hpp>

#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <thread>

namespace tovalo::testing {

struct FakeGeminiApi::State {
    std::mutex mutex;
    Script script;
    std::string origin;
    // Plain integers, so they are touched only under `mutex`, which answer() holds. The first two
    // stop at the end of their lists; `poll_index` goes on growing and is clamped where it is
    // read.
    std::size_t generate_index = 0;
    std::size_t interaction_index = 0;
    std::size_t poll_index = 0;
    std::atomic<int> in_flight{0};
    std::atomic<int> max_in_flight{0};

    std::string file_uri() const { return origin + std::string(kFilePath); }

    // Hands out a copy and moves the index on, leaving the scripted list whole. With two entries
    // the third request finds index 2, gets the 500 and leaves the index there, so later ones get
    // it too.
    static Reply next(std::vector<Reply>& replies, std::size_t& index) {
        if (index >= replies.size()) return Reply::status(500, "unscripted request");
        return replies[index++];
    }

    // A plain answer is written on the connection's own thread after its
    // delay, so that requests of several clients overlap and are counted
    // while they do. Answers that stream, hold or take the connection over
    // are left as they are.
    Reply counted(Reply reply, std::chrono::milliseconds delay) {
        // These come back untouched, so neither `delay` nor the in-flight count applies to them; a
        // test that measures overlap needs plain answers.
        if (reply.take_over || !reply.repeat.empty() || reply.hold_open) return reply;
        const int now = ++in_flight;
        int seen = max_in_flight.load();
        // Raises the maximum and never lowers it. A failed exchange reloads `seen`, and the weak
        // form may fail for no reason, hence the loop. With a maximum of 2 and `now` 3 it stores
        // 3; with `now` 1 it does nothing.
        while (now > seen && !max_in_flight.compare_exchange_weak(seen, now)) {
        }
        // The two delays add up: 200 ms from the script and 50 ms from the reply wait 250 ms. The
        // sleep belongs in the lambda, because answer() holds the mutex while this method runs and
        // a sleep here would block the other requests.
        const auto wait = delay + reply.delay;
        return Reply::taken_over([this, bytes = std::move(reply.bytes), wait](int socket, const SeenRequest&) {
            std::this_thread::sleep_for(wait);
            // Done before the bytes go, so a client that has its answer never sees itself counted.
            --in_flight;
            std::string_view rest = bytes;
            while (!rest.empty()) {
                // MSG_NOSIGNAL makes a client that has gone away an error return instead of a
                // SIGPIPE that could end the test process. One send may take only part of the
                // bytes, so the remainder is offered again.
                const ssize_t n = ::send(socket, rest.data(), rest.size(), MSG_NOSIGNAL);
                if (n <= 0) break;
                rest.remove_prefix(static_cast<std::size_t>(n));
            }
        });
    }

    Reply answer(const SeenRequest& request) {
        std::lock_guard lock(mutex);
        const std::string path = request.target.substr(0, request.target.find('?'));
        if (request.method == "POST" && path.ends_with(":generateContent")) {
            // A request without the header differs from a set key as well, so it is also refused,
            // before any script position moves.
            if (script.api_key && request.header("x-goog-api-key") != script.api_key)
                return Reply::status(403, "wrong api key");
            // Keyed replies are not used up: the first match answers every request that contains
            // its text, and `generate_index` stays where it was. An empty `body_contains` matches
            // any body, so it hides the entries after it.
            for (const auto& keyed : script.generate_by_body) {
                if (request.body.find(keyed.body_contains) != std::string::npos) return counted(keyed.reply, keyed.delay);
            }
            return counted(next(script.generate_content, generate_index), script.generate_delay);
        }
        if (request.method == "POST" && path == "/v1beta/interactions") return next(script.interactions, interaction_index);
        if (request.method == "POST" && path == "/upload/v1beta/files") {
            switch (script.upload_address) {
            case UploadAddress::Missing: return Reply::status(200, "{}");
            case UploadAddress::Malformed:
                // The address ends in raw bytes above 0x7F, which a URL may carry only
                // percent-encoded.
                return Reply::status(200, "{}", "X-Goog-Upload-URL: " + origin + "/upload/\xc3\xa9\r\n");
            case UploadAddress::Given: break;
            }
            return Reply::status(200, "{}", "X-Goog-Upload-URL: " + origin + std::string(kUploadPath) + "\r\n");
        }
        if (request.method == "POST" && path == kUploadPath) {
            switch (script.upload_reply) {
            case UploadReply::EmptyObject: return Reply::ok("{}", "application/json");
            case UploadReply::BadJson: return Reply::ok("{\"file\": ", "application/json");
            case UploadReply::File: break;
            }
            // The upload names the state PROCESSING whatever `poll_states` holds. A scripted
            // `file_uri` changes only the address named here; the GET and DELETE routes still
            // answer at kFilePath.
            nlohmann::json file = {{"uri", script.file_uri.empty() ? file_uri() : script.file_uri},
                                   {"name", "files/fake-video"},
                                   {"state", "PROCESSING"}};
            return Reply::ok(nlohmann::json{{"file", file}}.dump(), "application/json");
        }
        if (path == kFilePath && request.method == "GET") {
            const auto& states = script.poll_states;
            nlohmann::json status = {{"uri", file_uri()}};
            if (!states.empty()) {
                // With two states, polls 0, 1 and 2 read entries 0, 1 and 1. The check for an
                // empty list has to come first, since size() - 1 would wrap round to a huge index.
                const auto& state = states[std::min(poll_index, states.size() - 1)];
                if (state) status["state"] = *state;
            }
            ++poll_index;
            return Reply::ok(status.dump(), "application/json");
        }
        if (path == kFilePath && request.method == "DELETE") return Reply::status(script.delete_status, "delete answer");
        return Reply::status(404, "no route");
    }
};

Reply FakeGeminiApi::text_reply(std::string_view text) {
    const nlohmann::json part = {{"text", text}};
    const nlohmann::json candidate = {{"content", {{"role", "model"}, {"parts", nlohmann::json::array({part})}}},
                                      {"finishReason", "STOP"}};
    return Reply::ok(nlohmann::json{{"candidates", nlohmann::json::array({candidate})}}.dump(), "application/json");
}

// `data` must be valid UTF-8 even when it is meant to be bad base64, because dump() throws on
// other bytes.
Reply FakeGeminiApi::inline_data_reply(std::string data) {
    const nlohmann::json part = {{"inlineData", {{"mimeType", "audio/L16;codec=pcm;rate=24000"}, {"data", data}}}};
    const nlohmann::json candidate = {{"content", {{"role", "model"}, {"parts", nlohmann::json::array({part})}}},
                                      {"finishReason", "STOP"}};
    return Reply::ok(nlohmann::json{{"candidates", nlohmann::json::array({candidate})}}.dump(), "application/json");
}

Reply FakeGeminiApi::speech_reply(std::string_view pcm) { return inline_data_reply(platform::encoding::base64_encode(pcm)); }

Reply FakeGeminiApi::no_candidates_reply() {
    return Reply::ok(nlohmann::json{{"candidates", nlohmann::json::array()}}.dump(), "application/json");
}

Reply FakeGeminiApi::video_extraction_reply(std::string_view title) {
    // The result is JSON inside JSON: this object is dumped to text and sent as the string
    // `output_text`, so a reader has to parse twice.
    const nlohmann::json answer = {{"videoTitle", title},
                                   {"intent", "tutorial"},
                                   {"relevance", "It shows the fix."},
                                   {"findings", nlohmann::json::array({{{"category", "command"},
                                                                        {"statement", "Run make test"},
                                                                        {"timestamp", "00:10"}}})},
                                   {"gaps", nlohmann::json::array()}};
    return Reply::ok(nlohmann::json{{"output_text", answer.dump()}}.dump(), "application/json");
}

FakeGeminiApi::FakeGeminiApi(Script script) : state_(std::make_shared<State>()) {
    state_->script = std::move(script);
    server_ = std::make_unique<LoopbackHttpServer>([state = state_](const SeenRequest& r) { return state->answer(r); });
    std::lock_guard lock(state_->mutex);
    state_->origin = server_->origin();
}

// Members go in reverse order of declaration, so `server_` is destroyed before `state_` lets go of
// the State that the bare `this` in counted() points to.
FakeGeminiApi::~FakeGeminiApi() = default;

std::string FakeGeminiApi::origin() const { return server_->origin(); }
std::string FakeGeminiApi::file_uri() const { return origin() + std::string(kFilePath); }
std::string FakeGeminiApi::upload_address() const { return origin() + std::string(kUploadPath); }

std::vector<SeenRequest> FakeGeminiApi::requests() const { return server_->requests(); }

int FakeGeminiApi::generate_in_flight() const { return state_->in_flight.load(); }
int FakeGeminiApi::max_generate_in_flight() const { return state_->max_in_flight.load(); }

std::vector<SeenRequest> FakeGeminiApi::requests_to(std::string_view method, std::string_view path) const {
    std::vector<SeenRequest> matching;
    for (auto& request : server_->requests())
        if (request.method == method && std::string_view(request.target).substr(0, request.target.find('?')) == path)
            matching.push_back(std::move(request));
    return matching;
}

} // namespace tovalo::testing
