// The sign-in session file, the token beside it in the secret store, and the
// start-up restore that the file allows.
#include "auth/auth_session.hpp"

#include "auth/device_link/session_persistence.hpp"
#include "auth/startup_session.hpp"
#include "auth/token_manager.hpp"
#include "platform/encoding/base64.hpp"
#include "platform/log/log.hpp"
#include "support/async_runtime.hpp"
#include "support/fake_secret_store.hpp"
#include "support/recording_app_handle.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <limits>
#include <sstream>
#include <sys/stat.h>

namespace tovalo::auth::auth_session {
namespace {

namespace fs = std::filesystem;
using tovalo::testing::FakeSecretStore;
using Op = FakeSecretStore::Op;

// The service name the token is filed under, with the account "default". It has to match what
// TokenManager uses, or value() finds nothing and put() plants a token that a restore does not
// see.
constexpr std::string_view kService = "app.tovalo.preview";

// Builds a three-part token whose middle part is unpadded URL-safe base64 of the claims. The exp
// text is pasted in without quotes, so token_with_exp("1") carries {"sub":"u1","exp":1} and a test
// can pass numbers at the very edge of the 64-bit range.
std::string token_with_exp(std::string_view exp) {
    return "eyJhbGciOiJub25lIn0." +
           platform::encoding::base64_encode(fmt::format(R"({{"sub":"u1","exp":{}}})", exp),
                                          platform::encoding::Base64Alphabet::UrlSafe,
                                          platform::encoding::Base64Padding::Unpadded) +
           ".c2ln";
}

// The last field is the absent sign-in provider; the session file writes it as "authProvider":
// null and does not leave the key out.
runtime::FrontendUser user() { return {"u1", "ada@example.test", "Ada", "user", std::nullopt}; }

// Joins a real TokenManager to a fake secret store and a temporary application folder. Tests act
// through persist() and snapshot(), then look behind them: at the store for the token, at the file
// for the session, and at the captured log.
class AuthSessionTest : public ::testing::Test {
protected:
    // The manager is registered with the handle as well as passed to the calls. The filter has to
    // let info lines through, since several tests look for them in the capture.
    void SetUp() override {
        app_->manage<TokenManager>(tokens_);
        platform::log::set_filter("warn,app=info,app::auth=debug");
        platform::log::capture_start();
    }
    // Filter and capture belong to the log module, not to this object, so they would carry over
    // into the next test if they were not put back here.
    void TearDown() override {
        platform::log::capture_take();
        platform::log::set_filter(platform::log::kDefaultFilter);
    }

    fs::path dir() const { return app_->directories().local_data; }
    fs::path file() const { return dir() / kSessionFileName; }
    // Reads in binary, so a comparison covers the exact bytes. A file that cannot be opened gives
    // an empty string, not a failure.
    std::string content(const fs::path& path) const {
        std::ifstream in(path, std::ios::binary);
        std::ostringstream out;
        out << in.rdbuf();
        return out.str();
    }
    // Makes the folder first, because an ofstream does not create one. An existing file is
    // replaced whole, which lets a test write the same path repeatedly.
    void write_file(const fs::path& path, std::string_view text) const {
        fs::create_directories(path.parent_path());
        std::ofstream(path, std::ios::binary) << text;
    }
    // Runs the asynchronous persist_session on the test's runtime and hands back its result, so
    // tests read as plain sequential code.
    Result<AuthSessionSnapshot> persist(std::string token, std::optional<runtime::FrontendUser> u,
                                        std::optional<std::string> server) {
        return tovalo::testing::run(*rt_, persist_session(app_, tokens_, std::move(token), std::move(u), std::move(server)));
    }
    Result<std::optional<AuthSessionSnapshot>> snapshot() {
        return tovalo::testing::run(*rt_, load_session_snapshot(app_, tokens_));
    }
    // The mask 07777 keeps the set-id and sticky bits as well as the permissions, so an unexpected
    // special bit also breaks a comparison with 0600 or 0700.
    static unsigned mode_of(const fs::path& path) {
        struct stat st {};
        ::stat(path.c_str(), &st);
        return st.st_mode & 07777;
    }

    // Declared first because app_ takes its path while being built. Members go in reverse order,
    // so the folder also outlives the handle that points into it.
    tovalo::testing::TempDir temp_;
    std::unique_ptr<platform::async::Runtime> rt_ = tovalo::testing::make_runtime();
    std::shared_ptr<tovalo::testing::RecordingAppHandle> app_ =
        std::make_shared<tovalo::testing::RecordingAppHandle>(temp_.path());
    // Tests keep their own pointer to the store that tokens_ uses, to inject failures and to read
    // entries without going through the manager. It must be declared before tokens_, which is
    // built from it.
    std::shared_ptr<FakeSecretStore> store_ = std::make_shared<FakeSecretStore>();
    std::shared_ptr<TokenManager> tokens_ = TokenManager::create(store_);
};

TEST_F(AuthSessionTest, PersistStoresTheTokenAndWritesThePrivateFile) {
    const std::string token = token_with_exp("1700000000");
    // With the mask at 0, the modes checked below must come from the code itself. Under a mask of
    // 077, a plain 0666 create would show 0600 as well and prove nothing. The mask is
    // process-wide, so it is put back before the first assertion that can leave the test.
    const mode_t old_mask = ::umask(0);
    auto persisted = persist(token, std::nullopt, "https://eu.example.test");
    ::umask(old_mask);
    ASSERT_TRUE(persisted) << persisted.error().to_string();
    EXPECT_EQ(store_->value(kService, "default"), token);
    // The token's exp is in seconds and the file holds milliseconds: 1700000000 becomes
    // 1700000000000. Without a user nothing has been confirmed, so lastValidatedAt is null. The
    // token itself is not in the file.
    EXPECT_EQ(content(file()), "{\n"
                               "  \"user\": null,\n"
                               "  \"tokenExpiresAt\": 1700000000000,\n"
                               "  \"serverUrl\": \"https://eu.example.test\",\n"
                               "  \"lastValidatedAt\": null\n"
                               "}");
    EXPECT_EQ(mode_of(dir()), 0700u);
    EXPECT_EQ(mode_of(file()), 0600u);
    EXPECT_EQ(to_json_text(*persisted), R"({"hasToken":true,"user":null,"tokenExpiresAt":1700000000000,)"
                                        R"("serverUrl":"https://eu.example.test","lastValidatedAt":null})");
    EXPECT_NE(platform::log::capture_peek().find(
                  "INFO app::auth::auth_session: Persisted desktop auth session (has_user=false, has_expiry=true)"),
              std::string::npos);

    // With a user: confirmed now; the user's keys in their own order.
    const auto before = current_timestamp_millis();
    auto with_user = persist(token, user(), std::nullopt);
    ASSERT_TRUE(with_user);
    ASSERT_TRUE(with_user->last_validated_at);
    // The stamp must lie between two clock readings taken around the call. Both ends are
    // inclusive, as all three may fall in the same millisecond.
    EXPECT_GE(*with_user->last_validated_at, before);
    EXPECT_LE(*with_user->last_validated_at, current_timestamp_millis());
    const auto read = read_persisted_session(*app_);
    ASSERT_TRUE(read && *read);
    EXPECT_EQ((*read)->user, user());
    // The first persist stored a server. Its absence here shows that a later persist replaces the
    // session and does not merge into it.
    EXPECT_EQ((*read)->server_url, std::nullopt);
    EXPECT_NE(content(file()).find("\"user\": {\n    \"id\": \"u1\",\n    \"email\": \"ada@example.test\",\n    "
                                   "\"name\": \"Ada\",\n    \"role\": \"user\",\n    \"authProvider\": null\n  },"),
              std::string::npos)
        << content(file());
    // Reading the capture with peek leaves it in place, so this covers both persists: the token's
    // text must not reach the log.
    EXPECT_EQ(platform::log::capture_peek().find(token), std::string::npos);
}

TEST_F(AuthSessionTest, AStoreFailureWritesNoFileAndAFileFailureKeepsTheToken) {
    // The token is stored before the file is written. A refused store therefore stops the call
    // early, and no file is left that would claim a session without a token.
    store_->fail(Op::Write, "locked");
    auto refused = persist(token_with_exp("1"), user(), std::nullopt);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().detail(), "Failed to store token: locked");
    EXPECT_FALSE(fs::exists(file()));

    store_->fail(Op::Write, std::nullopt);
    fs::create_directories(file()); // a folder where the file goes
    auto unwritable = persist(token_with_exp("2"), user(), std::nullopt);
    ASSERT_FALSE(unwritable);
    EXPECT_EQ(unwritable.error().code(), "STORAGE_ERROR");
    // The token of the second call is kept although its file could not be written: the stored
    // token is not rolled back. The differing exp values tell the two calls apart.
    EXPECT_EQ(store_->value(kService, "default"), token_with_exp("2"));
}

TEST_F(AuthSessionTest, ExpiryFromTheTokenSaturatesOrIsNull) {
    constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
    constexpr auto kMin = std::numeric_limits<std::int64_t>::min();
    // The largest 64-bit value is 9223372036854775807. Here 9223372036854775 s times 1000 ends in
    // 775000 and still fits; one second more would end in 776000, so the next case is held at the
    // maximum. The negative case meets the minimum the same way.
    EXPECT_EQ(token_expiry_millis(token_with_exp("9223372036854775")), 9223372036854775000);
    EXPECT_EQ(token_expiry_millis(token_with_exp("9223372036854776")), kMax);
    EXPECT_EQ(token_expiry_millis(token_with_exp("9223372036854775807")), kMax);
    EXPECT_EQ(token_expiry_millis(token_with_exp("-9223372036854776")), kMin);
    EXPECT_EQ(token_expiry_millis(token_with_exp("-1")), -1000);
    EXPECT_EQ(token_expiry_millis("opaque"), std::nullopt);
}

TEST_F(AuthSessionTest, TheSnapshotNeedsATokenAndPrefersTheFilesExpiry) {
    // A session file alone is not a session: with no token the snapshot succeeds but is empty.
    write_file(file(), R"({"tokenExpiresAt": 5, "serverUrl": "https://s.test"})");
    auto none = snapshot();
    ASSERT_TRUE(none);
    EXPECT_EQ(*none, std::nullopt);

    ASSERT_TRUE(tovalo::testing::run(*rt_, tokens_->set(token_with_exp("100"))));
    auto from_file = snapshot();
    ASSERT_TRUE(from_file && *from_file);
    // The token says 100 s, which would be 100000 ms, so the 5 can only come from the file.
    EXPECT_EQ((*from_file)->token_expires_at, 5);
    EXPECT_EQ((*from_file)->server_url, "https://s.test");

    fs::remove(file());
    auto from_token = snapshot();
    ASSERT_TRUE(from_token && *from_token);
    EXPECT_EQ(**from_token, (AuthSessionSnapshot{std::nullopt, 100000, std::nullopt, std::nullopt}));

    // A token whose expiry cannot be read still counts as a token. The snapshot is present and
    // just lacks the expiry.
    ASSERT_TRUE(tovalo::testing::run(*rt_, tokens_->set(std::string("not.a-jwt"))));
    auto unreadable = snapshot();
    ASSERT_TRUE(unreadable && *unreadable);
    EXPECT_EQ((*unreadable)->token_expires_at, std::nullopt);

    // An empty object is a valid file in which each field is absent. The unreadable token is still
    // set, so it offers no expiry either.
    write_file(file(), "{}");
    auto empty = snapshot();
    ASSERT_TRUE(empty && *empty);
    EXPECT_EQ(to_json_text(**empty),
              R"({"hasToken":true,"user":null,"tokenExpiresAt":null,"serverUrl":null,"lastValidatedAt":null})");
}

TEST_F(AuthSessionTest, AnInvalidFileIsDeletedAndCountsAsAbsent) {
    // In order: not an object, an unclosed object, text after the object, a repeated key, a
    // fractional number, a number given as a string, a user without all its fields, and an empty
    // file.
    const std::string_view invalid[] = {
        "[]",
        R"({"user": null, "serverUrl": "https://s.test")",
        R"({"serverUrl": "https://s.test"} trailing)",
        R"({"serverUrl": "a", "serverUrl": "b"})",
        R"({"tokenExpiresAt": 1.5})",
        R"({"tokenExpiresAt": "5"})",
        R"({"user": {"id": "u1", "email": "e"}})",
        "",
    };
    for (auto text : invalid) {
        // Each round writes the file anew, as the read before it deleted it, and drains the log so
        // that the warning found below belongs to this text.
        write_file(file(), text);
        (void)platform::log::capture_drain();
        auto read = read_persisted_session(*app_);
        ASSERT_TRUE(read) << text;
        EXPECT_EQ(*read, std::nullopt) << text;
        EXPECT_FALSE(fs::exists(file())) << text;
        EXPECT_NE(platform::log::capture_peek().find("WARN app::auth::auth_session: Failed to parse persisted auth "
                                                     "session \"" + file().string() + "\": "),
                  std::string::npos)
            << text;
        EXPECT_NE(platform::log::capture_peek().find(". Removing invalid file."), std::string::npos);
    }
    // Unknown keys are ignored; whitespace after the object is fine.
    write_file(file(), "{\"extra\": [1], \"lastValidatedAt\": -3}\n\n");
    auto read = read_persisted_session(*app_);
    ASSERT_TRUE(read && *read);
    // A negative time is taken as it is; the reader checks the type, not the range.
    EXPECT_EQ((*read)->last_validated_at, -3);
}

// The byte FF cannot occur in UTF-8. Unlike text that fails to parse, this counts as a read error:
// the caller gets STORAGE_ERROR, and the file is kept. The second round shows that the first one
// neither removed the file nor changed the answer.
TEST_F(AuthSessionTest, AFileThatIsNotUtf8FailsEverySnapshotAndStays) {
    ASSERT_TRUE(tovalo::testing::run(*rt_, tokens_->set(token_with_exp("1"))));
    write_file(file(), "{\"serverUrl\": \"\xFF\"}");
    for (int i = 0; i < 2; ++i) {
        auto failed = snapshot();
        ASSERT_FALSE(failed);
        EXPECT_EQ(failed.error().code(), "STORAGE_ERROR");
        EXPECT_EQ(failed.error().detail().rfind("Failed to read persisted auth session \"" + file().string() + "\": ", 0),
                  0u)
            << failed.error().detail();
        EXPECT_TRUE(fs::exists(file()));
    }
    ASSERT_TRUE(persist(token_with_exp("1"), std::nullopt, std::nullopt)); // a write replaces it
    EXPECT_TRUE(snapshot());
}

TEST_F(AuthSessionTest, AStaleTemporaryFileGoesWithTheNextWriteOrRemoval) {
    // Half an object under the temporary name is what an interrupted write could leave behind.
    // Both a successful write and a removal must end with that name gone.
    write_file(dir() / kTempFileName, "{\"half");
    ASSERT_TRUE(write_persisted_session(*app_, PersistedAuthSession{}));
    EXPECT_FALSE(fs::exists(dir() / kTempFileName));
    write_file(dir() / kTempFileName, "{\"half");
    ASSERT_TRUE(remove_persisted_session(*app_));
    EXPECT_FALSE(fs::exists(dir() / kTempFileName));
    EXPECT_FALSE(fs::exists(file()));
    ASSERT_TRUE(remove_persisted_session(*app_)); // nothing left: still success
}

TEST_F(AuthSessionTest, ClearSessionRemovesTokenEntryAndBothSessionFiles) {
    namespace link = tovalo::auth::device_link::session_persistence;
    ASSERT_TRUE(persist(token_with_exp("1"), user(), "https://s.test"));
    // The device-link session has its own file in the same folder, and clearing the sign-in
    // session must take it along.
    link::save_session(*app_, {std::string("s-1"), std::string("resume")});
    const auto link_file = dir() / link::kSessionFileName;
    ASSERT_TRUE(fs::exists(link_file));

    ASSERT_TRUE(tovalo::testing::run(*rt_, clear_session(app_, tokens_)));
    EXPECT_EQ(tovalo::testing::run(*rt_, tokens_->get()), std::nullopt);
    EXPECT_EQ(store_->value(kService, "default"), std::nullopt);
    EXPECT_FALSE(fs::exists(file()));
    EXPECT_FALSE(fs::exists(link_file));
    EXPECT_NE(platform::log::capture_peek().find("Cleared persisted desktop auth session"), std::string::npos);
}

TEST_F(AuthSessionTest, ARefusingStoreStillLosesTheMarkerOnClear) {
    namespace link = tovalo::auth::device_link::session_persistence;
    ASSERT_TRUE(persist(token_with_exp("1"), user(), "https://s.test"));
    link::save_session(*app_, {std::string("s-1"), std::string("resume")});
    // The failure is reported, but it does not stop the rest of the clean-up: the token in memory
    // and both files still go.
    store_->fail(Op::Remove, "locked");
    auto cleared = tovalo::testing::run(*rt_, clear_session(app_, tokens_));
    ASSERT_FALSE(cleared);
    EXPECT_EQ(cleared.error().detail(), "Failed to clear token: locked");
    EXPECT_EQ(tovalo::testing::run(*rt_, tokens_->get()), std::nullopt);
    // Without the marker the next start does not bring the token back.
    EXPECT_FALSE(fs::exists(file()));
    EXPECT_FALSE(fs::exists(dir() / link::kSessionFileName));
    EXPECT_FALSE(has_persisted_session_marker(*app_).value());
}

// The next start of the program: a new TokenManager over the same store.
class StartupRestoreTest : public AuthSessionTest {
protected:
    // Only the folder and the store carry over; the handle and the manager are new, so nothing
    // held in memory can answer. The log is drained to leave just the lines of this start. The
    // result is true when a token was restored.
    bool restart() {
        auto next = std::make_shared<tovalo::testing::RecordingAppHandle>(temp_.path());
        next_tokens_ = TokenManager::create(store_);
        next->manage<TokenManager>(next_tokens_);
        (void)platform::log::capture_drain();
        return tovalo::testing::run(*rt_, load_persisted_token_or_continue(next));
    }
    // Kept so that a test can ask what the new process holds; the next restart() replaces it.
    std::shared_ptr<TokenManager> next_tokens_;
};

TEST_F(StartupRestoreTest, TheMarkerBringsTheStoredTokenBack) {
    const std::string token = token_with_exp("1700000000");
    ASSERT_TRUE(persist(token, user(), "https://s.test"));
    EXPECT_TRUE(restart());
    EXPECT_EQ(tovalo::testing::run(*rt_, next_tokens_->get()), token);
    const std::string log = platform::log::capture_peek();
    EXPECT_NE(log.find("INFO app::auth::startup_session: Restored persisted auth token from keyring"), std::string::npos);
    EXPECT_NE(log.find("INFO app::auth::token_manager: Initializing TokenManager and loading token from keyring"),
              std::string::npos);
}

TEST_F(StartupRestoreTest, WithoutTheMarkerTheStoreIsNotRead) {
    // Put straight into the store, so a token exists but no session file was ever written.
    store_->put(kService, "default", token_with_exp("1"));
    EXPECT_FALSE(restart());
    // Counted before the get() below, so it covers the restart alone. That get() then finds
    // nothing either, although the store holds a token: a skipped restore leaves the process
    // signed out.
    EXPECT_EQ(store_->calls(Op::Read), 0u);
    EXPECT_EQ(tovalo::testing::run(*rt_, next_tokens_->get()), std::nullopt);
    EXPECT_NE(platform::log::capture_peek().find(
                  "INFO app::auth::startup_session: No persisted auth session marker found; skipping startup keyring "
                  "restore"),
              std::string::npos);
}

TEST_F(StartupRestoreTest, AMarkerWithoutATokenOrAFailingStoreGoesOnSignedOut) {
    write_file(file(), "{}");
    EXPECT_FALSE(restart());
    EXPECT_NE(platform::log::capture_peek().find("INFO app::auth::startup_session: No persisted auth token found in "
                                                 "keyring"),
              std::string::npos);

    // The marker from the first half is still there, so the store is read again. C3 opens a
    // two-byte UTF-8 sequence that never ends; the bad entry is logged as an error, and the start
    // goes on with false.
    store_->put(kService, "default", "\xC3");
    EXPECT_FALSE(restart());
    const std::string log = platform::log::capture_peek();
    EXPECT_NE(log.find("ERROR app::auth::startup_session: TokenManager initialization failed: Storage error: Stored "
                       "token is not valid UTF-8: "),
              std::string::npos)
        << log;
    EXPECT_NE(log.find("WARN app::auth::startup_session: Continuing without persisted token; user can authenticate "
                       "through the UI"),
              std::string::npos);
}

} // namespace
} // namespace tovalo::auth::auth_session
