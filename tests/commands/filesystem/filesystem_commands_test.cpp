// The filesystem commands as the page calls them: through the program's
// dispatcher, arguments as JSON text, raw bodies with their headers.
#include "commands/filesystem/commands.hpp"

#include "app/program.hpp"
#include "commands/filesystem/content/file_previews.hpp"
#include "commands/filesystem/content/preview_assets/assets.hpp"
#include "ipc/dispatcher.hpp"
#include "platform/async/clock.hpp"
#include "platform/async/runtime.hpp"
#include "support/fake_shell.hpp"
#include "support/hang_guard.hpp"
#include "support/image_fixtures.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"
#include "utils/content/hashing.hpp"
#include "utils/locking/manager.hpp"
#include "utils/statics/process_statics.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <future>
#include <regex>
#include <thread>

namespace tovalo::commands::filesystem {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;
using platform::shell::IpcAnswer;
using platform::shell::IpcHeaders;
using platform::shell::IpcJsonBody;
using platform::shell::IpcRawBody;
using tovalo::testing::FakeShell;
using tovalo::testing::ScopedEnv;
using tovalo::testing::TempDir;

std::string read_all(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

void write_file(const fs::path& p, std::string_view content) {
    std::ofstream out(p, std::ios::binary);
    out << content;
}

// Sends page calls through a fake shell into the program's real dispatcher and hands back the
// parsed answer. Each test has a private tree with a project folder and its own HOME and TMPDIR,
// so file effects can be checked on disk. File locks go through a manager on a clock moved by
// hand, installed in a process-wide slot that is cleared before and after each test.
class FilesystemCommandTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Commands answer with resolved paths, so the expected ones must start from a resolved
        // root as well.
        root = fs::canonical(tmp.path());
        fs::create_directories(root / "sys");
        fs::create_directories(root / "home");
        fs::create_directories(root / "project");
        // The environment is set before the shell and the dispatcher are built, so neither can
        // pick up the real folders of the user running the tests.
        tmpdir_env.emplace("TMPDIR", (root / "sys").c_str());
        home_env.emplace("HOME", (root / "home").c_str());
        // Clears whatever manager an earlier test caused to exist, before this test's own is
        // installed.
        utils::statics::reset_file_lock_manager_for_tests();
        clock = std::make_shared<platform::async::ManualClock>();
        // Kept as a member too, so that a test can take a lock itself and make a command wait for
        // it.
        manager = utils::locking::FileLockManager::create(clock);
        utils::statics::set_file_lock_manager(manager);
        shell = FakeShell::create(root / "app");
        shell->add_window("main");
        platform::shell::ShellHandlers handlers;
        // The same dispatcher that the program builds, so command names, argument decoding and
        // error shapes are covered along with the commands.
        handlers.on_ipc_call = ipc::Dispatcher::handler(app::build_dispatcher());
        shell->install_handlers(std::move(handlers));
    }
    // The next test must not inherit a manager whose clock nobody moves any more.
    void TearDown() override { utils::statics::reset_file_lock_manager_for_tests(); }

    // Raw form with body and headers. A call without an answer in time is recorded as a failure,
    // and an empty answer is returned so that the helper still has a value to give.
    IpcAnswer call(std::string command, platform::shell::IpcBody body, IpcHeaders headers = {},
                   std::chrono::milliseconds wait = tovalo::testing::kHangGuard) {
        auto answer = shell->call("main", std::move(command), std::move(body), std::move(headers), wait);
        EXPECT_TRUE(answer) << "no answer";
        return answer.value_or(IpcAnswer{});
    }
    // Shorthand for commands whose arguments are JSON.
    IpcAnswer call(std::string command, const json& args) { return call(std::move(command), IpcJsonBody{args.dump()}); }

    // The resolved value, or a failure naming the rejection.
    json ok(std::string command, const json& args) {
        auto answer = call(command, args);
        EXPECT_TRUE(answer.ok) << command << " " << args.dump() << " -> " << answer.json;
        return json::parse(answer.json);
    }
    // The "message" of a SerializableError rejection.
    std::string fails(std::string command, platform::shell::IpcBody body, IpcHeaders headers = {}) {
        // Rejections come in two shapes: an object with code and message, or a bare string. The
        // second is returned with "(plain) " in front, so a test that expects one shape does not
        // pass on the other.
        auto answer = call(command, std::move(body), std::move(headers));
        EXPECT_FALSE(answer.ok) << command << " -> " << answer.json;
        auto value = json::parse(answer.json);
        return value.is_object() ? value.value("message", "") : "(plain) " + value.get<std::string>();
    }
    std::string fails(std::string command, const json& args) { return fails(std::move(command), IpcJsonBody{args.dump()}); }

    TempDir tmp;
    fs::path root;
    // Optional because the values depend on root, which is known once SetUp runs.
    std::optional<ScopedEnv> tmpdir_env;
    std::optional<ScopedEnv> home_env;
    std::shared_ptr<platform::async::ManualClock> clock;
    std::shared_ptr<utils::locking::FileLockManager> manager;
    std::shared_ptr<FakeShell> shell;
};

TEST_F(FilesystemCommandTest, PathTextCommands) {
    // The answer is held as JSON, so commands returning text and commands returning a boolean fit
    // in one table.
    struct Case {
        const char* command;
        json args;
        json answer;
    };
    // A reserved device name gets an underscore in front, even with an extension, but COM10 is not
    // one and stays. Names stop at 60 characters. In a join, an absolute part discards what came
    // before it, so /a, b, /c, d gives /c/d, and an empty last part leaves a trailing slash.
    // Dirname works on the text alone: a/.. gives a. Normalizing drops the dot and the final slash
    // but keeps the two dots, and the root gets no second slash.
    const Case cases[] = {
        {"sanitize_filename_command", {{"name", ""}}, "unnamed"},
        {"sanitize_filename_command", {{"name", "   "}}, "unnamed"},
        {"sanitize_filename_command", {{"name", "..."}}, "_"},
        {"sanitize_filename_command", {{"name", "a/b:c"}}, "a_b_c"},
        {"sanitize_filename_command", {{"name", "~$"}}, "__"},
        {"sanitize_filename_command", {{"name", "con"}}, "_con"},
        {"sanitize_filename_command", {{"name", "LPT1.log"}}, "_LPT1.log"},
        {"sanitize_filename_command", {{"name", "COM10"}}, "COM10"},
        {"sanitize_filename_command", {{"name", std::string(61, 'x')}}, std::string(60, 'x')},
        {"path_join_command", {{"paths", {"/a", "b", "/c", "d"}}}, "/c/d"},
        {"path_join_command", {{"paths", {"a", ""}}}, "a/"},
        {"path_join_command", {{"paths", {"a", "/b"}}}, "/b"},
        {"path_join_command", {{"paths", json::array()}}, ""},
        {"path_dirname_command", {{"path", "/a/b.txt"}}, "/a"},
        {"path_dirname_command", {{"path", "/a"}}, "/"},
        {"path_dirname_command", {{"path", "/a/b/"}}, "/a"},
        {"path_dirname_command", {{"path", "a/.."}}, "a"},
        {"path_dirname_command", {{"path", "b.txt"}}, ""},
        {"path_is_absolute_command", {{"path", "/"}}, true},
        {"path_is_absolute_command", {{"path", "~/x"}}, false},
        {"path_is_absolute_command", {{"path", "./x"}}, false},
        {"path_is_absolute_command", {{"path", ""}}, false},
        {"normalize_path_command", {{"path", "/a/./b/../c/"}}, "/a/b/../c"},
        {"normalize_path_command", {{"path", "/"}, {"addTrailingSlash", true}}, "/"},
    };
    for (const auto& c : cases) EXPECT_EQ(ok(c.command, c.args), c.answer) << c.command << " " << c.args.dump();

    // A root or an empty path has no parent and is an error, whereas b.txt in the table above has
    // one: the empty string.
    EXPECT_EQ(fails("path_dirname_command", json{{"path", "/"}}), "Validation error: Path has no parent directory");
    EXPECT_EQ(fails("path_dirname_command", json{{"path", ""}}), "Validation error: Path has no parent directory");
    auto empty = call("normalize_path_command", json{{"path", ""}});
    // Compares the whole rejection, so that details is shown to be present as null and not left
    // out.
    EXPECT_EQ(json::parse(empty.json),
              (json{{"code", "IO_ERROR"}, {"message", "IO error: cannot make an empty path absolute"}, {"details", nullptr}}));
}

TEST_F(FilesystemCommandTest, NormalizeAndValidateDirectoryTouchTheFileSystem) {
    fs::create_directories(root / "dir");
    // A link to a folder, so that a resolved answer can be told from one that merely tidies the
    // text.
    fs::create_directory_symlink(root / "dir", root / "link");
    write_file(root / "file.txt", "x");
    // A path that exists is resolved through its links.
    EXPECT_EQ(ok("normalize_path_command", {{"path", (root / "link").string()}}), (root / "dir").string());
    // The slash is added after resolving, so it ends the target's path and not the link's.
    EXPECT_EQ(ok("normalize_path_command", {{"path", (root / "link").string()}, {"addTrailingSlash", true}}),
              (root / "dir").string() + "/");
    EXPECT_EQ(ok("validate_directory_command", {{"path", (root / "link").string()}}), (root / "dir").string());
    // A path that exists but is no folder fails at reading, and a missing one fails at opening, so
    // the page sees two different messages.
    EXPECT_EQ(fails("validate_directory_command", json{{"path", (root / "file.txt").string()}}),
              "File system error: Cannot read directory '" + (root / "file.txt").string() + "': Not a directory");
    // The message repeats the path as the page sent it, still relative.
    EXPECT_EQ(fails("validate_directory_command", json{{"path", "missing/x"}}),
              "File system error: Cannot open directory 'missing/x': No such file or directory");
}

TEST_F(FilesystemCommandTest, HomeAndTempDirectories) {
    EXPECT_EQ(ok("get_home_directory_command", json::object()), (root / "home").string());
    // The command's folder lies under TMPDIR and exists by the time the answer arrives.
    auto temp = ok("get_temp_dir_command", json::object()).get<std::string>();
    EXPECT_TRUE(temp.starts_with((root / "sys").string())) << temp;
    EXPECT_TRUE(fs::is_directory(temp));
    // Overrides HOME for the rest of this test, pointing it at a folder that was never made.
    ScopedEnv no_home("HOME", (root / "missing-home").c_str());
    // This command rejects with a bare string, hence the marker that fails puts in front.
    EXPECT_TRUE(fails("get_home_directory_command", json::object())
                    .starts_with("(plain) File system error: Failed to canonicalize path "));
}

TEST_F(FilesystemCommandTest, ReadFileContentLimitsVersionAndResolution) {
    const fs::path file = root / "project" / "a.txt";
    // Exactly 2 MiB, the largest text that is still returned.
    write_file(file, std::string(2'097'152, 'a'));
    auto read = ok("read_file_content_command", {{"path", "a.txt"}, {"projectDirectory", (root / "project").string()},
                                                  {"encoding", "latin1"}});
    EXPECT_EQ(read["content"].get<std::string>().size(), 2'097'152u);
    EXPECT_EQ(read["byteCount"], 2'097'152);
    std::vector<std::string> keys;
    // The default JSON type sorts its keys, which would hide the order in which the answer was
    // written. The ordered type keeps it.
    const auto ordered = nlohmann::ordered_json::parse(call("read_file_content_command", json{{"path", file.string()}}).json);
    for (auto it = ordered.begin(); it != ordered.end(); ++it) keys.push_back(it.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"content", "contentVersion", "modifiedAt", "byteCount"}));

    // One byte over the limit; the message gives both the real size and the limit.
    write_file(file, std::string(2'097'153, 'a'));
    EXPECT_EQ(fails("read_file_content_command", json{{"path", file.string()}}),
              "Validation error: Text preview is too large: 2097153 bytes. The limit is 2097152 bytes (2 MiB).");
    // A lone 0xFF is not valid UTF-8, so the file cannot be returned as text.
    write_file(file, "\xFF");
    EXPECT_TRUE(fails("read_file_content_command", json{{"path", file.string()}}).starts_with("File system error: Failed to read file: "));
    EXPECT_EQ(fails("read_file_content_command", json{{"path", root.string()}}), "Validation error: Preview target must be a file");
    // Opening a pipe for reading normally blocks until a writer comes, so it has to be refused by
    // its type, not by trying to read it.
    ASSERT_EQ(::mkfifo((root / "fifo").c_str(), 0600), 0);
    EXPECT_EQ(fails("read_file_content_command", json{{"path", (root / "fifo").string()}}),
              "Validation error: Preview target must be a file");

    write_file(file, "hello");
    // A day before 1970 cannot be given as an unsigned time, so modifiedAt is null and the version
    // uses 0.
    struct timespec old_times[2] = {{-86400, 0}, {-86400, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), old_times, 0), 0);
    auto before = ok("read_file_content_command", {{"path", file.string()}});
    EXPECT_TRUE(before["modifiedAt"].is_null());
    // The version is a hash of path, length and time. For hello that is the path followed by :5:0,
    // so the content itself is not hashed.
    EXPECT_EQ(before["contentVersion"], utils::content::hash_string(file.string() + ":5:0"));
    // 1,700,000,000 seconds and 5,000,000 nanoseconds are 1,700,000,000,005 milliseconds, so this
    // also shows that the fraction is not lost.
    struct timespec new_times[2] = {{1'700'000'000, 5'000'000}, {1'700'000'000, 5'000'000}};
    ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), new_times, 0), 0);
    auto after = ok("read_file_content_command", {{"path", file.string()}});
    EXPECT_EQ(after["modifiedAt"], 1'700'000'000'005ull);
    // The text is unchanged; the new time alone gives a new version.
    EXPECT_NE(after["contentVersion"], before["contentVersion"]);
    // Reading again without a change gives the same answer, which lets the page compare versions.
    EXPECT_EQ(after, ok("read_file_content_command", {{"path", file.string()}}));

    write_file(root / "home" / "x", "home file");
    // The tilde stands for HOME even when a project folder is given; it is not taken as a folder
    // name inside the project.
    EXPECT_EQ(ok("read_file_content_command", {{"path", "~/x"}, {"projectDirectory", (root / "project").string()}})["content"],
              "home file");
    EXPECT_EQ(fails("read_file_content_command", json{{"path", "a.txt"}}),
              "Security error: Path must be absolute when projectDirectory is omitted");
    // The length of 13 covers the eleven characters of the path, the NUL and the x. Without it the
    // string would end at the NUL and the check would not be reached.
    EXPECT_EQ(fails("read_file_content_command", json{{"path", std::string("/etc/passwd\0x", 13)}}),
              "Validation error: Path must not contain NUL characters");
}

// Covers the places where a folder may be made: the app's own temporary folder, the system's
// temporary folder and a named project. After a refusal the disk is checked as well.
TEST_F(FilesystemCommandTest, CreateDirectoryRoots) {
    auto temp = fs::path(ok("get_temp_dir_command", json::object()).get<std::string>());
    EXPECT_EQ(ok("create_directory_command", {{"path", (temp / "a" / "b").string()}}), nullptr);
    EXPECT_TRUE(fs::is_directory(temp / "a" / "b"));
    // A sibling of the app's own folder, allowed because it lies under TMPDIR.
    EXPECT_EQ(ok("create_directory_command", {{"path", (root / "sys" / "other").string()}}), nullptr);
    EXPECT_TRUE(fs::is_directory(root / "sys" / "other"));
    // Making a folder that already exists succeeds, so callers need not check first.
    EXPECT_EQ(ok("create_directory_command", {{"path", (root / "sys" / "other").string()}}), nullptr);
    EXPECT_EQ(ok("create_directory_command", {{"path", "sub/dir"}, {"projectDirectory", (root / "project").string()}}), nullptr);
    EXPECT_TRUE(fs::is_directory(root / "project" / "sub" / "dir"));
    const std::string outside =
        "Security error: Directory path must be inside a project directory, app-managed storage, or the system temp directory";
    // A relative path without a project has no base and is refused like any path outside the
    // allowed places.
    EXPECT_EQ(fails("create_directory_command", json{{"path", "rel/dir"}}), outside);
    EXPECT_EQ(fails("create_directory_command", json{{"path", "/nonexistent-tovalo-root/x"}}), outside);
    // Climbing out of the project is caught before a folder is made, as the check on escape below
    // confirms.
    EXPECT_TRUE(fails("create_directory_command",
                      json{{"path", "../escape"}, {"projectDirectory", (root / "project").string()}})
                    .starts_with("Security error: Invalid path: Invalid path: "));
    EXPECT_FALSE(fs::exists(root / "escape"));
    EXPECT_EQ(fails("create_directory_command", json{{"path", (temp / std::string("n\0ul", 4)).string()}}),
              "Validation error: Path must not contain NUL characters");
    // Had the path been cut at its NUL, a folder named n would be here.
    EXPECT_FALSE(fs::exists(temp / "n"));
}

TEST_F(FilesystemCommandTest, DeleteFile) {
    const std::string project = (root / "project").string();
    write_file(root / "project" / "f.txt", "x");
    EXPECT_EQ(ok("delete_file_command", {{"path", "f.txt"}, {"projectDirectory", project}}), nullptr);
    EXPECT_FALSE(fs::exists(root / "project" / "f.txt"));
    // Deleting a file that is not there counts as success, so a repeated call does no harm.
    EXPECT_EQ(ok("delete_file_command", {{"path", "missing.txt"}, {"projectDirectory", project}}), nullptr);
    EXPECT_EQ(fails("delete_file_command", json{{"path", "/etc/passwd"}}),
              "Security error: Path must be inside a project directory or app-managed storage");
    // A relative path without a project is told apart from an absolute one outside the allowed
    // places, and has its own message.
    EXPECT_EQ(fails("delete_file_command", json{{"path", "x.txt"}}),
              "Security error: Path must be absolute when projectDirectory is omitted");
    fs::create_directories(root / "project" / "d");
    // A folder is never removed by this command, not even an empty one.
    EXPECT_EQ(fails("delete_file_command", json{{"path", "d"}, {"projectDirectory", project}}),
              "File system error: Failed to delete file: File system error: Path is a directory, not a file: " +
                  (root / "project" / "d").string());
    write_file(root / "project" / "held.txt", "x");
    // Holds the write lock on the file through the manager that the commands use, so the deletion
    // below has to queue.
    auto holder = platform::async::block_on(platform::async::Runtime::global(),
                                            manager->acquire(root / "project" / "held.txt", utils::locking::LockMode::Write), tovalo::testing::kHangGuard);
    // The outer value tells that block_on finished in time, the inner one that the lock was
    // granted.
    ASSERT_TRUE(holder && *holder);
    // Runs on its own thread, because the call cannot return until the lock wait ends.
    auto pending = std::async(std::launch::async, [&] {
        return call("delete_file_command", IpcJsonBody{json{{"path", "held.txt"}, {"projectDirectory", project}}.dump()});
    });
    // The waiter takes its deadline once it runs, however late that is: move
    // time until it gives up.
    const auto hung_at = std::chrono::steady_clock::now() + tovalo::testing::kHangGuard;
    // Each round waits 250 ms of real time for the answer and then moves the lock clock by 30
    // seconds.
    while (pending.wait_for(250ms) != std::future_status::ready && std::chrono::steady_clock::now() < hung_at)
        clock->advance(30s);
    ASSERT_EQ(pending.wait_for(0s), std::future_status::ready);
    auto answer = pending.get();
    EXPECT_FALSE(answer.ok);
    EXPECT_EQ(json::parse(answer.json)["message"],
              "File system error: Failed to delete file: File lock error: Timed out waiting for write lock on " +
                  (root / "project" / "held.txt").string());
    // Giving up on the lock means that the file was left alone.
    EXPECT_TRUE(fs::exists(root / "project" / "held.txt"));
}

TEST_F(FilesystemCommandTest, UniqueFilePaths) {
    // The colon in the session name and the long request id are there to be changed: the name
    // shows My_ Session and just the first eight characters of the id, request- with its hyphen.
    const json args{{"requestId", "request-123456"}, {"sessionName", "My: Session"}, {"extension", "png"}};
    auto first = ok("create_unique_filepath_command", args).get<std::string>();
    EXPECT_TRUE(std::regex_match(first, std::regex(".*/output_files/\\d{4}-\\d\\d-\\d\\d_\\d\\d-\\d\\d-\\d\\d_My_ Session_request-\\.png")))
        << first;
    // The command hands out a path and creates no file, so a name is not taken until the caller
    // writes to it.
    EXPECT_FALSE(fs::exists(first));
    auto second = ok("create_unique_filepath_command", args).get<std::string>();
    // Within one second two calls give the same name, because no file was written. If the second
    // changed in between, the names differ already and this part is skipped.
    if (second == first) {
        write_file(first, "taken");
        auto third = ok("create_unique_filepath_command", args).get<std::string>();
        // Names carry the time to the second: within the same second the taken
        // name gets a suffix; a call that fell into the next second has a free
        // name of its own.
        const auto stamp = [](const std::string& path) { return fs::path(path).filename().string().substr(0, 19); };
        // The first 19 characters are the date and time, as in 2024-01-31_10-20-30.
        if (stamp(third) == stamp(first)) {
            // The name is in use now, so six hex digits are added before the extension.
            EXPECT_TRUE(std::regex_match(third, std::regex(".*_request-_[0-9a-f]{6}\\.png"))) << third;
        } else {
            EXPECT_FALSE(fs::exists(third)) << third;
        }
    }
    // Empty inputs are accepted: the session becomes unnamed, the request part disappears along
    // with its underscore, and the empty extension leaves just the dot.
    auto targeted = ok("create_unique_filepath_command",
                       {{"requestId", ""}, {"sessionName", ""}, {"extension", ""}, {"targetDirName", "a/b"}})
                        .get<std::string>();
    EXPECT_TRUE(std::regex_match(targeted, std::regex(".*/a/b/[0-9_-]+_unnamed\\."))) << targeted;
    // The target folder, unlike the file, is created by the call.
    EXPECT_TRUE(fs::is_directory(fs::path(targeted).parent_path()));
    // A project folder has to exist already; it is not made on demand.
    EXPECT_EQ(fails("create_unique_filepath_command",
                    json{{"requestId", "r"}, {"sessionName", "s"}, {"extension", "png"}, {"projectDirectory", "rel"}}),
              "File system error: Project directory does not exist: rel");
    // A target folder name that climbs upwards is refused as invalid input.
    EXPECT_TRUE(fails("create_unique_filepath_command",
                      json{{"requestId", "r"}, {"sessionName", "s"}, {"extension", "png"}, {"targetDirName", "../x"}})
                    .starts_with("Validation error: "));
}

TEST_F(FilesystemCommandTest, BinaryWrites) {
    const std::string project = (root / "project").string();
    // The body is raw bytes, so the path and the project travel as headers.
    IpcHeaders headers{{"x-file-path", "out/data.bin"}, {"x-project-directory", project}};
    // The folder out does not exist yet; writing creates it.
    EXPECT_TRUE(call("write_binary_file_raw_command", IpcRawBody{{1, 2, 3}}, headers).ok);
    EXPECT_EQ(read_all(root / "project" / "out" / "data.bin"), std::string("\1\2\3", 3));
    // Appending goes on from the three bytes already there, and two calls keep their order.
    EXPECT_TRUE(call("append_binary_file_raw_command", IpcRawBody{{4}}, headers).ok);
    EXPECT_TRUE(call("append_binary_file_raw_command", IpcRawBody{{5, 6}}, headers).ok);
    EXPECT_EQ(read_all(root / "project" / "out" / "data.bin"), std::string("\1\2\3\4\5\6", 6));
    // Here the bytes come as a JSON array of numbers. A write replaces the file: two bytes remain
    // out of six.
    EXPECT_EQ(ok("write_binary_file_command", {{"path", "out/data.bin"}, {"content", {255, 0}}, {"projectDirectory", project}}),
              nullptr);
    // The explicit length keeps the zero byte, which would otherwise end the string.
    EXPECT_EQ(read_all(root / "project" / "out" / "data.bin"), std::string("\xFF\0", 2));

    const std::string missing = "Validation error: Missing x-file-path header";
    EXPECT_EQ(fails("write_binary_file_raw_command", IpcRawBody{{1}}, {}), missing);
    // A header value with non-ASCII characters counts as missing, and so does one with a NUL
    // below. The body here is JSON, not raw bytes, which shows that the header is checked first.
    EXPECT_EQ(fails("append_binary_file_raw_command", IpcJsonBody{"{}"}, {{"x-file-path", "caf\xC3\xA9"}}), missing);
    EXPECT_EQ(fails("write_binary_file_raw_command", IpcRawBody{{1}}, {{"x-file-path", std::string("a\0b", 3)}}), missing);
    EXPECT_EQ(fails("write_binary_file_raw_command", IpcJsonBody{"{}"}, headers), "Validation error: Expected raw binary body");
    // A project header of blanks is treated as no project, so a relative path has no base.
    EXPECT_EQ(fails("write_binary_file_raw_command", IpcRawBody{{1}}, {{"x-file-path", "rel.bin"}, {"x-project-directory", "   "}}),
              "Security error: Path must be absolute when projectDirectory is omitted");
    EXPECT_TRUE(fails("write_binary_file_raw_command", IpcRawBody{{1}}, {{"x-file-path", "../esc/x.bin"}, {"x-project-directory", project}})
                    .starts_with("Security error: Invalid path: Invalid path: "));
    EXPECT_FALSE(fs::exists(root / "esc"));
    // The location is checked even when there are no bytes to write.
    EXPECT_EQ(fails("write_binary_file_command", json{{"path", "/etc/passwd"}, {"content", json::array()}}),
              "Security error: Path must be inside a project directory or app-managed storage");
    // Text in place of an array, 256 and -1 are not lists of byte values. They are rejected with a
    // bare string and not with an error object, and no file appears.
    for (const json& content : {json("AAEC"), json{1, 256}, json{-1}}) {
        auto answer = call("write_binary_file_command", json{{"path", "y.bin"}, {"content", content}, {"projectDirectory", project}});
        EXPECT_FALSE(answer.ok);
        EXPECT_TRUE(json::parse(answer.json).is_string()) << answer.json;
    }
    EXPECT_FALSE(fs::exists(root / "project" / "y.bin"));
    EXPECT_EQ(fails("write_binary_file_command",
                    json{{"path", std::string("y\0.bin", 6)}, {"content", {1}}, {"projectDirectory", project}}),
              "Validation error: Path must not contain NUL characters");
    // Shows that the path was not cut at its NUL and written as y.
    EXPECT_FALSE(fs::exists(root / "project" / "y"));
    // Without a project: the app's own storage is allowed.
    auto temp = fs::path(ok("get_temp_dir_command", json::object()).get<std::string>());
    // The folder n is made on the way here too, as inside a project.
    EXPECT_EQ(ok("write_binary_file_command", {{"path", (temp / "n" / "z.bin").string()}, {"content", {7}}}), nullptr);
    EXPECT_EQ(read_all(temp / "n" / "z.bin"), "\7");
}

TEST_F(FilesystemCommandTest, OpenFileExternally) {
    // The link leads to this file, so the shell must be given doc.txt and not the name the page
    // sent.
    write_file(root / "doc.txt", "x");
    fs::create_symlink(root / "doc.txt", root / "link.txt");
    EXPECT_EQ(ok("open_file_externally_command", {{"path", (root / "link.txt").string()}}), nullptr);
    EXPECT_EQ(shell->opened_files(), std::vector<fs::path>{root / "doc.txt"});
    // A folder exists and can be resolved, yet it is refused before it reaches the shell.
    EXPECT_EQ(fails("open_file_externally_command", json{{"path", root.string()}}),
              "Validation error: Only files can be opened externally.");
    EXPECT_TRUE(fails("open_file_externally_command", json{{"path", (root / "none").string()}})
                    .starts_with("File system error: Cannot resolve external read path"));
    // Makes the fake shell refuse the next opening, to show how its error is wrapped for the page.
    shell->open_file_failure = AppError::shell_error("no handler");
    EXPECT_EQ(fails("open_file_externally_command", json{{"path", (root / "doc.txt").string()}}),
              "External service error: Failed to open file in the default application: no handler");
}

TEST_F(FilesystemCommandTest, FilePreviews) {
    write_file(root / "notes", "x");
    write_file(root / "notes.txt", "x");
    // Empty on purpose: the extension decides that this is a video, and a copy does not look
    // inside.
    write_file(root / "Clip.MOV", "");
    EXPECT_EQ(fails("load_file_preview_command", json{{"path", (root / "notes").string()}, {"purpose", "full"}}),
              "Validation error: Only audio, image, document, PDF, and video previews are supported");
    EXPECT_EQ(fails("load_file_preview_command", json{{"path", (root / "notes.txt").string()}, {"purpose", "full"}}),
              "Validation error: Only audio, image, document, PDF, and video previews are supported");
    // Purposes are matched exactly, capitals included. The bad one fails with a bare string, as
    // the wrong byte lists do above.
    auto bad_purpose = call("load_file_preview_command", json{{"path", (root / "Clip.MOV").string()}, {"purpose", "Full"}});
    EXPECT_FALSE(bad_purpose.ok);
    EXPECT_TRUE(json::parse(bad_purpose.json).is_string());

    // Real assets in the application's cache: a copy keeps the kind's MIME
    // type, a rendition carries its own.
    const fs::path previews = shell->directories().cache / "media-previews";
    // The purpose may also be an object whose key is the name with a null value, instead of the
    // plain string.
    auto clip = ok("load_file_preview_command", {{"path", (root / "Clip.MOV").string()}, {"purpose", {{"thumbnail", nullptr}}}});
    // The dots of the folder path are escaped, so they match as dots and not as any character.
    EXPECT_TRUE(std::regex_match(clip["assetPath"].get<std::string>(),
                                 std::regex(std::regex_replace(previews.string(), std::regex(R"([.])"), R"(\.)") +
                                            "/[0-9a-f]{64}\\.mov")))
        << clip.dump();
    // The source was copied unchanged, so its type follows from the kind and the extension,
    // whatever the letter case.
    EXPECT_EQ(clip["mimeType"], "video/quicktime");
    EXPECT_EQ(clip["kind"], "video");
    EXPECT_EQ(clip["resolvedPath"], (root / "Clip.MOV").string());
    EXPECT_TRUE(fs::is_regular_file(clip["assetPath"].get<std::string>()));

    // At 3000 pixels this is wider than the inline edge, so a rendition is made instead of a copy.
    const auto picture = testing::images::png({.width = 3000, .height = 100, .channels = 3});
    testing::images::write_file(root / "Wide.PNG", picture);
    auto wide = ok("load_file_preview_command", {{"path", (root / "Wide.PNG").string()}, {"purpose", "inline"}});
    EXPECT_EQ(wide["mimeType"], "image/png");
    EXPECT_EQ(wide["kind"], "image");
    EXPECT_TRUE(wide["assetPath"].get<std::string>().ends_with(".png"));
    EXPECT_NE(wide["assetPath"], clip["assetPath"]);

    write_file(root / "logo.svg", "<svg/>");
    // SVG counts as a supported image kind; the refusal comes later, from the step that makes the
    // asset.
    EXPECT_EQ(fails("load_file_preview_command", json{{"path", (root / "logo.svg").string()}, {"purpose", "full"}}),
              "Processing error: This image format cannot be safely rendered in the app. Open the source externally.");

    // From here the cache folder cannot be made, so a file that passes the
    // size check stops at the cache instead of being copied.
    fs::remove_all(previews);
    // A plain file where the cache folder should be makes creating that folder fail.
    write_file(previews, "");
    const fs::path video = root / "big.mp4";
    { std::ofstream touch(video); }
    // Resizing makes the file 512 MiB long without writing the data. That is exactly the limit, so
    // the call gets past the size check and fails at the cache.
    fs::resize_file(video, 536'870'912);
    EXPECT_TRUE(fails("load_file_preview_command", json{{"path", video.string()}, {"purpose", "full"}})
                    .starts_with("File system error: Failed to create preview cache directory"));
    // One byte more is refused earlier, with the message about the size.
    fs::resize_file(video, 536'870'913);
    EXPECT_EQ(fails("load_file_preview_command", json{{"path", video.string()}, {"purpose", "full"}}),
              "Validation error: Preview file is too large. The limit is 512 MB.");
    // The name looks like an image, but the target has to be a file.
    fs::create_directories(root / "dir.png");
    EXPECT_EQ(fails("load_file_preview_command", json{{"path", (root / "dir.png").string()}, {"purpose", "full"}}),
              "Validation error: Preview target must be a file");
}

TEST(FilePreviewKinds, ByExtension) {
    using content::FilePreviewKind;
    // A row without a kind has no MIME type to expect, hence the null pointer.
    struct Case {
        const char* path;
        std::optional<FilePreviewKind> kind;
        const char* mime;
    };
    // Extensions are compared in any letter case. A name that is nothing but a dot and letters,
    // such as .mp3, has no extension, and invalid UTF-8 in the extension means no kind.
    const Case cases[] = {
        {"Report.DOCX", FilePreviewKind::Document, "application/vnd.openxmlformats-officedocument.wordprocessingml.document"},
        {"clip.MOV", FilePreviewKind::Video, "video/quicktime"},
        {"Track.Opus", FilePreviewKind::Audio, "audio/opus"},
        {"scan.pdf", FilePreviewKind::Pdf, "application/pdf"},
        {"a.key", FilePreviewKind::Document, "application/x-iwork-keynote-sffkey"},
        {".mp3", std::nullopt, nullptr},
        {"noext", std::nullopt, nullptr},
        {"page.html", std::nullopt, nullptr},
        {"bad.\xFFpng", std::nullopt, nullptr},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(content::infer_file_preview_kind(c.path), c.kind) << c.path;
        // Rows without a kind stop here, since there is no kind to ask a MIME type for.
        if (c.kind) {
            EXPECT_EQ(content::file_preview_mime_type(*c.kind, c.path), c.mime) << c.path;
        }
    }
    // An image extension without a type of its own falls back to the whole family, while a
    // document falls back to plain binary.
    EXPECT_EQ(content::file_preview_mime_type(FilePreviewKind::Image, "a.tiff"), "image/*");
    EXPECT_EQ(content::file_preview_mime_type(FilePreviewKind::Document, "a"), "application/octet-stream");
    // For a PDF the kind alone decides and the .txt in the name does not matter.
    EXPECT_EQ(content::file_preview_mime_type(FilePreviewKind::Pdf, "a.txt"), "application/pdf");
}

} // namespace
} // namespace tovalo::commands::filesystem
