/*
 * Tests the device ID through its three places: a cache for the whole process, a file in the local
 * data folder, and the two request headers made from it. The cache answers first, then the file,
 * and a fresh UUID is made when neither gives an ID. Because the cache outlives a test, it is
 * forgotten around each one, and forgetting it in the middle of a test plays the part of a new
 * process.
 */
#include "auth/device_id_manager.hpp"

#include "auth/header_utils.hpp"
#include "platform/log/log.hpp"
#include "platform/net/http_client.hpp"
#include "support/recording_app_handle.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <sys/stat.h>

namespace tovalo::auth::device_id_manager {
namespace {

namespace fs = std::filesystem;

// An application handle whose folders a test chooses.
struct Handle : tovalo::testing::RecordingAppHandle {
    // The root goes to the base class, while the folders are kept as a separate copy. A test may
    // therefore change its own variable afterwards without affecting a handle it has already
    // built.
    Handle(fs::path root, platform::shell::AppDirectories d) : RecordingAppHandle(std::move(root)), dirs(std::move(d)) {}
    const platform::shell::AppDirectories& directories() const override { return dirs; }
    // Applies the change to this handle's own folders, the ones directories() returns; the base
    // class's folders would not be seen.
    void use_resolved_local_data(const std::filesystem::path& folder) override {
        platform::shell::adopt_resolved_local_data(dirs, folder);
    }
    platform::shell::AppDirectories dirs;
};

class DeviceIdTest : public ::testing::Test {
protected:
    // An ID cached by an earlier test would otherwise be returned without a look at this test's
    // folder.
    void SetUp() override { forget_cached_id_for_tests(); }
    void TearDown() override {
        forget_cached_id_for_tests();
        platform::log::capture_take();
    }

    fs::path file() const { return app_->directories().local_data / kDeviceIdFileName; }
    std::string content() const {
        std::ifstream in(file(), std::ios::binary);
        std::ostringstream out;
        out << in.rdbuf();
        return out.str();
    }
    void write(std::string_view text) const {
        fs::create_directories(file().parent_path());
        std::ofstream(file(), std::ios::binary) << text;
    }
    // A new process: nothing cached.
    std::string id_of_new_process() {
        forget_cached_id_for_tests();
        return get_or_create(*app_).value();
    }
    // Accepts 36 characters with dashes at 8, 13, 18 and 23 and lower-case hex digits elsewhere.
    // Position 14 opens the third group and holds the version, as the 4 in
    // "abcdef01-2345-4678-...".
    static bool is_lower_v4_uuid(std::string_view id) {
        if (id.size() != 36) return false;
        for (std::size_t i = 0; i < id.size(); ++i) {
            const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
            if (dash != (id[i] == '-')) return false;
            if (!dash && !((id[i] >= '0' && id[i] <= '9') || (id[i] >= 'a' && id[i] <= 'f'))) return false;
        }
        return id[14] == '4';
    }
    static unsigned mode_of(const fs::path& path) {
        struct stat st {};
        ::stat(path.c_str(), &st);
        return st.st_mode & 0777;
    }

    tovalo::testing::TempDir dir_;
    std::shared_ptr<tovalo::testing::RecordingAppHandle> app_ =
        std::make_shared<tovalo::testing::RecordingAppHandle>(dir_.path() / "nested" / "root");
};

TEST_F(DeviceIdTest, FirstUseMakesAPrivateFileAndLaterCallsUseTheCache) {
    const std::string id = get_or_create(*app_).value();
    EXPECT_TRUE(is_lower_v4_uuid(id)) << id;
    EXPECT_EQ(content(), id);
    EXPECT_EQ(mode_of(file()), 0600u);
    EXPECT_EQ(mode_of(file().parent_path()), 0700u);
    // The cache answers: the file is not read again.
    fs::remove(file());
    EXPECT_EQ(get_or_create(*app_).value(), id);
    EXPECT_FALSE(fs::exists(file()));
}

TEST_F(DeviceIdTest, TheFileDecidesTheIdOfANewProcess) {
    const std::string upper = "ABCDEF01-2345-4678-9ABC-DEF012345678";
    const std::string lower = "abcdef01-2345-4678-9abc-def012345678";
    const struct {
        std::string name;
        std::string file;
        std::optional<std::string> id;       // none: a fresh v4 UUID
        std::optional<std::string> file_after; // none: the fresh id
    } cases[] = {
        {"lower case is used as it is", lower, lower, lower},
        {"upper case is lowered and rewritten", upper, lower, lower},
        {"not a UUID, not trimmed", " My Device\n", " my device\n", " my device\n"},
        {"full Unicode lower-casing", "\xC3\x89T\xC3\x89", "\xC3\xA9t\xC3\xA9", "\xC3\xA9t\xC3\xA9"},
        {"not UTF-8: untouched, fresh id", "ab\xFF", std::nullopt, "ab\xFF"},
        {"empty: replaced", "", std::nullopt, std::nullopt},
    };
    // Each row replaces the file and then asks as a new process; without dropping the cache, the
    // first row's ID would answer for all.
    for (const auto& c : cases) {
        write(c.file);
        const std::string id = id_of_new_process();
        if (c.id) {
            EXPECT_EQ(id, *c.id) << c.name;
        } else {
            EXPECT_TRUE(is_lower_v4_uuid(id)) << c.name << ": " << id;
        }
        // With no file_after given, the file must hold the very ID that was just returned, so a
        // fresh ID has to be saved as well as handed out.
        EXPECT_EQ(content(), c.file_after.value_or(id)) << c.name;
    }
    // A file that is not UTF-8 gives another id to every process.
    write("ab\xFF");
    // The unreadable file is left alone, so neither fresh ID is saved and the second call has
    // nothing to find.
    EXPECT_NE(id_of_new_process(), id_of_new_process());
}

TEST_F(DeviceIdTest, AFileThatCannotBeReadOrWrittenStillGivesOneIdForTheProcess) {
    // A folder in the file's place: reading fails, and so does every write.
    fs::create_directories(file());
    platform::log::capture_start();
    // Every request of this process binds the same id; the failed write is
    // said once, as a warning naming the file.
    std::vector<std::string> ids;
    for (int i = 0; i < 3; ++i) {
        auto request = platform::net::HttpRequest::get("http://127.0.0.1:9/x");
        // This succeeds although the ID could not be saved: a failed write costs only the ID's
        // lasting beyond the process, not the request.
        ASSERT_TRUE(header_utils::apply_device_binding_headers(request, *app_));
        ASSERT_EQ(request.headers.size(), 2u);
        ids.push_back(request.headers[0].second);
    }
    EXPECT_TRUE(is_lower_v4_uuid(ids[0])) << ids[0];
    EXPECT_EQ(ids, std::vector<std::string>(3, ids[0]));
    EXPECT_EQ(get_or_create(*app_).value(), ids[0]);
    EXPECT_TRUE(fs::is_directory(file()));
    const std::string log = platform::log::capture_take();
    const std::string warning = "WARN app::auth::device_id_manager: Failed to write device ID file " + file().string() +
                                "; this device ID lasts until the program ends: ";
    const auto at = log.find(warning);
    EXPECT_NE(at, std::string::npos) << log;
    // The search starts just after the first hit, so anything it finds would be a second warning.
    EXPECT_EQ(log.find(warning, at + 1), std::string::npos) << log;
}

TEST_F(DeviceIdTest, ClearForgetsTheIdAndDeletesTheFile) {
    platform::log::capture_start();
    ASSERT_TRUE(clear(*app_)); // no file: success, nothing logged
    EXPECT_EQ(platform::log::capture_take(), "");

    const std::string first = get_or_create(*app_).value();
    platform::log::capture_start();
    ASSERT_TRUE(clear(*app_));
    EXPECT_NE(platform::log::capture_take().find("INFO app::auth::device_id_manager: Device ID cleared for logout"),
              std::string::npos);
    EXPECT_FALSE(fs::exists(file()));
    // Had the cache survived, this would return the first ID; had the file survived, it would be
    // read back. A different ID shows that both are gone.
    const std::string second = get_or_create(*app_).value();
    EXPECT_NE(second, first);
    EXPECT_EQ(content(), second);
}

TEST_F(DeviceIdTest, UnresolvableFoldersFailWithConfigErrors) {
    auto dirs = app_->directories();
    tovalo::testing::TempDir other;
    // A file where the folder should be.
    std::ofstream(other.path() / "blocker") << "x";
    // The parent is a regular file, so no folder can be made below it. The path itself resolves,
    // and the failure comes from creating the directory.
    dirs.local_data = other.path() / "blocker" / "data";
    Handle blocked(other.path(), dirs);
    auto made = get_or_create(blocked);
    ASSERT_FALSE(made);
    EXPECT_EQ(made.error().code(), "CONFIG_ERROR");
    EXPECT_EQ(made.error().detail().rfind("Failed to create device ID directory: ", 0), 0u) << made.error().detail();

    // With no folder known the path cannot be formed at all, which is an earlier failure with its
    // own message. Clearing fails too here, unlike clearing when the file is merely missing.
    dirs.local_data.clear();
    Handle unknown(other.path(), dirs);
    auto path = device_id_path(unknown);
    ASSERT_FALSE(path);
    EXPECT_EQ(path.error().detail().rfind("Failed to get app data dir: ", 0), 0u);
    EXPECT_FALSE(clear(unknown));
}

TEST_F(DeviceIdTest, BindingHeadersFollowEarlierHeadersWithEqualValues) {
    auto request = platform::net::HttpRequest::get("http://127.0.0.1:9/x");
    request.secret_header("Authorization", "Bearer t");
    ASSERT_TRUE(header_utils::apply_device_binding_headers(request, *app_));
    ASSERT_EQ(request.headers.size(), 3u);
    EXPECT_EQ(request.headers[0].first, "Authorization");
    EXPECT_EQ(request.headers[1].first, "X-Device-ID");
    EXPECT_EQ(request.headers[2].first, "X-Token-Binding");
    // Both headers carry the same device ID, and the last check ties it to the one the process has
    // cached.
    EXPECT_EQ(request.headers[1].second, request.headers[2].second);
    EXPECT_EQ(request.headers[1].second, get_or_create(*app_).value());
}

TEST_F(DeviceIdTest, AnIdThatIsNoHeaderValueFailsTheRequestUnsent) {
    // The file's text is used as the ID without trimming or a format check, so a line break inside
    // it survives. Adding the headers succeeds; the client then refuses the value.
    write("bad\nid");
    forget_cached_id_for_tests();
    auto request = platform::net::HttpRequest::get("http://127.0.0.1:9/x");
    ASSERT_TRUE(header_utils::apply_device_binding_headers(request, *app_));
    auto client = platform::net::HttpClient::create().value();
    auto sent = client->send(request);
    ASSERT_FALSE(sent);
    // Naming the header shows that its value was the cause. A mere connection failure would not
    // mention it.
    EXPECT_NE(sent.error().detail().find("X-Device-ID"), std::string::npos) << sent.error().detail();
}

TEST_F(DeviceIdTest, ADeviceIdFailureIsTheHeadersFailure) {
    auto dirs = app_->directories();
    dirs.local_data.clear();
    Handle unknown(dir_.path(), dirs);
    auto request = platform::net::HttpRequest::get("http://127.0.0.1:9/x");
    auto applied = header_utils::apply_device_binding_headers(request, unknown);
    ASSERT_FALSE(applied);
    EXPECT_EQ(applied.error().code(), "CONFIG_ERROR");
    // The ID is obtained before any header is added, so a failure leaves the request as it was,
    // not half filled.
    EXPECT_TRUE(request.headers.empty());
}

} // namespace
} // namespace tovalo::auth::device_id_manager
