// The Gemini client against the scripted Gemini API on a loopback port:
// requests, statuses, uploads, polls, deletion and video analysis.
#include "api_clients/gemini_client/gemini_client.hpp"

#include "fakes/fake_gemini/fake_gemini_api.hpp"
#include "platform/async/runtime.hpp"
#include "platform/log/log.hpp"
#include "support/async_runtime.hpp"
#include "support/refusing_port.hpp"
#include "support/temp_dir.hpp"

#include <boost/asio/post.hpp>
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <fstream>

namespace tovalo::api_clients::gemini_client {
namespace {

using namespace std::chrono_literals;
using testing::FakeGeminiApi;
using testing::Reply;
using testing::SeenRequest;

// TearDown searches the captured log for this exact text, so a test must send this constant as its
// key for that check to mean anything.
constexpr std::string_view kKey = "AIzaSecretKeyOfTheUser";
// The spaces around the text matter: the tests expect "the answer" without them, which shows that
// reading the text trims it. The three counts come back as the usage 5, 3 and 8.
constexpr std::string_view kGoodReply =
    R"({"candidates":[{"content":{"parts":[{"text":" the answer "}]},"finishReason":"STOP"}],)"
    R"("usageMetadata":{"promptTokenCount":5,"candidatesTokenCount":3,"totalTokenCount":8}})";
// The reply holds readable text and still counts as a failure, because the finish reason says the
// answer was cut off at the token limit.
constexpr std::string_view kMaxTokensReply =
    R"({"candidates":[{"content":{"parts":[{"text":"cut"}]},"finishReason":"MAX_TOKENS"}]})";

// A script with the defaults but for what `edit` changes.
template <class Edit>
FakeGeminiApi::Script script(Edit edit) {
    // The script starts from the defaults and `edit` changes it in place, so a test names just the
    // members it cares about.
    FakeGeminiApi::Script s;
    edit(s);
    return s;
}

// Takes the place of the wait between two polls. It returns at once, so thirty polls cost no real
// time, and the counter shows how often the client would have waited. The pointer is taken by
// value because a coroutine keeps its parameters in its own frame, so the counter lives as long as
// the task.
platform::async::Task<void> count_pause(std::shared_ptr<std::atomic<int>> pauses) {
    ++*pauses;
    co_return;
}

// The names among `wanted` in the order the request carried them.
std::vector<std::string> header_order(const SeenRequest& request, const std::vector<std::string>& wanted) {
    // The outer loop runs over the request's headers, so the result follows the order on the wire
    // but uses the spelling from `wanted`. A header sent twice appears twice and an absent one not
    // at all. With wanted {A, B} and headers b, x, a the result is {B, A}. Comparing the result
    // with `wanted` therefore checks presence, order and single use together.
    std::vector<std::string> out;
    for (const auto& [name, value] : request.headers)
        for (const auto& w : wanted)
            if (std::ranges::equal(name, w, [](char a, char b) { return std::tolower(a) == std::tolower(b); }))
                out.push_back(w);
    return out;
}

// GoogleTest makes a new fixture object for each test, so the runtime, the temporary directory and
// the pause counter are never carried over. The leading colons are needed: inside namespace
// tovalo, plain `testing` means the project's own test helpers, not GoogleTest.
class GeminiRequestsTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The filter is lowered before the capture starts, so that debug lines are also in the
        // text that TearDown searches for the key.
        platform::log::set_filter("debug");
        platform::log::capture_start();
    }
    void TearDown() override {
        // No request, error or log line may show the key.
        EXPECT_EQ(platform::log::capture_take().find(kKey), std::string::npos);
        // The filter is not part of the fixture and would outlast the test, so the default is put
        // back for whatever runs next in the process.
        platform::log::set_filter(platform::log::kDefaultFilter);
    }

    // Builds a client that takes the given origin for the Gemini API and uses count_pause for its
    // waits. The lambda captures a copy of the shared pointer instead of `this`, so the callback
    // does not depend on the fixture still being there.
    std::shared_ptr<GeminiClient> client_for(const std::string& origin) {
        auto client = GeminiClient::create_with_origin_for_tests(
            origin, [pauses = pauses_] { return count_pause(pauses); });
        EXPECT_TRUE(client);
        return *client;
    }
    template <class T>
    T run(platform::async::Task<T> task) {
        // Waits for the task on the fixture's runtime, so the tests can be written as plain
        // sequential code although the client works in coroutines.
        return testing::run(*rt_, std::move(task));
    }
    // Sends the smallest useful request, one user turn with the text "hi", through a new client.
    // The model is a parameter because it ends up in the request's path.
    Result<GeminiGenerateContentResponse> generate(FakeGeminiApi& api, std::string model = "m") {
        auto client = client_for(api.origin());
        GeminiGenerateContentRequest request;
        request.contents.push_back(GeminiContent{"user", {GeminiPart::from_text("hi")}});
        return run(client->execute_generate_content(std::string(kKey), std::move(model), std::move(request)));
    }
    // Writes `size` copies of `fill` and returns the path. The stream is closed by its destructor
    // when the function returns, so a caller that opens the path next finds the whole content on
    // disk.
    std::filesystem::path file_of(std::string name, std::size_t size, char fill = 'v') {
        auto path = dir_.path() / name;
        std::ofstream out(path, std::ios::binary);
        out << std::string(size, fill);
        return path;
    }
    // Makes a file of the wanted size without writing its content: the file is created empty and
    // then extended, and the extended part reads as zero bytes. That keeps files around the inline
    // limit cheap to create.
    std::filesystem::path sparse_file_of(std::string name, std::uintmax_t size) {
        auto path = dir_.path() / name;
        // The file has to exist before it can be resized, and the temporary stream is closed first
        // so that it holds nothing open.
        std::ofstream(path, std::ios::binary).close();
        std::filesystem::resize_file(path, size);
        return path;
    }
    // Runs upload_file alone, without generation or deletion. The MIME type is given by the caller
    // here and is not worked out from the file's name.
    Result<GeminiUploadedFile> upload(FakeGeminiApi& api, const std::filesystem::path& path) {
        auto client = client_for(api.origin());
        return run(client->upload_file(std::string(kKey), path, "video/mp4"));
    }

    // Shared with the callbacks made in client_for, so a count made inside a client can be read
    // here. It starts at zero for a test; a test that loops over cases has to reset it itself.
    std::shared_ptr<std::atomic<int>> pauses_ = std::make_shared<std::atomic<int>>(0);
    std::unique_ptr<platform::async::Runtime> rt_ = testing::make_runtime();
    testing::TempDir dir_;
};

// Checks one successful call from end to end: method, path, header order, exact body, and then the
// text and usage read from the reply.
TEST_F(GeminiRequestsTest, GenerateContentSendsTheKeyThenTheContentType) {
    FakeGeminiApi api(script([&](FakeGeminiApi::Script& s) { s.generate_content = {Reply::ok(kGoodReply, "application/json")}; }));
    auto reply = generate(api, "gemini-3.5-flash");
    ASSERT_TRUE(reply) << reply.error().to_string();
    const auto seen = api.requests();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].method, "POST");
    EXPECT_EQ(seen[0].target, "/v1beta/models/gemini-3.5-flash:generateContent");
    // The order is compared as well as the presence: the key has to come before the content type.
    EXPECT_EQ(header_order(seen[0], {"x-goog-api-key", "Content-Type"}),
              (std::vector<std::string>{"x-goog-api-key", "Content-Type"}));
    EXPECT_EQ(seen[0].header("x-goog-api-key"), std::string(kKey));
    EXPECT_EQ(seen[0].header("Content-Type"), "application/json");
    // The whole body is compared, so an optional member that was not set may not show up, not even
    // as null.
    EXPECT_EQ(seen[0].body, R"({"contents":[{"role":"user","parts":[{"text":"hi"}]}]})");
    // The reply is moved from here, so nothing after this line may read it.
    auto text = GeminiClient::extract_text_response(std::move(*reply), "empty");
    ASSERT_TRUE(text);
    EXPECT_EQ(text->first, "the answer");
    // The fourth value stays unset because kGoodReply carries just three counts.
    EXPECT_EQ(text->second, (GeminiUsage{5, 3, 8, std::nullopt}));
}

// The status is judged before the body. Outside 200 to 299 the result is EXTERNAL_SERVICE_ERROR
// with the status and body in its text; inside that range a body that does not parse gives
// INVALID_RESPONSE_ERROR; with no response head at all it is HTTP_ERROR. The cases 299 and 300 sit
// on both sides of the boundary.
TEST_F(GeminiRequestsTest, GenerateContentSortsStatusesAndBrokenBodies) {
    struct Case {
        std::string name;
        Reply reply;
        std::string code;  // "(ok)" for success
        std::string detail;  // exact, or a prefix ending in ": "
    };
    // The parser's own reason follows this prefix. It is left out of the table, and the loop just
    // checks that something is there.
    const std::string parse = "Failed to parse Gemini response payload: ";
    const std::vector<Case> cases = {
        {"400", Reply::status(400, "{\"error\":\"bad\"}"), "EXTERNAL_SERVICE_ERROR",
         "Gemini generateContent failed with status 400 Bad Request: {\"error\":\"bad\"}"},
        {"429", Reply::status(429, "slow"), "EXTERNAL_SERVICE_ERROR",
         "Gemini generateContent failed with status 429 Too Many Requests: slow"},
        {"500 with its body cut short",
         Reply::raw("HTTP/1.1 500 Internal Server Error\r\nContent-Length: 50\r\nConnection: close\r\n\r\npartial"),
         "EXTERNAL_SERVICE_ERROR", "Gemini generateContent failed with status 500 Internal Server Error: "},
        {"299", Reply::status(299, kGoodReply), "(ok)", ""},
        {"300", Reply::status(300, "many"), "EXTERNAL_SERVICE_ERROR",
         "Gemini generateContent failed with status 300 Multiple Choices: many"},
        {"200 bad json", Reply::ok("{\"candidates\":", "application/json"), "INVALID_RESPONSE_ERROR", parse},
        {"200 cut short",
         Reply::raw("HTTP/1.1 200 OK\r\nContent-Length: 500\r\nConnection: close\r\n\r\n{\"candidates\":["),
         "INVALID_RESPONSE_ERROR", parse},
        {"dropped before any head", Reply::drop(), "HTTP_ERROR", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new API for each case means that its one scripted reply cannot be used up or followed
        // by another case's reply.
        FakeGeminiApi api(script([&](FakeGeminiApi::Script& s) { s.generate_content = {c.reply}; }));
        auto reply = generate(api);
        if (c.code == "(ok)") {
            EXPECT_TRUE(reply) << reply.error().to_string();
            continue;
        }
        ASSERT_FALSE(reply);
        EXPECT_EQ(reply.error().code(), c.code) << reply.error().to_string();
        // The ending ": " alone does not mark a prefix. The cut-short 500 has it too, but is
        // compared exactly: 7 of its 50 announced bytes arrive, the read fails, and the error then
        // shows an empty body instead of "partial".
        if (c.detail.ends_with(": ") && c.code == "INVALID_RESPONSE_ERROR") {
            EXPECT_TRUE(reply.error().detail().starts_with(c.detail)) << reply.error().detail();
            // The detail must be longer than the prefix, which proves that the parser's reason was
            // appended.
            EXPECT_GT(reply.error().detail().size(), c.detail.size());
        } else if (!c.detail.empty()) {
            EXPECT_EQ(reply.error().detail(), c.detail);
        }
    }
}

// No status ever arrives here, so the error is the same kind as for a connection dropped before
// the response head.
TEST_F(GeminiRequestsTest, ARefusedConnectionIsAnHttpError) {
    const tovalo::testing::RefusingLoopbackPort refusing;
    auto client = client_for(refusing.origin());
    // A default request is enough, since the connection fails before anything could read it.
    auto reply = run(client->execute_generate_content(std::string(kKey), "m", {}));
    ASSERT_FALSE(reply);
    EXPECT_EQ(reply.error().code(), "HTTP_ERROR");
}

TEST_F(GeminiRequestsTest, InteractionsUseTheirOwnAddressAndTexts) {
    // The fake hands out these replies in order, one per call, so the three calls below have to
    // stay in the same order as the list.
    FakeGeminiApi api(script([&](FakeGeminiApi::Script& s) { s.interactions = {Reply::status(400, "nope"), Reply::ok("[1", "application/json"),
                                        Reply::ok(R"({"output_text":"done"})", "application/json")}; }));
    auto client = client_for(api.origin());
    auto failed = run(client->execute_interaction(std::string(kKey), {}));
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().code(), "EXTERNAL_SERVICE_ERROR");
    EXPECT_EQ(failed.error().detail(), "Gemini interaction failed with status 400 Bad Request: nope");
    auto unreadable = run(client->execute_interaction(std::string(kKey), {}));
    ASSERT_FALSE(unreadable);
    EXPECT_EQ(unreadable.error().code(), "INVALID_RESPONSE_ERROR");
    EXPECT_TRUE(unreadable.error().detail().starts_with("Failed to parse Gemini interaction payload: "));
    auto ok = run(client->execute_interaction(std::string(kKey), {}));
    ASSERT_TRUE(ok) << ok.error().to_string();
    // An interaction carries its answer in `output_text`, not in candidates, and so has its own
    // extraction function.
    EXPECT_EQ(GeminiClient::extract_interaction_text_response(*ok), "done");
    const auto seen = api.requests_to("POST", "/v1beta/interactions");
    // Three calls gave three requests: neither the 400 nor the unreadable reply was retried.
    ASSERT_EQ(seen.size(), 3u);
    EXPECT_EQ(header_order(seen[0], {"x-goog-api-key", "Content-Type"}),
              (std::vector<std::string>{"x-goog-api-key", "Content-Type"}));
}

// Follows a good upload through its three steps: a start request that announces the file, one
// request with the bytes, and a poll that finds the file active.
TEST_F(GeminiRequestsTest, UploadStartsStreamsAndPollsOnce) {
    FakeGeminiApi api({});
    // The length, 10000 + 333 = 10333, appears in the headers below. The change of letter near the
    // end makes content that was cut, repeated or put in another order differ from the original.
    const std::string content = std::string(10000, 'a') + std::string(333, 'b');
    // file_of serves just to get a path in the temporary directory; the next statement writes the
    // real content, and its temporary stream closes at the semicolon, before the upload opens the
    // file.
    const auto path = file_of("clip.mp4", 0);
    std::ofstream(path, std::ios::binary) << content;
    auto file = upload(api, path);
    ASSERT_TRUE(file) << file.error().to_string();
    EXPECT_EQ(file->uri, api.file_uri());
    EXPECT_EQ(file->state, "PROCESSING");  // the upload reply's record, not the poll's

    const auto start = api.requests_to("POST", "/upload/v1beta/files");
    ASSERT_EQ(start.size(), 1u);
    const std::vector<std::string> start_headers = {"x-goog-api-key",
                                                    "X-Goog-Upload-Protocol",
                                                    "X-Goog-Upload-Command",
                                                    "X-Goog-Upload-Header-Content-Length",
                                                    "X-Goog-Upload-Header-Content-Type",
                                                    "Content-Type"};
    // Comparing with the wanted list itself proves that all six headers were sent, once each and
    // in this order.
    EXPECT_EQ(header_order(start[0], start_headers), start_headers);
    EXPECT_EQ(start[0].header("X-Goog-Upload-Protocol"), "resumable");
    EXPECT_EQ(start[0].header("X-Goog-Upload-Command"), "start");
    EXPECT_EQ(start[0].header("X-Goog-Upload-Header-Content-Length"), "10333");
    EXPECT_EQ(start[0].header("X-Goog-Upload-Header-Content-Type"), "video/mp4");
    // The display name is the bare file name; the directory it lies in is not sent.
    EXPECT_EQ(start[0].body, R"({"file":{"display_name":"clip.mp4"}})");

    const auto bytes = api.requests_to("POST", FakeGeminiApi::kUploadPath);
    ASSERT_EQ(bytes.size(), 1u);
    const std::vector<std::string> upload_headers = {"Content-Length", "X-Goog-Upload-Offset", "X-Goog-Upload-Command"};
    EXPECT_EQ(header_order(bytes[0], upload_headers), upload_headers);
    EXPECT_EQ(bytes[0].header("Content-Length"), "10333");
    EXPECT_EQ(bytes[0].header("X-Goog-Upload-Offset"), "0");
    // Both commands go in one request at offset 0, so the whole file travels at once and no
    // separate closing request follows.
    EXPECT_EQ(bytes[0].header("X-Goog-Upload-Command"), "upload, finalize");
    // The upload address belongs to a session that the start request opened with the key. The
    // request with the bytes must not repeat the key.
    EXPECT_FALSE(bytes[0].header("x-goog-api-key"));
    EXPECT_EQ(bytes[0].body, content);

    const auto polls = api.requests_to("GET", FakeGeminiApi::kFilePath);
    ASSERT_EQ(polls.size(), 1u);
    EXPECT_EQ(polls[0].header("x-goog-api-key"), std::string(kKey));
    // The first poll comes straight after the upload and a pause only lies between two polls, so
    // one poll means no pause.
    EXPECT_EQ(*pauses_, 0);
    // upload_file leaves the file on the service, since its caller still needs it; deleting it is
    // a separate call.
    EXPECT_TRUE(api.requests_to("DELETE", FakeGeminiApi::kFilePath).empty());
}

// Covers a name that cannot be sent as it is, a file without content and a file that does not
// exist.
TEST_F(GeminiRequestsTest, UploadNamesAndSizesOddFiles) {
    FakeGeminiApi api({});
    // The byte 0xFF never occurs in valid UTF-8, so this name cannot go into JSON text. The upload
    // goes ahead under the name "video.mp4" instead.
    ASSERT_TRUE(upload(api, file_of("clip\xff.mp4", 0)));
    ASSERT_TRUE(upload(api, file_of("empty.webm", 0)));
    const auto start = api.requests_to("POST", "/upload/v1beta/files");
    ASSERT_EQ(start.size(), 2u);
    EXPECT_EQ(start[0].body, R"({"file":{"display_name":"video.mp4"}})");
    // An empty file is not a special case: its length is announced as "0" and the request with the
    // bytes is still made, with an empty body.
    EXPECT_EQ(start[1].header("X-Goog-Upload-Header-Content-Length"), "0");
    const auto bytes = api.requests_to("POST", FakeGeminiApi::kUploadPath);
    ASSERT_EQ(bytes.size(), 2u);
    EXPECT_EQ(bytes[1].header("Content-Length"), "0");
    EXPECT_EQ(bytes[1].body, "");

    auto missing = upload(api, dir_.path() / "missing.mp4");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().code(), "FILE_SYSTEM_ERROR");
    // The message goes on with the path, which differs from run to run, so just its start is
    // compared.
    EXPECT_TRUE(missing.error().detail().starts_with("Failed to open video file '")) << missing.error().detail();
}

// Beside the error, each case gives the number of uploads, polls and pauses expected, which shows
// the step where the upload stopped.
TEST_F(GeminiRequestsTest, UploadFailuresStopAtTheirStep) {
    struct Case {
        std::string name;
        FakeGeminiApi::Script script;
        std::string code;
        std::string detail;  // exact, or a prefix ending in ": "
        std::size_t uploads;
        std::size_t polls;
        int pauses;
    };
    // A poll without a state counts as not ready yet, as does "PROCESSING", while "FAILED" ends
    // the wait at once. The state is case-sensitive: "active" leads to one more poll. When a list
    // is shorter than the number of polls its last entry repeats, so two entries are enough for
    // the 30 polls of the case that never settles.
    const std::vector<Case> cases = {
        {"no upload address", script([&](FakeGeminiApi::Script& s) { s.upload_address = FakeGeminiApi::UploadAddress::Missing; }), "INVALID_RESPONSE_ERROR",
         "Gemini upload session did not return X-Goog-Upload-URL", 0, 0, 0},
        {"malformed upload address", script([&](FakeGeminiApi::Script& s) { s.upload_address = FakeGeminiApi::UploadAddress::Malformed; }),
         "INVALID_RESPONSE_ERROR", "Gemini upload session URL header was invalid: ", 0, 0, 0},
        {"empty upload reply", script([&](FakeGeminiApi::Script& s) { s.upload_reply = FakeGeminiApi::UploadReply::EmptyObject; }), "INVALID_RESPONSE_ERROR",
         "Gemini upload response omitted file payload", 1, 0, 0},
        {"bad upload reply", script([&](FakeGeminiApi::Script& s) { s.upload_reply = FakeGeminiApi::UploadReply::BadJson; }), "INVALID_RESPONSE_ERROR",
         "Failed to parse Gemini upload response: ", 1, 0, 0},
        {"failed at the third poll", script([&](FakeGeminiApi::Script& s) { s.poll_states = {"PROCESSING", std::nullopt, "FAILED"}; }),
         "EXTERNAL_SERVICE_ERROR", "Gemini reported uploaded video processing failure", 1, 3, 2},
        {"never settles", script([&](FakeGeminiApi::Script& s) { s.poll_states = {std::nullopt, "PROCESSING"}; }), "EXTERNAL_SERVICE_ERROR",
         "Timed out waiting for Gemini uploaded video to become active", 1, 30, 29},
        {"active at the second poll", script([&](FakeGeminiApi::Script& s) { s.poll_states = {"active", "ACTIVE"}; }), "(ok)", "", 1, 2, 1},
    };
    // The pause counter belongs to the test and not to the case, so it is set back to zero each
    // time round. The request counts need no reset because the API is new.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        *pauses_ = 0;
        FakeGeminiApi api(c.script);
        auto file = upload(api, file_of("clip.mp4", 10));
        if (c.code == "(ok)") {
            EXPECT_TRUE(file) << file.error().to_string();
        } else {
            ASSERT_FALSE(file);
            EXPECT_EQ(file.error().code(), c.code);
            if (c.detail.ends_with(": "))
                EXPECT_TRUE(file.error().detail().starts_with(c.detail)) << file.error().detail();
            else
                EXPECT_EQ(file.error().detail(), c.detail);
        }
        EXPECT_EQ(api.requests_to("POST", FakeGeminiApi::kUploadPath).size(), c.uploads);
        EXPECT_EQ(api.requests_to("GET", FakeGeminiApi::kFilePath).size(), c.polls);
        // Pauses lie between polls, so there is one fewer: 3 polls need 2 pauses, and 30 polls
        // need 29.
        EXPECT_EQ(*pauses_, c.pauses);
        // A failed upload does not clean up after itself, not even when the bytes had already
        // arrived.
        EXPECT_TRUE(api.requests_to("DELETE", FakeGeminiApi::kFilePath).empty());
    }
}

// Polling and deletion send the key to the file's URI, and that URI comes from a reply or from the
// caller. The client must refuse one that is not on its own API origin before it sends anything
// there.
TEST_F(GeminiRequestsTest, AFileUriOffTheApiOriginGetsNoKey) {
    // A second fake with its own port. It records whatever reaches it, so its empty request list
    // at the end is the proof.
    FakeGeminiApi elsewhere({});
    const auto port = elsewhere.origin().substr(elsewhere.origin().rfind(':'));
    // Both addresses lead to the second fake. The other one spells the host as a name, so a
    // request sent there by mistake would still arrive and be seen.
    for (const std::string& uri :
         {elsewhere.file_uri(), "http://localhost" + port + std::string(FakeGeminiApi::kFilePath)}) {
        SCOPED_TRACE(uri);
        FakeGeminiApi api(script([&](FakeGeminiApi::Script& s) { s.file_uri = uri; }));
        auto file = upload(api, file_of("clip.mp4", 10));
        ASSERT_FALSE(file);
        EXPECT_EQ(file.error().code(), "VALIDATION_ERROR");
        EXPECT_EQ(file.error().detail(), "Gemini file URI is not on the Gemini API origin: " + uri);
        auto client = client_for(api.origin());
        // The upload never returned this URI as a success, so deletion is given it directly. It
        // has to make the same check by itself.
        auto deleted = run(client->delete_uploaded_file(std::string(kKey), uri));
        ASSERT_FALSE(deleted);
        EXPECT_EQ(deleted.error().code(), "VALIDATION_ERROR");
    }
    // Checked after the loop, so it covers the uploads and the deletions of both addresses.
    EXPECT_TRUE(elsewhere.requests().empty());
}

// The aim of a deletion is that the file is gone, so 404 counts as success just like 200. Other
// failures keep the status and the body in their text. An empty detail in the table marks success.
TEST_F(GeminiRequestsTest, DeletionAcceptsAFileAlreadyGone) {
    const std::vector<std::tuple<int, std::string>> cases = {
        {200, ""},
        {404, ""},
        {403, "Gemini file cleanup failed with status 403 Forbidden: delete answer"},
        {500, "Gemini file cleanup failed with status 500 Internal Server Error: delete answer"},
    };
    for (const auto& [status, detail] : cases) {
        SCOPED_TRACE(status);
        FakeGeminiApi api(script([&](FakeGeminiApi::Script& s) { s.delete_status = status; }));
        auto client = client_for(api.origin());
        auto deleted = run(client->delete_uploaded_file(std::string(kKey), api.file_uri()));
        if (detail.empty()) {
            EXPECT_TRUE(deleted) << deleted.error().to_string();
        } else {
            ASSERT_FALSE(deleted);
            EXPECT_EQ(deleted.error().code(), "EXTERNAL_SERVICE_ERROR");
            EXPECT_EQ(deleted.error().detail(), detail);
        }
        const auto seen = api.requests_to("DELETE", FakeGeminiApi::kFilePath);
        ASSERT_EQ(seen.size(), 1u);
        // The URI is on the API's own origin here, so the key is sent along.
        EXPECT_EQ(seen[0].header("x-goog-api-key"), std::string(kKey));
    }
}

// Adds a way to run the whole analysis, which picks inline data or the File API, asks for the
// generation and deletes what it uploaded.
class GeminiVideoAnalysisTest : public GeminiRequestsTest {
protected:
    // The default model has the prefix "google/", yet the tests look for requests under
    // "models/gemini-3.5-flash": the client has to drop the prefix before it builds the path.
    Result<std::pair<std::string, GeminiUsage>> analyze(FakeGeminiApi& api, const std::filesystem::path& path,
                                                        std::string model = "google/gemini-3.5-flash") {
        auto client = client_for(api.origin());
        // Files near the inline limit take seconds to read, encode and send
        // under the sanitizers on a loaded machine: the bound only catches a hang.
        auto result = platform::async::block_on(
            *rt_, client->analyze_video_file(std::string(kKey), std::move(model), path, "describe", "be brief", 0.5f, 2),
            std::chrono::minutes(5));
        // There are two results, one inside the other. The outer one just tells whether the task
        // finished in time, and a failure there is thrown, which GoogleTest reports as a failed
        // test. ASSERT macros cannot be used in a function that returns a value.
        if (!result) throw std::runtime_error("the analysis did not finish: " + result.error().message());
        // This is the client's own result. It may hold an error, and that is for the test to
        // judge.
        return std::move(*result);
    }
};

// Pins the boundary: one byte below the limit still goes inline, while a file of exactly the limit
// is uploaded first.
TEST_F(GeminiVideoAnalysisTest, SmallFilesGoInlineAndLargerOnesThroughTheFileApi) {
    {
        FakeGeminiApi api(script([&](FakeGeminiApi::Script& s) { s.generate_content = {Reply::ok(kGoodReply, "application/json")}; }));
        auto result = analyze(api, sparse_file_of("below.mp4", kInlineVideoLimitBytes - 1));
        ASSERT_TRUE(result) << result.error().to_string();
        EXPECT_EQ(result->first, "the answer");
        const auto seen = api.requests_to("POST", "/v1beta/models/gemini-3.5-flash:generateContent");
        ASSERT_EQ(seen.size(), 1u);
        // The sparse file reads as zeros, and three zero bytes encode to "AAAA" in Base64, so the
        // start of the data is known without building the whole text.
        EXPECT_NE(seen[0].body.find(R"("inlineData":{"mime_type":"video/mp4","data":"AAAA)"), std::string::npos);
        // One request in all means that there was no upload, no poll and no deletion.
        EXPECT_EQ(api.requests().size(), 1u);
    }
    {
        FakeGeminiApi api(script([&](FakeGeminiApi::Script& s) { s.generate_content = {Reply::ok(kGoodReply, "application/json")}; }));
        auto result = analyze(api, sparse_file_of("at.mp4", kInlineVideoLimitBytes));
        ASSERT_TRUE(result) << result.error().to_string();
        const auto seen = api.requests_to("POST", "/v1beta/models/gemini-3.5-flash:generateContent");
        ASSERT_EQ(seen.size(), 1u);
        // The generation has to name the URI that the upload returned, and the check below makes
        // sure that the content is not sent inline as well.
        EXPECT_NE(seen[0].body.find(R"("fileData":{"mime_type":"video/mp4","file_uri":")" + api.file_uri()),
                  std::string::npos);
        EXPECT_EQ(seen[0].body.find("inlineData"), std::string::npos);
        EXPECT_EQ(api.requests_to("POST", FakeGeminiApi::kUploadPath).size(), 1u);
        EXPECT_EQ(api.requests_to("DELETE", FakeGeminiApi::kFilePath).size(), 1u);
        // The deletion comes after the generation.
        EXPECT_EQ(api.requests().back().method, "DELETE");
    }
}

// Reading and encoding a file of up to the inline limit blocks: it waits for
// a thread of the blocking pool and never holds up the runtime's worker. With
// every thread of the pool taken, no request can leave until one is free.
TEST_F(GeminiVideoAnalysisTest, AnInlineFileIsReadAndEncodedOnTheBlockingPool) {
    FakeGeminiApi api(script([&](FakeGeminiApi::Script& s) { s.generate_content = {Reply::ok(kGoodReply, "application/json")}; }));
    const auto path = sparse_file_of("pooled.mp4", 4096);
    // A gate that holds pool threads. The tasks wait on copies of one shared future, and a single
    // set_value lets them all go. The destructor opens the gate too, so a test that returns early
    // does not leave threads waiting for ever.
    struct Blockers {
        std::promise<void> open;
        // Initialised from `open`, so it has to stay declared after it.
        std::shared_future<void> opened = open.get_future().share();
        std::shared_ptr<std::atomic<int>> busy = std::make_shared<std::atomic<int>>(0);
        bool released = false;
        void release() {
            // Setting a promise a second time throws. The flag makes the second call do nothing,
            // since release is called both by the test and by the destructor.
            if (!std::exchange(released, true)) open.set_value();
        }
        ~Blockers() { release(); }
    } blockers;
    // Blockers are added until one stays queued.
    for (int posted = 1; posted <= 1024; ++posted) {
        // The task captures the counter and the future, not `blockers`, because it may still be
        // queued when that object is gone. With a pool of four threads, the first four tasks raise
        // the count to 4; the fifth stays queued, the count does not reach 5 within two seconds,
        // and the loop ends with the pool full. The bound of 1024 stops the loop if the pool keeps
        // starting tasks.
        boost::asio::post(rt_->blocking_pool(),
                          [busy = blockers.busy, opened = blockers.opened] {
                              ++*busy;
                              opened.wait();
                          });
        if (!testing::eventually([&] { return blockers.busy->load() == posted; }, 2000ms)) break;
    }
    auto client = client_for(api.origin());
    // Starts the analysis without waiting for it: it cannot finish while the gate is closed, so
    // waiting here would block the test.
    auto started = testing::start(*rt_, client->analyze_video_file(std::string(kKey), "google/gemini-3.5-flash", path,
                                                                   "describe", "be brief", 0.5f, 2));
    // Had the file been read on the worker, its request would leave now.
    const bool sent_while_taken = testing::eventually([&] { return !api.requests().empty(); }, 2000ms);
    // Opened before the checks, since the analysis needs a pool thread to get on and
    // `started.wait()` depends on that.
    blockers.release();
    EXPECT_FALSE(sent_while_taken);
    ASSERT_TRUE(started.wait());
    auto result = started.take();
    ASSERT_TRUE(result) << result.error().to_string();
    EXPECT_EQ(result->first, "the answer");
    EXPECT_EQ(api.requests_to("POST", "/v1beta/models/gemini-3.5-flash:generateContent").size(), 1u);
}

// Both files are turned down on their metadata or name alone, so the API sees no request.
TEST_F(GeminiVideoAnalysisTest, ChecksTheFileBeforeReadingOrSending) {
    FakeGeminiApi api({});
    const auto missing = dir_.path() / "missing.mkv";
    // This name has an unsupported extension as well. The file system error shows that the
    // metadata is read before the extension is looked at.
    auto gone = analyze(api, missing);
    ASSERT_FALSE(gone);
    EXPECT_EQ(gone.error().code(), "FILE_SYSTEM_ERROR");
    EXPECT_EQ(gone.error().detail(),
              "Failed to read video metadata '" + missing.string() + "': No such file or directory");
    // The message says ".mkv" for a file named "clip.MKV", so the extension is put in lower case
    // before it is compared.
    auto mkv = analyze(api, file_of("clip.MKV", 10));
    ASSERT_FALSE(mkv);
    EXPECT_EQ(mkv.error().code(), "VALIDATION_ERROR");
    EXPECT_EQ(mkv.error().detail(), "Unsupported Gemini video extension: .mkv");
    EXPECT_TRUE(api.requests().empty());
}

// Once the upload has become active, the file must be deleted exactly once, whether the generation
// failed, was cut off or succeeded. The outcome of the generation decides the result and not that
// of the deletion.
TEST_F(GeminiVideoAnalysisTest, TheUploadIsDeletedWhateverTheGenerationGave) {
    struct Case {
        std::string name;
        Reply generation;
        int delete_status;
        std::string code;  // "(ok)" for the answer
    };
    const std::vector<Case> cases = {
        {"generation 500", Reply::status(500, "down"), 200, "EXTERNAL_SERVICE_ERROR"},
        {"max tokens", Reply::ok(kMaxTokensReply, "application/json"), 200, "TOKEN_LIMIT_EXCEEDED_ERROR"},
        {"failed cleanup is only logged", Reply::ok(kGoodReply, "application/json"), 500, "(ok)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Taking the capture ends it: check what came so far and start anew.
        EXPECT_EQ(platform::log::capture_take().find(kKey), std::string::npos);
        // A new capture is needed for TearDown to have something to take. It also means that the
        // log check below sees the lines of the current case alone.
        platform::log::capture_start();
        FakeGeminiApi api(script([&](FakeGeminiApi::Script& s) { s.generate_content = {c.generation}; s.delete_status = c.delete_status; }));
        // Ten bytes above the limit, so the file goes through the File API and there is something
        // to delete.
        auto result = analyze(api, sparse_file_of("big.mp4", kInlineVideoLimitBytes + 10));
        if (c.code == "(ok)") {
            ASSERT_TRUE(result) << result.error().to_string();
            EXPECT_EQ(result->first, "the answer");
            // Peeking leaves the capture running, so TearDown can still search the same lines for
            // the key.
            EXPECT_NE(platform::log::capture_peek().find("Failed to delete uploaded Gemini file '" + api.file_uri() +
                                                         "' after analysis: "),
                      std::string::npos);
        } else {
            ASSERT_FALSE(result);
            EXPECT_EQ(result.error().code(), c.code);
        }
        EXPECT_EQ(api.requests_to("DELETE", FakeGeminiApi::kFilePath).size(), 1u);
    }
}

TEST_F(GeminiVideoAnalysisTest, AFileThatNeverBecomesActiveIsNotAnalysed) {
    // The one entry repeats for each poll, so the wait runs to its end without the file ever
    // becoming active.
    FakeGeminiApi api(script([&](FakeGeminiApi::Script& s) { s.poll_states = {"PROCESSING"}; }));
    auto result = analyze(api, sparse_file_of("big.mp4", kInlineVideoLimitBytes));
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().detail(), "Timed out waiting for Gemini uploaded video to become active");
    EXPECT_TRUE(api.requests_to("POST", "/v1beta/models/gemini-3.5-flash:generateContent").empty());
    // The error comes from the upload step, before the part of the analysis that deletes, so
    // neither a generation nor a deletion is sent.
    EXPECT_TRUE(api.requests_to("DELETE", FakeGeminiApi::kFilePath).empty());
}

} // namespace
} // namespace tovalo::api_clients::gemini_client
