#include "fakes/fake_gemini/fake_gemini_api.hpp"

#include <nlohmann/json.hpp>

#include <mutex>

namespace tovalo::testing {

struct FakeGeminiApi::State {
    std::mutex mutex;
    Script script;
    std::string origin;
    std::size_t generate_index = 0;
    std::size_t interaction_index = 0;
    std::size_t poll_index = 0;

    std::string file_uri() const { return origin + std::string(kFilePath); }

    static Reply next(std::vector<Reply>& replies, std::size_t& index) {
        if (index >= replies.size()) return Reply::status(500, "unscripted request");
        return replies[index++];
    }

    Reply answer(const SeenRequest& request) {
        std::lock_guard lock(mutex);
        const std::string path = request.target.substr(0, request.target.find('?'));
        if (request.method == "POST" && path.ends_with(":generateContent")) return next(script.generate_content, generate_index);
        if (request.method == "POST" && path == "/v1beta/interactions") return next(script.interactions, interaction_index);
        if (request.method == "POST" && path == "/upload/v1beta/files") {
            switch (script.upload_address) {
            case UploadAddress::Missing: return Reply::status(200, "{}");
            case UploadAddress::Malformed:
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
            nlohmann::json file = {{"uri", script.file_uri.empty() ? file_uri() : script.file_uri},
                                   {"name", "files/fake-video"},
                                   {"state", "PROCESSING"}};
            return Reply::ok(nlohmann::json{{"file", file}}.dump(), "application/json");
        }
        if (path == kFilePath && request.method == "GET") {
            const auto& states = script.poll_states;
            nlohmann::json status = {{"uri", file_uri()}};
            if (!states.empty()) {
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

FakeGeminiApi::FakeGeminiApi(Script script) : state_(std::make_shared<State>()) {
    state_->script = std::move(script);
    server_ = std::make_unique<LoopbackHttpServer>([state = state_](const SeenRequest& r) { return state->answer(r); });
    std::lock_guard lock(state_->mutex);
    state_->origin = server_->origin();
}

FakeGeminiApi::~FakeGeminiApi() = default;

std::string FakeGeminiApi::origin() const { return server_->origin(); }
std::string FakeGeminiApi::file_uri() const { return origin() + std::string(kFilePath); }
std::string FakeGeminiApi::upload_address() const { return origin() + std::string(kUploadPath); }

std::vector<SeenRequest> FakeGeminiApi::requests() const { return server_->requests(); }

std::vector<SeenRequest> FakeGeminiApi::requests_to(std::string_view method, std::string_view path) const {
    std::vector<SeenRequest> matching;
    for (auto& request : server_->requests())
        if (request.method == method && std::string_view(request.target).substr(0, request.target.find('?')) == path)
            matching.push_back(std::move(request));
    return matching;
}

} // namespace tovalo::testing
