/*
 * Tests file-system helpers on real temporary folders: path checks for projects, temp roots and
 * home secrets, folder creation, and two ways of writing files. Tasks go through run(), which
 * blocks on the global runtime up to the hang guard, while blocking functions are called directly.
 * The tests of write_bytes_to_file depend on one process-wide lock manager, which their fixture
 * clears before and after each case, so a case installs its own before it expects a write to
 * succeed. The umask, the file size limit and a signal handler are process state too, and the
 * cases that change them put them back.
 */
#include "platform/fs/private_file.hpp"
#include "platform/fs/private_file_async.hpp"
#include "utils/filesystem/disk.hpp"
#include "utils/filesystem/operations.hpp"
#include "utils/filesystem/sensitive_paths.hpp"

#include "platform/async/runtime.hpp"
#include "support/hang_guard.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"
#include "support/unprivileged.hpp"
#include "utils/locking/manager.hpp"
#include "utils/paths/operations.hpp"
#include "utils/statics/process_statics.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <algorithm>
#include <future>
#include <thread>
#include <sstream>
#include <csignal>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

namespace tovalo::utils::filesystem {
namespace {

namespace fs = std::filesystem;
namespace async = platform::async;
using namespace std::chrono_literals;
// The private-file writes are the platform layer's; these cases check them beside the other writes.
using platform::fs::write_private_file;
using platform::fs::write_private_file_async;
using testing::ScopedEnv;
using testing::TempDir;

// Blocks the calling thread until the task ends and moves its result out, so T may be a type that
// cannot be copied. An error carried inside T is left to the caller; the expectation here concerns
// the hang guard alone.
template <class T>
T run(async::Task<T> task) {
    auto r = async::block_on(async::Runtime::global(), std::move(task), tovalo::testing::kHangGuard);
    EXPECT_TRUE(r) << "block_on limit passed";
    return std::move(*r);
}

// Polls until the hang guard; for work that ends on another thread.
template <class F>
bool eventually_true(F f) {
    // A steady clock, so that a change of the system time cannot shorten or stretch the wait.
    const auto end = std::chrono::steady_clock::now() + tovalo::testing::kHangGuard;
    while (!f()) {
        // One last look after the deadline, so that work which ended during the final sleep still
        // counts.
        if (std::chrono::steady_clock::now() > end) return f();
        std::this_thread::sleep_for(1ms);
    }
    return true;
}

// Binary mode keeps the bytes as they are. A file that cannot be opened reads as an empty string,
// so a test that needs to tell missing from empty has to ask for existence as well.
std::string read_file(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// A literal passed here ends at its first NUL, because string_view measures it by the terminator.
std::vector<std::uint8_t> bytes(std::string_view s) { return {s.begin(), s.end()}; }


// Lays out a project folder "p" with a sibling "outside", and links that cross the border between
// them in both directions.
class EnsureWithinProject : public ::testing::Test {
protected:
    void SetUp() override {
        // Resolved first, because the expected messages quote the root: a temp folder reached
        // through a link would otherwise have two spellings.
        root = fs::canonical(tmp.path()) / "p";
        fs::create_directories(root / "sub");
        fs::create_directories(tmp.path() / "outside");
        { std::ofstream(root / "file") << "x"; }
        // Two links that lie inside the project and lead out of it, one to a folder and one to a
        // file; in-link below is the reverse, lying outside and leading in.
        fs::create_directory_symlink(tmp.path() / "outside", root / "out-link");
        fs::create_symlink("/etc/hostname", root / "file-out-link");
        fs::create_directory_symlink(root / "sub", tmp.path() / "in-link");
        // Links to things not made yet: a create through them lands where they point.
        fs::create_symlink(tmp.path() / "outside" / "new-secret", root / "dangling-out");
        // A relative target counts from the link's own folder: from p/sub, "../.." is the temp
        // folder, so this one lands on outside/new-dir, while "not-yet" lands on p/sub/not-yet and
        // stays inside.
        fs::create_symlink("../../outside/new-dir", root / "sub" / "dangling-rel-out");
        fs::create_symlink("not-yet", root / "sub" / "dangling-in");
    }
    Result<void> check(const fs::path& p) { return ensure_path_within_project(root, p); }
    // The text for a path refused because of its ".." steps; outside() gives the one for a path
    // that is absolute or linked to somewhere else. Both quote the path as the caller spelled it,
    // not as it resolves.
    std::string escape(const std::string& p) { return "Path '" + p + "' escapes the project directory via '..'"; }
    std::string outside(const std::string& p) {
        return "Path '" + p + "' is outside the project directory '" + root.string() + "'";
    }
    TempDir tmp;
    fs::path root;
};

TEST_F(EnsureWithinProject, AcceptsPathsInside) {
    // Relative paths count from the root and need not exist. The ".." after sub is accepted
    // because sub exists, and in-link/y is accepted although it is spelled outside the root,
    // because it resolves to p/sub/y.
    for (const fs::path& p : {fs::path("file"), fs::path("sub"), fs::path("new/dir/file.txt"), fs::path("./sub/x"),
                              root / "sub" / ".." / "file", root / "new" / "x", tmp.path() / "in-link" / "y",
                              fs::path("sub/dangling-in"), root / "sub" / "dangling-in"}) {
        SCOPED_TRACE(p.string());
        auto r = check(p);
        EXPECT_TRUE(r) << r.error().to_string();
    }
}

TEST_F(EnsureWithinProject, RefusesEscapes) {
    struct Case {
        fs::path path;
        std::string text;
    };
    // The whole text is compared, so the kind of refusal is part of each case. "../p/file" would
    // come back into the project and is still refused for its first step, while
    // "out-link/new-file" has no ".." and is refused for where the link leads.
    const Case cases[] = {
        {"a/../../x", escape("a/../../x")},
        {"../p/file", escape("../p/file")},
        {"/etc/hosts", outside("/etc/hosts")},
        // Absolute, climbing out through folders that do not exist yet.
        {root / "new" / ".." / ".." / "etc" / "x", escape((root / "new/../../etc/x").string())},
        {root / "a" / "b" / ".." / ".." / ".." / "outside" / "n", escape((root / "a/b/../../../outside/n").string())},
        // ".." below a missing folder, even when it would stay inside.
        {"a/./b/..", escape("a/./b/..")},
        // Symbolic links inside the project that point out of it.
        {"out-link", outside("out-link")},
        {"out-link/new-file", outside("out-link/new-file")},
        {"file-out-link", outside("file-out-link")},
        {root / "out-link" / "deeper" / "new", outside((root / "out-link/deeper/new").string())},
        {"dangling-out", outside("dangling-out")},
        {root / "dangling-out", outside((root / "dangling-out").string())},
        {"sub/dangling-rel-out/x", outside("sub/dangling-rel-out/x")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path.string());
        auto r = check(c.path);
        // ASSERT, since error() is read next; it ends the test at the first path wrongly accepted,
        // which the trace names.
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error(), AppError::invalid_path(c.text));
    }
}

TEST_F(EnsureWithinProject, MissingProjectDirectory) {
    // The project folder itself must exist. Its absence is reported with the system's reason, and
    // the message names the folder, not the path "x" that was to be checked.
    auto r = ensure_path_within_project(tmp.path() / "nope", "x");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), AppError::invalid_path("Invalid project directory " + (tmp.path() / "nope").string() +
                                                ": No such file or directory"));
}

TEST(AllowedTempRoots, UnderTmpAndTheTempVariables) {
    TempDir tmp;
    {
        ScopedEnv tmpdir("TMPDIR", "");
        ScopedEnv temp("TEMP", nullptr);
        ScopedEnv tmpv("TMP", nullptr);
        EXPECT_TRUE(is_path_under_allowed_temp_root("/tmp/x/y.txt"));
        // Roots match by whole components: "/tmpfoo" shares the letters of "/tmp" but is another
        // folder. A relative "tmp/x" is under no root, and "/tmp/new/../../etc/passwd" climbs out
        // to /etc/passwd.
        EXPECT_FALSE(is_path_under_allowed_temp_root("/tmpfoo/x"));
        EXPECT_FALSE(is_path_under_allowed_temp_root("tmp/x"));
        EXPECT_FALSE(is_path_under_allowed_temp_root("/tmp/new/../../etc/passwd"));
        EXPECT_FALSE(is_path_under_allowed_temp_root("/home"));
    }
    // A folder that is a temp root only through a variable.
    const fs::path own = fs::canonical(tmp.path());
    // Where the test's folder lies under /tmp it is allowed whatever the variables say, so the
    // variable's effect can be seen only when the folder is elsewhere.
    if (!own.string().starts_with("/tmp/")) {
        EXPECT_FALSE(is_path_under_allowed_temp_root(own / "a"));
        ScopedEnv temp("TEMP", own.c_str());
        EXPECT_TRUE(is_path_under_allowed_temp_root(own / "a"));
    }
}

TEST(SensitiveHome, Table) {
    const fs::path home = "/home/user";
    // The home is passed in and the answer comes from the spelling, so none of these paths has to
    // exist. ".codex" and ".codex-beta" match but ".codexfoo" does not; ".env" counts directly in
    // the home but not in proj. A ".." after the home counts as sensitive even though it leads
    // away, and the home itself does not count.
    const std::pair<const char*, bool> cases[] = {
        {"/home/user/.ssh/id_ed25519", true},
        {"/home/user/.ssh", true},
        {"/home/user/.config/gh/hosts.yml", true},
        {"/home/user/.codex-beta/x", true},
        {"/home/user/.codex", true},
        {"/home/user/.env", true},
        {"/home/user/.git-credentials", true},
        {"/home/user/../other/x", true},
        {"/home/user/Library/Application Support/app.tovalo/db", true},
        {"/home/user/.local/share/keyrings/login.keyring", true},
        {"/home/user/.sshx", false},
        {"/home/user/.config/ghx", false},
        {"/home/user/proj/.env", false},
        {"/home/user", false},
        {"/home/user/", false},
        {"/srv/.ssh", false},
        {"relative/.ssh", false},
        {"/home/user/.codexfoo", false},
    };
    for (const auto& [path, expected] : cases) {
        SCOPED_TRACE(path);
        EXPECT_EQ(is_path_lexically_under_sensitive_home_path_for_home(path, home), expected);
    }
}

TEST(UnsafeResolution, LinksMissingAndRelativeAreUnsafe) {
    TempDir tmp;
    // Resolved first: a link anywhere above the test folder would make each path below unsafe and
    // hide what a case is about.
    const fs::path base = fs::canonical(tmp.path());
    fs::create_directories(base / "home" / "proj");
    fs::create_directory_symlink(base / "home", base / "link");
    EXPECT_TRUE(path_has_unsafe_resolution_component("home/proj"));
    EXPECT_TRUE(path_has_unsafe_resolution_component(base / "link" / "proj"));
    EXPECT_TRUE(path_has_unsafe_resolution_component(base / "home" / "missing"));
    // A ".." is unsafe even between folders that exist and leads back to the same place; a "."
    // changes nothing and is accepted.
    EXPECT_TRUE(path_has_unsafe_resolution_component(base / "home" / ".." / "home"));
    EXPECT_FALSE(path_has_unsafe_resolution_component(base / "home" / "." / "proj"));
    EXPECT_FALSE(path_has_unsafe_resolution_component(base / "home" / "proj"));
}

TEST(BinaryFileFast, ExtensionRule) {
    // The last extension decides, in either case of letters: "a.tar.gz" goes by gz. A leading dot
    // as in ".bashrc" or a final one as in "trailing." gives no extension, and a slash at the end
    // is ignored. The literals are split before b and B because a \x escape takes in each hex
    // digit that follows it.
    const std::pair<const char*, bool> cases[] = {
        {"photo.JPG", true}, {"photo.PNG", true}, {"a.tar.gz", true}, {"bun.lockb", true},
        {"src/x.map", true}, {"Makefile", false}, {".bashrc", false}, {"Cargo.lock", false},
        {"data.json", false}, {"trailing.", false}, {"dir.png/", true}, {"..", false},
        {"loc\xE2\x84\xAA" "b", false}, {"x.LOC\xE2\x84\xAA" "B", true},
    };
    for (const auto& [path, expected] : cases) {
        SCOPED_TRACE(path);
        EXPECT_EQ(is_binary_file_fast(path), expected);
    }
    // Pins the size of the table, so adding or removing an extension means changing this number as
    // well.
    EXPECT_EQ(utils::statics::binary_extensions().size(), 52u);
}

TEST(PushUniquePath, ComparesComponentWise) {
    std::vector<fs::path> list;
    // The first spelling stays and later ones are dropped. The standard == on paths sees a
    // trailing slash as one more, empty element, so by that comparison "/tmp/" would have been
    // added as a second entry.
    push_unique_path(list, "/tmp");
    push_unique_path(list, "/tmp/");
    push_unique_path(list, "/var/tmp");
    push_unique_path(list, "/tmp//");
    EXPECT_EQ(list, (std::vector<fs::path>{"/tmp", "/var/tmp"}));
}

TEST(PathExists, FollowsLinks) {
    TempDir tmp;
    fs::create_symlink(tmp.path() / "missing", tmp.path() / "dangling");
    // The question is about the target of a link: the link itself is there, but what it names is
    // not.
    EXPECT_FALSE(run(path_exists(tmp.path() / "dangling")));
    EXPECT_TRUE(run(path_exists(tmp.path())));
    EXPECT_FALSE(run(path_exists(tmp.path() / "nope")));
}

TEST(CreateDirectory, CreatesParentsAndReportsFailure) {
    TempDir tmp;
    // Qualified, because an unqualified call with a path argument would also find the function of
    // the same name in std::filesystem. The second call shows that a folder already there is a
    // success.
    EXPECT_TRUE(run(filesystem::create_directory(tmp.path() / "a" / "b")));
    EXPECT_TRUE(run(filesystem::create_directory(tmp.path() / "a" / "b")));
    { std::ofstream(tmp.path() / "f") << "x"; }
    // "f" is a regular file, so nothing can be made below it. Only the start of the message is
    // compared, which leaves the system's reason open.
    auto r = run(filesystem::create_directory(tmp.path() / "f" / "g"));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), ErrorKind::FileSystemError);
    EXPECT_TRUE(r.error().detail().starts_with("Failed to create directory " + (tmp.path() / "f" / "g").string() + ": "));
}

TEST(AvailableBytes, ReportsSpaceOrTheError) {
    TempDir tmp;
    auto r = get_available_bytes_for_path(tmp.path());
    ASSERT_TRUE(r);
    EXPECT_GT(*r, 0u);
    auto bad = get_available_bytes_for_path(tmp.path() / "nope");
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error(), AppError::file_system_error("Failed to get available disk space for " +
                                                       (tmp.path() / "nope").string() + ": No such file or directory"));
}

TEST(HomeDirectory, CanonicalHome) {
    TempDir tmp;
    fs::create_directory(tmp.path() / "h");
    {
        // "h/../h" names the same folder by a detour, so the plain path in the result shows that
        // HOME is resolved and not merely copied.
        ScopedEnv home("HOME", (tmp.path() / "h" / ".." / "h").c_str());
        auto r = get_home_directory();
        ASSERT_TRUE(r);
        EXPECT_EQ(*r, fs::canonical(tmp.path() / "h").string());
    }
    {
        // Resolving needs a folder that exists, so a HOME that points nowhere is an error and not
        // an answer.
        ScopedEnv home("HOME", (tmp.path() / "gone").c_str());
        auto r = get_home_directory();
        ASSERT_FALSE(r);
        EXPECT_TRUE(r.error().detail().starts_with("Failed to canonicalize path "));
    }
}

TEST(AppTempDir, PrivatePerUserFolder) {
    TempDir tmp;
    // Points the function at the test's own folder, so the user's real temp folder is not touched.
    ScopedEnv tmpdir("TMPDIR", tmp.path().c_str());
    auto r = run(get_app_temp_dir());
    ASSERT_TRUE(r) << r.error().to_string();
    // The effective user id is part of the name, which gives each user a folder of their own where
    // several share one temp folder.
    const fs::path expected = tmp.path() / ("app.tovalo-" + std::to_string(::geteuid())) / "temp";
    EXPECT_EQ(*r, expected);
    struct stat st {};
    // lstat looks at the entry itself, so a link put there could not pass with the mode of its
    // target. Both levels have to be closed to other users.
    ASSERT_EQ(::lstat(expected.parent_path().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    ASSERT_EQ(::lstat(expected.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    EXPECT_TRUE(run(get_app_temp_dir())); // again: already there
}

TEST(AppTempDir, RefusesASymbolicLinkPlantedInItsPlace) {
    TempDir tmp;
    fs::create_directory(tmp.path() / "elsewhere");
    // The link bears the very name the function will use and points to a real folder, so a plain
    // recursive create would follow it and succeed.
    fs::create_directory_symlink(tmp.path() / "elsewhere", tmp.path() / ("app.tovalo-" + std::to_string(::geteuid())));
    ScopedEnv tmpdir("TMPDIR", tmp.path().c_str());
    auto r = run(get_app_temp_dir());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), ErrorKind::FileSystemError);
    EXPECT_TRUE(r.error().detail().starts_with("Failed to create application temp directory "));
    // Refusing is not enough: nothing may have been made through the link before the error came.
    EXPECT_FALSE(fs::exists(tmp.path() / "elsewhere" / "temp"));
}

// Each case starts without a lock manager, which NeedsTheLockManager relies on, and leaves none
// behind for the tests that follow.
class WriteBytes : public ::testing::Test {
protected:
    void SetUp() override { utils::statics::reset_file_lock_manager_for_tests(); }
    void TearDown() override { utils::statics::reset_file_lock_manager_for_tests(); }
    TempDir tmp;
};

TEST_F(WriteBytes, NeedsTheLockManager) {
    auto r = run(write_bytes_to_file(tmp.path() / "f", bytes("x")));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), AppError::internal_error("FileLockManager not initialized"));
}

TEST_F(WriteBytes, CreatesFoldersReplacesContentAndKeepsModeAndLinks) {
    utils::statics::set_file_lock_manager(locking::FileLockManager::create());
    const fs::path file = tmp.path() / "new" / "dir" / "f.txt";
    // Neither "new" nor "dir" exists yet; the write makes the missing parents itself.
    ASSERT_TRUE(run(write_bytes_to_file(file, bytes("first version, longer"))));
    EXPECT_EQ(read_file(file), "first version, longer");

    ::chmod(file.c_str(), 0640);
    // Shorter than the first text, 6 bytes after 21, so a write that forgot to cut the file would
    // leave a visible tail.
    ASSERT_TRUE(run(write_bytes_to_file(file, bytes("second"))));
    EXPECT_EQ(read_file(file), "second");
    struct stat st {};
    ::stat(file.c_str(), &st);
    EXPECT_EQ(st.st_mode & 07777, 0640u);

    // Through a symbolic link: the target changes, the link stays a link.
    const fs::path link = tmp.path() / "link.txt";
    fs::create_symlink(file, link);
    ASSERT_TRUE(run(write_bytes_to_file(link, bytes("via link"))));
    EXPECT_TRUE(fs::is_symlink(link));
    EXPECT_EQ(read_file(file), "via link");

    // No temporary files are left beside the target.
    std::size_t count = 0;
    // The link lies one level up in the test folder, so f.txt must be the single entry here.
    for (const auto& e : fs::directory_iterator(file.parent_path())) (void)e, ++count;
    EXPECT_EQ(count, 1u);
}

TEST_F(WriteBytes, LongNamesAndLinksToFilesNotMadeYet) {
    utils::statics::set_file_lock_manager(locking::FileLockManager::create());
    // A name at the file system's limit leaves no room for a longer temporary name.
    const fs::path long_name = tmp.path() / std::string(255, 'n');
    ASSERT_TRUE(run(write_bytes_to_file(long_name, bytes("one"))));
    // The first write creates the file and the second replaces it; both have to cope with a name
    // of 255 bytes.
    auto second = run(write_bytes_to_file(long_name, bytes("two")));
    ASSERT_TRUE(second) << second.error().to_string();
    EXPECT_EQ(read_file(long_name), "two");

    // Written through, as a plain open would: the link stays a link.
    const fs::path link = tmp.path() / "to-new";
    // The relative target counts from the link's folder, so the new file appears beside the link.
    fs::create_symlink("made-later.txt", link);
    ASSERT_TRUE(run(write_bytes_to_file(link, bytes("through"))));
    EXPECT_TRUE(fs::is_symlink(link));
    EXPECT_EQ(read_file(tmp.path() / "made-later.txt"), "through");
}

TEST_F(WriteBytes, ACancelledWriterStillWritesWholeAndHoldsTheLockUntilDone) {
    auto manager = locking::FileLockManager::create();
    utils::statics::set_file_lock_manager(manager);
    const fs::path file = tmp.path() / "big.bin";
    // 16 MiB, large enough that the 1 ms limit below may well pass during the write. The test does
    // not depend on it: finishing in time, being given up half-way and never starting are all
    // accepted.
    std::vector<std::uint8_t> data(16u << 20);
    // A pattern that repeats after 256 bytes, as at index 9, where 279 is cut to 23, so lost or
    // zeroed stretches show up.
    for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::uint8_t>(i * 31);
    // Copied before the data is moved into the task, since the vector cannot be relied on
    // afterwards.
    const auto expected = data;
    auto r = run(async::timeout(1ms, write_bytes_to_file(file, std::move(data))));
    if (!r.has_value()) {
        // The caller gave up; a write already under way finishes with its own
        // data, one not started yet never happens.
        EXPECT_TRUE(eventually_true([&] { return manager->active_lock_count() == 0; }));
        // The lock count has reached zero, so no write is still going on: the file is either
        // absent for good or must be whole.
        if (!fs::exists(file)) return;
    }
    const std::string written = read_file(file);
    // The size comes first because std::equal below reads as many bytes from the file's text as
    // were expected, without a bound of its own. Its lambda casts the char back, as a signed char
    // would hold 200 as -56 and compare unequal.
    ASSERT_EQ(written.size(), expected.size());
    EXPECT_TRUE(std::equal(expected.begin(), expected.end(), written.begin(),
                           [](std::uint8_t a, char b) { return a == static_cast<std::uint8_t>(b); }));
}

TEST_F(WriteBytes, FailedWriteKeepsTheOldContent) {
    utils::statics::set_file_lock_manager(locking::FileLockManager::create());
    const fs::path file = tmp.path() / "keep.txt";
    ASSERT_TRUE(run(write_bytes_to_file(file, bytes("precious"))));
    // A file size limit makes the write fail part-way (EFBIG), whoever runs the test.
    struct rlimit old_limit {};
    ::getrlimit(RLIMIT_FSIZE, &old_limit);
    // By default this signal ends the process when the limit is hit; ignored, it lets the write
    // return an error instead.
    auto old_handler = std::signal(SIGXFSZ, SIG_IGN);
    struct rlimit small = old_limit;
    // Just the soft limit is lowered, because an ordinary process could not raise the hard one
    // again.
    small.rlim_cur = 4;
    ::setrlimit(RLIMIT_FSIZE, &small);
    auto r = run(write_bytes_to_file(file, bytes("replacement")));
    ::setrlimit(RLIMIT_FSIZE, &old_limit);
    // Limit and handler go back before the first ASSERT, which would leave the test and keep them
    // in force for the rest of the process.
    std::signal(SIGXFSZ, old_handler);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), ErrorKind::FileSystemError);
    EXPECT_TRUE(r.error().detail().starts_with("Failed to write file " + file.string() + ": "));
    // Four bytes were still allowed, so writing straight into the file would have left "repl" in
    // place of the old text.
    EXPECT_EQ(read_file(file), "precious");
}

TEST_F(WriteBytes, SecondWriterOfOnePathWaitsForTheLock) {
    auto manager = locking::FileLockManager::create();
    utils::statics::set_file_lock_manager(manager);
    const fs::path file = tmp.path() / "w.txt";
    auto held = async::block_on(async::Runtime::global(), manager->acquire(file, locking::LockMode::Write), tovalo::testing::kHangGuard);
    // Two layers to check: the wait itself may have run out, and the acquire may have returned an
    // error.
    ASSERT_TRUE(held && *held);
    // Held in an optional so that reset() can release the lock at a chosen moment, before the
    // scope ends.
    std::optional<locking::FileLockGuard> guard;
    guard.emplace(std::move(**held));

    auto writer = std::async(std::launch::async, [&] { return run(write_bytes_to_file(file, bytes("late"))); });
    // EXPECT, not ASSERT: leaving here would destroy the future before the guard, and a future
    // from std::async waits for its thread, which is still blocked on that lock.
    EXPECT_EQ(writer.wait_for(150ms), std::future_status::timeout);
    // The writer has to take the lock before it creates anything, so the path stays absent while
    // the guard is held.
    EXPECT_FALSE(fs::exists(file));
    guard.reset();
    ASSERT_EQ(writer.wait_for(tovalo::testing::kHangGuard), std::future_status::ready);
    EXPECT_TRUE(writer.get());
    EXPECT_EQ(read_file(file), "late");
}

} // namespace
} // namespace tovalo::utils::filesystem

namespace tovalo::utils::filesystem {
namespace {

// A NUL byte makes the kernel see only the part before it: every check and
// file operation refuses such a path instead of judging or writing that part.
TEST_F(WriteBytes, PathsWithANulByteAreRefusedEverywhere) {
    utils::statics::set_file_lock_manager(locking::FileLockManager::create());
    const fs::path proj = fs::canonical(tmp.path());
    { std::ofstream(proj / "file") << "keep"; }
    // The length is given because a plain literal would end at the NUL: 4 bytes, the NUL and 4
    // more make 9.
    const fs::path relative(std::string("file\0.png", 9));
    const fs::path absolute = proj / relative;
    // Makes sure the NUL survived the joining: one separator and 9 bytes. Without it the cases
    // below would be testing the plain name "file".
    ASSERT_EQ(absolute.native().size(), proj.native().size() + 10);

    auto within = ensure_path_within_project(proj, relative);
    ASSERT_FALSE(within);
    EXPECT_EQ(within.error().kind(), ErrorKind::InvalidPath);
    EXPECT_EQ(within.error().detail(), "Path \"file\\0.png\" contains a NUL byte");
    // The project folder is checked in the same way as the path inside it.
    EXPECT_FALSE(ensure_path_within_project(fs::path(proj.native() + std::string("\0x", 2)), "file"));
    EXPECT_FALSE(is_path_under_allowed_temp_root(fs::path(std::string("/tmp/a\0b", 8))));

    auto written = run(write_bytes_to_file(absolute, bytes("overwritten")));
    ASSERT_FALSE(written);
    EXPECT_EQ(written.error().kind(), ErrorKind::InvalidPath);
    // "file" is the name the kernel would have seen, so its old text shows that nothing was
    // written to the shortened path.
    EXPECT_EQ(read_file(proj / "file"), "keep");

    EXPECT_FALSE(create_directory_blocking(proj / fs::path(std::string("d\0x", 3))));
    EXPECT_FALSE(fs::exists(proj / "d"));
    EXPECT_FALSE(path_exists_blocking(absolute));
    EXPECT_FALSE(get_available_bytes_for_path(absolute));
    EXPECT_FALSE(paths::normalize_path(absolute));
    // These two ask whether a path is dangerous, so refusing means true here, where the checks
    // above refuse with false or an error.
    EXPECT_TRUE(path_has_unsafe_resolution_component(absolute));
    EXPECT_TRUE(is_path_lexically_under_sensitive_home_path_for_home(
        fs::path(std::string("/home/u/proj\0x", 14)), "/home/u"));
    EXPECT_FALSE(write_private_file(absolute, "secret"));
    EXPECT_EQ(read_file(proj / "file"), "keep");
}

// Odd things at the target: a loop of links is an error, a chain of dangling
// links is followed to its end, and a FIFO is not replaced by a file.
TEST_F(WriteBytes, LoopsChainsAndSpecialFilesAtTheTarget) {
    utils::statics::set_file_lock_manager(locking::FileLockManager::create());
    const fs::path dir = tmp.path();

    // Each link names the other, so following them has no end. The write must report that and
    // leave both links as they were.
    fs::create_symlink("loop-b", dir / "loop-a");
    fs::create_symlink("loop-a", dir / "loop-b");
    auto loop = run(write_bytes_to_file(dir / "loop-a", bytes("x")));
    ASSERT_FALSE(loop);
    EXPECT_EQ(loop.error().kind(), ErrorKind::FileSystemError);
    EXPECT_TRUE(loop.error().detail().ends_with("Too many levels of symbolic links")) << loop.error().detail();
    EXPECT_TRUE(fs::is_symlink(dir / "loop-a"));
    EXPECT_TRUE(fs::is_symlink(dir / "loop-b"));

    // chain-1 leads to chain-2 and that to chain-end, which does not exist; the write creates it
    // and keeps both links.
    fs::create_symlink("chain-2", dir / "chain-1");
    fs::create_symlink("chain-end", dir / "chain-2");
    ASSERT_TRUE(run(write_bytes_to_file(dir / "chain-1", bytes("at the end"))));
    EXPECT_TRUE(fs::is_symlink(dir / "chain-1"));
    EXPECT_TRUE(fs::is_symlink(dir / "chain-2"));
    EXPECT_EQ(read_file(dir / "chain-end"), "at the end");

    // Longer than the kernel would follow.
    for (int i = 0; i < 41; ++i) fs::create_symlink("long-" + std::to_string(i + 1), dir / ("long-" + std::to_string(i)));
    // The links run from long-0 to long-40, the last naming long-41, which is not made. That is 41
    // to follow, one more than Linux allows.
    auto too_long = run(write_bytes_to_file(dir / "long-0", bytes("x")));
    ASSERT_FALSE(too_long);
    EXPECT_FALSE(fs::exists(dir / "long-41"));
    EXPECT_TRUE(fs::is_symlink(dir / "long-40"));

    // Opening a FIFO for writing can block until a reader comes, so the refusal has to come from
    // looking at the type, both directly and through the link.
    ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
    fs::create_symlink("fifo", dir / "to-fifo");
    for (const char* name : {"fifo", "to-fifo"}) {
        SCOPED_TRACE(name);
        auto special = run(write_bytes_to_file(dir / name, bytes("x")));
        ASSERT_FALSE(special);
        EXPECT_TRUE(special.error().detail().ends_with("the target exists and is not a regular file"))
            << special.error().detail();
        EXPECT_TRUE(fs::is_fifo(dir / "fifo"));
    }
}

// A folder that refuses new entries: an existing file we may write is written
// in place, whole; a new file or a file we may not write is refused with the
// system's reason and nothing changes. Run as a user whom the modes bind.
TEST_F(WriteBytes, AReadOnlyFolderTakesWritesInPlaceOnly) {
    tovalo::testing::run_as_unprivileged_user([&] {
        utils::statics::set_file_lock_manager(locking::FileLockManager::create());
        const fs::path dir = tmp.path() / "read-only";
        fs::create_directories(dir);
        { std::ofstream(dir / "writable") << "old content, longer than the new"; }
        { std::ofstream(dir / "locked") << "kept"; }
        ASSERT_EQ(::chmod((dir / "writable").c_str(), 0640), 0);
        ASSERT_EQ(::chmod((dir / "locked").c_str(), 0444), 0);
        // The inode number is kept to tell a file written in place from a new one put under the
        // same name.
        struct stat before {};
        ASSERT_EQ(::stat((dir / "writable").c_str(), &before), 0);
        // Mode 0500 lets the owner list and enter the folder but not add, rename or remove
        // entries, so no temporary file can be made beside the target.
        ASSERT_EQ(::chmod(dir.c_str(), 0500), 0);

        auto in_place = run(write_bytes_to_file(dir / "writable", bytes("new")));
        auto fresh = run(write_bytes_to_file(dir / "new-file", bytes("x")));
        auto locked = run(write_bytes_to_file(dir / "locked", bytes("replaced")));
        // All three results are gathered first and the folder is opened again before any check of
        // them, so that an ASSERT that leaves early does not leave a folder that cannot be
        // emptied.
        ASSERT_EQ(::chmod(dir.c_str(), 0700), 0);

        ASSERT_TRUE(in_place) << in_place.error().to_string();
        EXPECT_EQ(read_file(dir / "writable"), "new");
        struct stat after {};
        ASSERT_EQ(::stat((dir / "writable").c_str(), &after), 0);
        // The same inode means the existing file was written, not replaced.
        EXPECT_EQ(after.st_ino, before.st_ino);
        EXPECT_EQ(after.st_mode & 07777, 0640u);

        // Two causes with one message: new-file needs a new entry in the folder, while locked
        // exists but its mode 0444 forbids writing into it.
        for (const auto& [result, path] : {std::pair{&fresh, dir / "new-file"}, std::pair{&locked, dir / "locked"}}) {
            ASSERT_FALSE(*result) << path;
            EXPECT_EQ(result->error().kind(), ErrorKind::FileSystemError);
            EXPECT_EQ(result->error().detail(), "Failed to write file " + path.string() + ": Permission denied");
        }
        EXPECT_FALSE(fs::exists(dir / "new-file"));
        EXPECT_EQ(read_file(dir / "locked"), "kept");
        std::vector<std::string> left;
        for (const auto& e : fs::directory_iterator(dir)) left.push_back(e.path().filename());
        // The order of a directory listing is not defined, so the names are sorted before they are
        // compared.
        std::sort(left.begin(), left.end());
        EXPECT_EQ(left, (std::vector<std::string>{"locked", "writable"}));
    });
}

// Existence through a folder that may not be searched is no existence.
TEST(PathExists, AFolderThatCannotBeSearchedHidesItsEntries) {
    tovalo::testing::run_as_unprivileged_user([] {
        TempDir tmp;
        const fs::path closed = tmp.path() / "closed";
        fs::create_directories(closed / "inner");
        // Without the execute bit the folder cannot be searched, so nothing in it can be looked
        // up. The folder's own entry is looked up in its parent and stays visible.
        ASSERT_EQ(::chmod(closed.c_str(), 0600), 0);
        const bool inner = run(path_exists(closed / "inner"));
        const bool itself = run(path_exists(closed));
        // Opened again before the checks and before the temp folder is removed; the last
        // expectation shows that inner was there all along.
        ASSERT_EQ(::chmod(closed.c_str(), 0700), 0);
        EXPECT_FALSE(inner);
        EXPECT_TRUE(itself);
        EXPECT_TRUE(run(path_exists(closed / "inner")));
    });
}

TEST(UnsafeResolution, ATrailingSlashIsJudgedLikeThePlainPath) {
    TempDir tmp;
    const fs::path base = fs::canonical(tmp.path());
    fs::create_directories(base / "proj" / "dir");
    { std::ofstream(base / "proj" / "file") << "x"; }
    fs::create_directory_symlink(base / "proj" / "dir", base / "proj" / "link");
    // A slash at the end changes what the system answers: for a link it looks at the target, and
    // for a regular file it fails. Both calls are compared with each other, so the rule holds
    // whatever the verdict on the plain name is.
    for (const char* name : {"dir", "file", "link", "missing"}) {
        SCOPED_TRACE(name);
        const fs::path plain = base / "proj" / name;
        EXPECT_EQ(path_has_unsafe_resolution_component(fs::path(plain.native() + "/")),
                  path_has_unsafe_resolution_component(plain));
        EXPECT_EQ(path_has_unsafe_resolution_component(fs::path(plain.native() + "//")),
                  path_has_unsafe_resolution_component(plain));
    }
    EXPECT_TRUE(path_has_unsafe_resolution_component("proj/file/"));
}

// The one private-file write: 0600 whatever the umask, whole or not at all,
// never through a link or over something that is not a regular file.
class PrivateFile : public ::testing::Test {
protected:
    // The sorted names of everything in the folder, so one comparison also catches temporary files
    // left behind.
    std::vector<std::string> names() const {
        std::vector<std::string> out;
        for (const auto& e : fs::directory_iterator(tmp.path())) out.push_back(e.path().filename().string());
        std::sort(out.begin(), out.end());
        return out;
    }
    // Reads the entry itself and not a link's target, including the special bits above the usual
    // nine.
    static unsigned mode_of(const fs::path& p) {
        struct stat st {};
        EXPECT_EQ(::lstat(p.c_str(), &st), 0);
        return st.st_mode & 07777;
    }
    TempDir tmp;
};

TEST_F(PrivateFile, WritesAndReplacesAnOwnerOnlyFile) {
    const fs::path file = tmp.path() / "token.json";
    // With an empty mask nothing is taken off the mode a file is created with, so 0600 must come
    // from the write itself. The mask belongs to the whole process and goes back before the first
    // ASSERT.
    const mode_t old_mask = ::umask(0);
    auto first = write_private_file(file, "first, longer content");
    ::umask(old_mask);
    ASSERT_TRUE(first) << first.error().to_string();
    EXPECT_EQ(read_file(file), "first, longer content");
    EXPECT_EQ(mode_of(file), 0600u);

    // A file that was readable by others is replaced by a private one.
    ::chmod(file.c_str(), 0644);
    // The old mode is not carried over here, unlike in write_bytes_to_file, which keeps the 0640
    // it finds.
    ASSERT_TRUE(write_private_file(file, "second"));
    EXPECT_EQ(read_file(file), "second");
    EXPECT_EQ(mode_of(file), 0600u);

    // The task form takes text as well as bytes, and must give the same result as the blocking
    // one.
    ASSERT_TRUE(run(write_private_file_async(file, std::string("third"))));
    EXPECT_EQ(read_file(file), "third");
    ASSERT_TRUE(run(write_private_file_async(tmp.path() / "bytes.bin", bytes("\x01\x02"))));
    EXPECT_EQ(read_file(tmp.path() / "bytes.bin"), "\x01\x02");
    EXPECT_EQ(names(), (std::vector<std::string>{"bytes.bin", "token.json"}));
}

TEST_F(PrivateFile, RefusesTargetsThatAreNotRegularFiles) {
    const fs::path dir = tmp.path();
    { std::ofstream(dir / "elsewhere") << "untouched"; }
    fs::create_symlink("elsewhere", dir / "link");
    fs::create_symlink("not-made", dir / "dangling");
    fs::create_directory(dir / "folder");
    ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
    // Links are refused whether or not their target exists, where write_bytes_to_file would write
    // through them.
    for (const char* name : {"link", "dangling", "folder", "fifo"}) {
        SCOPED_TRACE(name);
        auto r = write_private_file(dir / name, "secret");
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error(), AppError::file_system_error("Failed to write file " + (dir / name).string() +
                                                         ": the target exists and is not a regular file"));
    }
    EXPECT_EQ(read_file(dir / "elsewhere"), "untouched");
    EXPECT_TRUE(fs::is_symlink(dir / "link"));
    EXPECT_FALSE(fs::exists(dir / "not-made"));
    EXPECT_TRUE(fs::is_fifo(dir / "fifo"));

    // Missing parents are not created here, again unlike write_bytes_to_file.
    auto missing_parent = write_private_file(dir / "no-such-folder" / "f", "x");
    ASSERT_FALSE(missing_parent);
    EXPECT_EQ(missing_parent.error().kind(), ErrorKind::FileSystemError);
    EXPECT_EQ(names(), (std::vector<std::string>{"dangling", "elsewhere", "fifo", "folder", "link"}));
}

} // namespace
} // namespace tovalo::utils::filesystem
