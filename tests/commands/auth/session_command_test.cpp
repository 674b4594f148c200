// "get_auth_session_snapshot" as the page calls it.
#include "commands/auth/session.hpp"

#include "auth/auth_session.hpp"
#include "commands/auth/auth_command_fixture.hpp"
#include "platform/encoding/base64.hpp"
#include "support/async_runtime.hpp"

#include <fstream>

namespace tovalo::commands::auth::session {
namespace {

// Drives the snapshot command with its two inputs set apart: a token put into the token store and
// the JSON text of auth_session.json in the local data folder. Each test fixes both inputs, then
// compares the exact JSON that comes back.
class SessionCommandTest : public AuthCommandTest {
protected:
    void write_session_file(std::string_view text) {
        std::filesystem::create_directories(shell_->directories().local_data);
        std::ofstream(shell_->directories().local_data / "auth_session.json", std::ios::binary) << text;
    }
    void sign_in(std::string token) { ASSERT_TRUE(tovalo::testing::run(*rt_, tokens_->set(std::move(token)))); }
    std::unique_ptr<platform::async::Runtime> rt_ = tovalo::testing::make_runtime();
};

// Without a stored token the answer is a successful JSON null, whatever the file holds.
TEST_F(SessionCommandTest, NullWithoutATokenEvenWithAFile) {
    write_session_file(R"({"serverUrl":"https://s.test"})");
    auto answer = call("get_auth_session_snapshot");
    ASSERT_TRUE(answer.ok) << answer.json;
    EXPECT_EQ(answer.json, "null");
}

TEST_F(SessionCommandTest, TheSnapshotOfASignedInSession) {
    // The middle part carries exp in seconds; the answer gives milliseconds, so 1700000000 becomes
    // 1700000000000.
    const std::string token =
        "h." +
        platform::encoding::base64_encode(std::string_view(R"({"exp":1700000000})"), platform::encoding::Base64Alphabet::UrlSafe,
                                       platform::encoding::Base64Padding::Unpadded) +
        ".s";
    sign_in(token);
    auto without_file = call("get_auth_session_snapshot");
    ASSERT_TRUE(without_file.ok);
    EXPECT_EQ(without_file.json, R"({"hasToken":true,"user":null,"tokenExpiresAt":1700000000000,"serverUrl":null,)"
                                 R"("lastValidatedAt":null})");

    // The keys are shuffled and name and authProvider left out: the answer keeps its own key order
    // and fills absent fields with null.
    write_session_file(R"({"lastValidatedAt":7,"user":{"role":"admin","id":"u1","email":"e@x.test"},"serverUrl":"https://s.test"})");
    auto with_file = call("get_auth_session_snapshot");
    ASSERT_TRUE(with_file.ok);
    EXPECT_EQ(with_file.json,
              R"({"hasToken":true,"user":{"id":"u1","email":"e@x.test","name":null,"role":"admin","authProvider":null},)"
              R"("tokenExpiresAt":1700000000000,"serverUrl":"https://s.test","lastValidatedAt":7})");
    // The token must not reach the page.
    EXPECT_EQ(with_file.json.find(token), std::string::npos);

    // The byte 0xFF is not valid UTF-8, so this file yields an error, not null fields.
    write_session_file("{\"serverUrl\":\"\xFF\"}");
    auto unreadable = call("get_auth_session_snapshot");
    ASSERT_FALSE(unreadable.ok);
    EXPECT_EQ(json_of(unreadable)["code"], "STORAGE_ERROR");
}

} // namespace
} // namespace tovalo::commands::auth::session
