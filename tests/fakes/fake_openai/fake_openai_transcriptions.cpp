/*
 * Checks each request in a fixed order, first the route, then the bearer key, then the order of
 * the form parts, and gives the next scripted reply only to one that passes them all, so a refused
 * request uses up no entry. The form check rests on a strict multipart reader that tests can call
 * too; it returns an empty list for a body it cannot read, which the order check then refuses. The
 * mutex in the shared State makes the checks and the taking of an answer one step.
 */
#include "fakes/fake_openai/fake_openai_transcriptions.hpp"

#include <nlohmann/json.hpp>

#include <mutex>

namespace tovalo::testing {

namespace {

// The order the API documents; optional parts may be left out.
const std::vector<std::string> kOpenAiFormOrder = {"model", "file", "response_format", "prompt", "language",
                                                   "temperature"};

// Takes the first textual hit and reads up to the next quote, without handling escapes. `name="`
// also occurs inside `filename="`, so looking up `name` relies on it standing before `filename` in
// the part's head.
std::optional<std::string> fake_openai_quoted(std::string_view header, std::string_view key) {
    const std::string marker = std::string(key) + "=\"";
    const auto at = header.find(marker);
    if (at == std::string_view::npos) return std::nullopt;
    const auto start = at + marker.size();
    const auto end = header.find('"', start);
    if (end == std::string_view::npos) return std::nullopt;
    return std::string(header.substr(start, end - start));
}

bool fake_openai_form_in_order(const std::vector<FakeOpenAiTranscriptions::FormPart>& parts) {
    // The first three parts are compulsory and fixed in place; the size test also keeps the
    // indexing in range for the empty list of an unreadable form.
    if (parts.size() < 3 || parts[0].name != "model" || parts[1].name != "file" || parts[2].name != "response_format")
        return false;
    // `next` only moves forward, so an unknown, repeated or late name runs off the end and fails.
    // After the first three parts it is 3; `language` skips `prompt` and leaves it at 5, and a
    // `prompt` after that finds no match.
    std::size_t next = 0;
    for (const auto& part : parts) {
        while (next < kOpenAiFormOrder.size() && kOpenAiFormOrder[next] != part.name) ++next;
        if (next == kOpenAiFormOrder.size()) return false;
        ++next;
    }
    return true;
}

} // namespace

struct FakeOpenAiTranscriptions::State {
    std::mutex mutex;
    std::string api_key;
    std::vector<Reply> answers;
    std::size_t next = 0;

    Reply answer(const SeenRequest& request) {
        std::lock_guard lock(mutex);
        if (request.method != "POST" || request.target != kPath) return Reply::status(404, "no route");
        // A missing header also compares unequal, so it gets the same 401 as a wrong key.
        if (request.header("Authorization") != "Bearer " + api_key)
            return error(401, "invalid_request_error", "invalid_api_key");
        if (!fake_openai_form_in_order(parse_form(request))) return Reply::status(400, "form parts out of order");
        if (next >= answers.size()) return Reply::status(500, "unscripted request");
        return answers[next++];
    }
};

Reply FakeOpenAiTranscriptions::text(std::string_view transcript) {
    return Reply::ok(nlohmann::json{{"text", transcript}, {"usage", {{"type", "duration"}}}}.dump(), "application/json");
}

Reply FakeOpenAiTranscriptions::without_text() { return Reply::ok(R"({"transcript":"hello"})", "application/json"); }

Reply FakeOpenAiTranscriptions::error(int status, std::string_view type, std::string_view code) {
    nlohmann::json error = {{"message", "scripted failure"}};
    // An empty `type` or `code` leaves its key out instead of sending an empty string, so
    // error(500, "", "") carries only the message.
    if (!type.empty()) error["type"] = type;
    if (!code.empty()) error["code"] = code;
    return Reply::status(status, nlohmann::json{{"error", error}}.dump(), "Content-Type: application/json\r\n");
}

Reply FakeOpenAiTranscriptions::bare(int status) { return Reply::status(status); }

Reply FakeOpenAiTranscriptions::stall() { return Reply::silent(); }

FakeOpenAiTranscriptions::FakeOpenAiTranscriptions(std::string api_key, std::vector<Reply> answers)
    : state_(std::make_shared<State>()) {
    state_->api_key = std::move(api_key);
    state_->answers = std::move(answers);
    // The key and answers are stored first, since the handler may read them as soon as the server
    // runs.
    server_ = std::make_unique<LoopbackHttpServer>([state = state_](const SeenRequest& r) { return state->answer(r); });
}

FakeOpenAiTranscriptions::~FakeOpenAiTranscriptions() = default;

std::string FakeOpenAiTranscriptions::origin() const { return server_->origin(); }
std::vector<SeenRequest> FakeOpenAiTranscriptions::requests() const { return server_->requests(); }

std::vector<FakeOpenAiTranscriptions::FormPart> FakeOpenAiTranscriptions::parse_form(const SeenRequest& request) {
    std::vector<FormPart> parts;
    const auto content_type = request.header("Content-Type").value_or("");
    const std::string prefix = "multipart/form-data; boundary=";
    if (!content_type.starts_with(prefix)) return {};
    // Everything after the prefix counts as the boundary, so quotes or a further parameter would
    // become part of it and the body would not match.
    const std::string delimiter = "--" + content_type.substr(prefix.size());
    const std::string_view body = request.body;
    if (!body.starts_with(delimiter)) return {};
    std::size_t at = delimiter.size();
    // After a delimiter, a line break means another part follows; anything else ends the loop and
    // is judged by the last check.
    while (body.substr(at, 2) == "\r\n") {
        at += 2;
        const auto head_end = body.find("\r\n\r\n", at);
        if (head_end == std::string_view::npos) return {};
        const std::string_view head = body.substr(at, head_end - at);
        // The line break before a delimiter belongs to the delimiter, so it is searched for
        // together with it and stays out of the value. Starting right after the blank line also
        // finds an empty value.
        const auto next = body.find("\r\n" + delimiter, head_end + 4);
        if (next == std::string_view::npos) return {};
        FormPart part;
        part.name = fake_openai_quoted(head, "name").value_or("");
        part.filename = fake_openai_quoted(head, "filename");
        if (const auto type_at = head.find("Content-Type: "); type_at != std::string_view::npos) {
            const auto line_end = head.find("\r\n", type_at);
            // 14 is the length of "Content-Type: ". The head stops before the blank line, so its
            // last header has no line break and is read to the end.
            part.content_type = std::string(head.substr(type_at + 14, line_end == std::string_view::npos
                                                                          ? std::string_view::npos
                                                                          : line_end - type_at - 14));
        }
        part.value = std::string(body.substr(head_end + 4, next - head_end - 4));
        parts.push_back(std::move(part));
        at = next + 2 + delimiter.size();
    }
    // The body must end in exactly this closing mark; a cut-off or trailing text drops the parts
    // already read.
    if (body.substr(at) != "--\r\n") return {};
    return parts;
}

} // namespace tovalo::testing
