/*
 * Answers each request from the queue of steps scripted for its path, then from that path's
 * default, then with 404; the method plays no part. Upgrades on the device link path go to the
 * fake relay instead, which takes over the socket. One mutex guards the queues, defaults, expected
 * challenge and hold counters, and one condition variable serves both sides of a hold: a test
 * waits until a request is held, and the held request waits for release(). After expect_sign_in(),
 * successful token answers also depend on the PKCE verifier.
 */
#include "fakes/fake_product_server/fake_product_server.hpp"

#include "platform/encoding/base64.hpp"
#include "platform/encoding/percent.hpp"
#include "utils/content/hashing.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace tovalo::testing {

namespace {

using platform::encoding::Base64Alphabet;
using platform::encoding::Base64Padding;

std::string path_of(const std::string& target) { return target.substr(0, target.find('?')); }

// The value of `key` in a query or form text.
std::optional<std::string> form_value(std::string_view text, std::string_view key) {
    while (!text.empty()) {
        const auto amp = text.find('&');
        std::string_view pair = text.substr(0, amp);
        const auto eq = pair.find('=');
        if (pair.substr(0, eq) == key) {
            // A pair without "=" is all key, so it gives an empty value, not nullopt.
            std::string value(eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1));
            // Plus signs turn into spaces before percent-decoding; the other way round, an encoded
            // plus would be lost. `a+b%2Bc` becomes `a b+c`.
            for (char& c : value)
                if (c == '+') c = ' ';
            return platform::encoding::percent_decode(value);
        }
        if (amp == std::string_view::npos) break;
        text.remove_prefix(amp + 1);
    }
    return std::nullopt;
}

// The PKCE S256 challenge encodes the raw digest, not its hex text, so each pair of hex digits is
// turned back into one byte first: `ff` gives 255. The 32 bytes then encode to 43 characters
// without padding.
std::string s256(std::string_view verifier) {
    const std::string hex = utils::content::sha256_hash(verifier);
    std::string digest;
    for (std::size_t i = 0; i < hex.size(); i += 2) digest.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    return platform::encoding::base64_encode(digest, Base64Alphabet::UrlSafe, Base64Padding::Unpadded);
}

} // namespace

// The closing dot stands before an empty signature, which keeps the three-part form of a token
// with algorithm "none". `subject` is put in as it is, so it must need no JSON escaping.
std::string mint_jwt(std::int64_t exp, std::string_view subject) {
    const auto part = [](std::string_view json) {
        return platform::encoding::base64_encode(json, Base64Alphabet::UrlSafe, Base64Padding::Unpadded);
    };
    return part(R"({"alg":"none","typ":"JWT"})") + "." + part(fmt::format(R"({{"sub":"{}","exp":{}}})", subject, exp)) +
           ".";
}

std::string user_json(std::string_view id, std::string_view email) {
    return fmt::format(R"({{"id":"{}","email":"{}","name":"Ada","role":"user","authProvider":"google"}})", id, email);
}

std::string auth_data_json(std::string_view token) {
    return fmt::format(R"({{"user":{},"token":"{}","tokenType":"Bearer","expiresIn":3600}})", user_json(), token);
}

std::string default_prompt_path(std::string_view task_type) {
    return fmt::format("/api/system-prompts/defaults/{}", task_type);
}

// Built with the JSON library, so a prompt with quotes or line breaks is escaped, unlike the
// values put into the format strings above.
std::string default_prompt_json(std::string_view task_type, std::string_view system_prompt) {
    return nlohmann::json{{"id", "p1"},          {"taskType", task_type}, {"systemPrompt", system_prompt},
                          {"description", nullptr}, {"version", "1"},       {"createdAt", 1},
                          {"updatedAt", 2}}
        .dump();
}

std::string compatible_desktop_json() {
    return R"({"compatible":true,"decision":"allow","message":"This desktop version is supported.","policyVersion":"1",)"
           R"("requiredRelayProtocolVersion":"1.7","desktop":{"appVersion":"2.0.60","knownVersion":true,"protocolSupported":true}})";
}

// The TLS front needs the server's port, so the server must exist first. Members are initialised
// in the order the class declares them, not in the order of this list.
FakeProductServer::FakeProductServer()
    : relay_(std::make_unique<FakeRelay>()),
      server_(std::make_unique<LoopbackHttpServer>([this](const SeenRequest& r) { return answer(r); })),
      tls_(std::make_unique<TlsFront>(server_->port())) {
    defaults_[kUserInfoPath] = Step(200, user_json());
    defaults_[kLogoutPath] = Step(200, "{}");
    defaults_[kRegisterDevicePath] = Step(201, "{}");
    defaults_[kCompatibilityCheckPath] = Step(200, compatible_desktop_json());
}

// release() comes first, as a held request could otherwise wait out its 10 seconds. The relay is
// then stopped but not destroyed, because connection lambdas use it through a bare pointer; its
// object goes only after the server has been reset.
FakeProductServer::~FakeProductServer() {
    release();
    relay_->stop();
    tls_.reset();
    server_.reset();
}

std::string FakeProductServer::relay_url() const {
    return fmt::format("ws://127.0.0.1:{}{}", server_->port(), kDeviceLinkPath);
}

std::string FakeProductServer::tls_host_and_port() const { return fmt::format("127.0.0.1:{}", tls_->port()); }

std::string FakeProductServer::host_and_port() const { return fmt::format("127.0.0.1:{}", server_->port()); }

// Adds to the steps already queued. Each is used once, whereas a default answers again and again
// when the queue is empty.
void FakeProductServer::script(const std::string& path, std::vector<Step> steps) {
    std::lock_guard g(mutex_);
    for (auto& s : steps) scripts_[path].push_back(std::move(s));
}

void FakeProductServer::set_default(const std::string& path, Step step) {
    std::lock_guard g(mutex_);
    defaults_[path] = std::move(step);
}

// Returns at once when a request is already held, so one that arrived before the call is not
// missed; false means the limit ran out.
bool FakeProductServer::wait_held(std::chrono::milliseconds limit) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, limit, [&] { return held_ > 0; });
}

void FakeProductServer::release() {
    {
        std::lock_guard g(mutex_);
        // A counter and not a flag: it frees the requests held now, while a later one notes the
        // new value and waits for the next release.
        ++releases_;
    }
    changed_.notify_all();
}

void FakeProductServer::expect_sign_in(const std::string& sign_in_address) {
    const auto q = sign_in_address.find('?');
    std::lock_guard g(mutex_);
    // An address without a challenge stores nullopt, which turns the verifier check off again.
    challenge_ = form_value(q == std::string::npos ? "" : std::string_view(sign_in_address).substr(q + 1), "challenge");
}

std::vector<SeenRequest> FakeProductServer::requests(const std::string& path) const {
    std::vector<SeenRequest> out;
    for (auto& r : server_->requests())
        if (path_of(r.target) == path) out.push_back(r);
    return out;
}

Reply FakeProductServer::answer(const SeenRequest& request) {
    const std::string path = path_of(request.target);
    // Comes before the scripts, so steps set for this path are never used.
    if (path == kDeviceLinkPath) {
        if (const auto refused = relay_->upgrade_refusal(request)) {
            relay_->record_refused_upgrade(request);
            return Reply::status(*refused, "unauthorized");
        }
        return Reply::taken_over([relay = relay_.get()](int socket, const SeenRequest& upgrade) {
            relay->serve_upgrade(socket, upgrade);
        });
    }
    Step step;
    {
        std::unique_lock lock(mutex_);
        auto& queue = scripts_[path];
        if (!queue.empty()) {
            step = std::move(queue.front());
            queue.pop_front();
        } else if (auto it = defaults_.find(path); it != defaults_.end()) {
            step = it->second;
        } else {
            return Reply::status(404, "no route");
        }
        if (step.hold) {
            // The value is noted under the lock, so no release() can slip in before the wait. Held
            // at 0, the request goes on once the counter is 1, or after 10 seconds as if released.
            // The wait gives up the mutex, so other requests are still answered.
            const auto generation = releases_;
            ++held_;
            changed_.notify_all();
            changed_.wait_for(lock, std::chrono::seconds(10), [&] { return releases_ != generation; });
            --held_;
        }
        // Only a step that would succeed is checked, so scripted errors go out as they are. A
        // missing verifier fails like a wrong one, and the refused request has still used up its
        // queued step.
        if (path == kOAuthTokenPath && step.status == 200 && challenge_) {
            const auto verifier = form_value(request.body, "code_verifier");
            if (!verifier || s256(*verifier) != *challenge_) {
                return Reply::status(400, R"({"error":"invalid_grant","error_description":"PKCE verification failed"})",
                                     "Content-Type: application/json\r\n");
            }
        }
    }
    // Runs after the mutex is given up, so the callback may itself call script() or release(),
    // which lock it. It runs even when the connection is then dropped.
    if (step.before) step.before();
    if (step.drop) return Reply::drop();
    auto reply = Reply::status(step.status, step.body, "Content-Type: application/json\r\n");
    return step.delay.count() > 0 ? reply.after(step.delay) : reply;
}

} // namespace tovalo::testing
