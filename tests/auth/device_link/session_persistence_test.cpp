/*
 * Runs the device-link session file functions against a real temporary directory, then checks the
 * bytes on disk, the file modes and the captured log text. The fixture points a recording app
 * handle at that directory, and its helpers read and write the file directly, so a test can plant
 * content that save_session would not write. Saving and clearing are judged by their effects on
 * disk and in the log, while loading also gives an optional session. Log checks put capture_start
 * and capture_take around the calls concerned, so earlier lines do not mix in.
 */
#include "auth/device_link/session_persistence.hpp"

#include "platform/log/log.hpp"
#include "support/recording_app_handle.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>

namespace tovalo::auth::device_link::session_persistence {
namespace {

namespace fs = std::filesystem;

class SessionFile : public ::testing::Test {
protected:
    // Debug level is needed because MissingFile expects a DEBUG line.
    void SetUp() override {
        platform::log::set_filter("debug");
        app_ = std::make_shared<testing::RecordingAppHandle>(tmp_.path());
    }
    void TearDown() override { platform::log::set_filter(platform::log::kDefaultFilter); }

    fs::path file() const { return app_->directories().local_data / kSessionFileName; }
    // The data directory does not exist until something creates it, hence the create step. Opening
    // the stream truncates, so a second call replaces the whole content, which the table-driven
    // tests rely on.
    void write(std::string_view text) {
        fs::create_directories(file().parent_path());
        std::ofstream(file(), std::ios::binary) << text;
    }
    // A missing file reads as an empty string, just like an empty one, so deletion is checked with
    // fs::exists instead.
    std::string read() const {
        std::ifstream in(file(), std::ios::binary);
        std::ostringstream s;
        s << in.rdbuf();
        return s.str();
    }
    // The mask drops the file type bits: a regular file with st_mode 0100600 compares as 0600.
    static mode_t mode_of(const fs::path& p) {
        struct stat st {};
        EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
        return st.st_mode & 07777;
    }

    testing::TempDir tmp_;
    std::shared_ptr<testing::RecordingAppHandle> app_;
};

TEST_F(SessionFile, RoundTripsPrettyPrintedAndPrivate) {
    // The directory must not exist yet, so that the 0700 checked below is the mode save_session
    // gave it.
    ASSERT_FALSE(fs::exists(app_->directories().local_data));
    // With a umask of 077, a file created as 0666 would come out as 0600 anyway. Clearing the
    // umask makes the modes below the work of save_session alone.
    const mode_t old_umask = ::umask(0);
    platform::log::capture_start();
    save_session(*app_, {"s-1", "secret-token"});
    const std::string log = platform::log::capture_take();
    ::umask(old_umask);
    EXPECT_EQ(read(), "{\n  \"sessionId\": \"s-1\",\n  \"resumeToken\": \"secret-token\"\n}");
    EXPECT_EQ(mode_of(file()), 0600u);
    EXPECT_EQ(mode_of(app_->directories().local_data), 0700u);
    EXPECT_NE(log.find("Saved session to disk: session_id=s-1"), std::string::npos) << log;
    EXPECT_EQ(log.find("secret-token"), std::string::npos) << log;

    platform::log::capture_start();
    EXPECT_EQ(load_session(*app_), (DeviceLinkSession{"s-1", "secret-token"}));
    const std::string load_log = platform::log::capture_take();
    EXPECT_NE(load_log.find("Loaded persisted session: session_id=s-1"), std::string::npos) << load_log;
    EXPECT_EQ(load_log.find("secret-token"), std::string::npos) << load_log;

    // Absent values are left out rather than written as null, and the file itself stays.
    save_session(*app_, {});
    EXPECT_EQ(read(), "{}");
}

// The mode passed when opening a file counts only on creation, so a file that already exists with
// wider permissions needs its own check, for saving and for clearing credentials.
TEST_F(SessionFile, AnExistingFileEndsUpOwnerOnly) {
    write("{}");
    ASSERT_EQ(::chmod(file().c_str(), 0644), 0);
    save_session(*app_, {"s", "t"});
    EXPECT_EQ(mode_of(file()), 0600u);
    ASSERT_EQ(::chmod(file().c_str(), 0666), 0);
    clear_session_credentials(*app_);
    EXPECT_EQ(read(), "{}");
    EXPECT_EQ(mode_of(file()), 0600u);
}

TEST_F(SessionFile, LoadingValidFiles) {
    // Unknown keys are ignored and null counts as absent. An empty sessionId is kept as an empty
    // string, yet is reported as lacking credentials.
    const struct {
        const char* text;
        DeviceLinkSession expected;
        const char* log;
    } cases[] = {
        {"{}", {}, "Loaded persisted session metadata without resume credentials"},
        {R"({"sessionId":"a","resumeToken":"t","other":[1]})", {"a", "t"}, "Loaded persisted session: session_id=a"},
        {R"({"sessionId":"","resumeToken":"t"})", {"", "t"}, "Loaded persisted session metadata without resume credentials"},
        {R"({"sessionId":null,"resumeToken":null})", {}, "Loaded persisted session metadata without resume credentials"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        write(c.text);
        platform::log::capture_start();
        EXPECT_EQ(load_session(*app_), c.expected);
        const std::string log = platform::log::capture_take();
        EXPECT_NE(log.find(std::string("INFO ") ), std::string::npos) << log;
        EXPECT_NE(log.find(c.log), std::string::npos) << log;
        EXPECT_TRUE(fs::exists(file()));
    }
}

TEST_F(SessionFile, InvalidFilesAreDeletedOnLoadButLeftByCredentialClearing) {
    // Wrong type, duplicate key, a non-object, truncated JSON and an empty file all count as
    // invalid.
    for (const char* text : {R"({"sessionId":5})", R"({"sessionId":"a","sessionId":"b"})", "[]", "{", ""}) {
        SCOPED_TRACE(text);
        write(text);
        // Credential clearing has to come first, since the load below deletes the file.
        clear_session_credentials(*app_);
        EXPECT_EQ(read(), text);
        platform::log::capture_start();
        EXPECT_FALSE(load_session(*app_).has_value());
        const std::string log = platform::log::capture_take();
        EXPECT_NE(log.find("Failed to parse session file: "), std::string::npos) << log;
        EXPECT_NE(log.find(". Deleting invalid file."), std::string::npos) << log;
        EXPECT_FALSE(fs::exists(file()));
    }
}

TEST_F(SessionFile, MissingFile) {
    platform::log::capture_start();
    EXPECT_FALSE(load_session(*app_).has_value());
    const std::string log = platform::log::capture_take();
    EXPECT_EQ(log, "DEBUG app::services::device_link_client::core::session_persistence: No persisted session file found at \"" +
                       file().string() + "\"\n");

    // Clearing with nothing on disk logs nothing and must not create a file.
    platform::log::capture_start();
    clear_session(*app_);
    clear_session_credentials(*app_);
    EXPECT_EQ(platform::log::capture_take(), "");
    EXPECT_FALSE(fs::exists(file()));
}

TEST_F(SessionFile, ClearingDeletesTheFile) {
    save_session(*app_, {"s", "t"});
    platform::log::capture_start();
    clear_session(*app_);
    EXPECT_NE(platform::log::capture_take().find("Cleared device link session file for logout"), std::string::npos);
    EXPECT_FALSE(fs::exists(file()));
    EXPECT_FALSE(load_session(*app_).has_value());
}

TEST_F(SessionFile, UnusableDataDirectoryIsLoggedNotRaised) {
    // A regular file where a parent of the data directory should be.
    std::ofstream(tmp_.path() / "blocker") << "x";
    // Creating a directory beneath a regular file fails even for root, which permission bits would
    // not ensure.
    app_ = std::make_shared<testing::RecordingAppHandle>(tmp_.path() / "blocker" / "root");
    const auto path = session_file_path(*app_);
    ASSERT_FALSE(path.has_value());
    EXPECT_TRUE(path.error().starts_with("Failed to create app data directory: ")) << path.error();
    platform::log::capture_start();
    save_session(*app_, {"s", "t"});
    // Both calls share one capture, in which the path failure must appear at ERROR and at WARN
    // level.
    clear_session(*app_);
    const std::string log = platform::log::capture_take();
    EXPECT_NE(log.find("ERROR app::services::device_link_client::core::session_persistence: Failed to get session file path: "
                       "Failed to create app data directory: "),
              std::string::npos)
        << log;
    EXPECT_NE(log.find("WARN app::services::device_link_client::core::session_persistence: Failed to get session file path: "),
              std::string::npos)
        << log;
    EXPECT_FALSE(load_session(*app_).has_value());
}

} // namespace
} // namespace tovalo::auth::device_link::session_persistence
