// Claude account homes on real folders and a real settings table: ids,
// finding and listing accounts, the active account, the preparation of an
// added account's folder, and adding, activating and removing accounts.
#include "agents/claude/runtime/accounts/accounts.hpp"
#include "agents/claude/runtime/accounts/folders.hpp"

#include "db_utils/settings_repository.hpp"
#include "platform/log/log.hpp"
#include "support/async_runtime.hpp"
#include "support/db_test.hpp"
#include "support/recording_app_handle.hpp"
#include "support/scoped_env.hpp"
#include "support/unprivileged.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

namespace tovalo::agents::claude::runtime::accounts {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// This id sorts before kOtherId by name ('0' before '9'). The listing test relies on that to tell
// an order by time from an order by name.
constexpr std::string_view kId = "0f4b5a8e-1c2d-4e3f-8a9b-0c1d2e3f4a5b";
constexpr std::string_view kOtherId = "9a8b7c6d-5e4f-4a3b-9c2d-1e0f9a8b7c6d";

// The account folders and the settings row are the two pieces of state that the functions under
// test share, and the fixture gives direct access to both. SetUp names root and main but creates
// neither, so a test can also check what happens while they are missing.
class ClaudeAccountsTest : public tovalo::testing::DbTest {
protected:
    void SetUp() override {
        DbTest::SetUp();
        // The active-account calls look the repository up through the app handle, so it has to be
        // registered before any of them runs. A handle without it makes active() fail with
        // DATABASE_ERROR, as the end of the active-account test shows.
        app->manage<db_utils::SettingsRepository>(std::make_shared<db_utils::SettingsRepository>(pool_));
        root = app->directories().local_data / "claude" / "accounts";
        main = dir_.path() / "main-claude";
    }

    // Creates root as well when it is missing, and accepts a folder that exists already. It goes
    // round folders::create_account_folder, so the private modes and the refusal of a duplicate do
    // not apply here.
    fs::path add_folder(std::string_view name) {
        fs::create_directories(root / name);
        return root / name;
    }
    // Writes the row directly instead of through activate(), so a test can store any text, with or
    // without a matching folder.
    void set_active(std::string_view id) {
        exec("INSERT INTO app_settings (key, value, created_at, updated_at) VALUES ($1, $2, 0, 0)",
             {kActiveAccountSettingKey, id});
    }
    // Two results are nested here: the outer one is empty if the task did not finish within
    // kHangGuard, the inner one is the answer of active(). A hang throws, because the ASSERT
    // macros need a function returning void. An error from active() is handed back for the test to
    // judge.
    Result<ClaudeHome> read_active() {
        auto r = platform::async::block_on(*rt, active(app, rt.get()), tovalo::testing::kHangGuard);
        if (!r) throw std::runtime_error("active did not finish");
        return std::move(*r);
    }
    // The same unwrapping for any task: a hang throws, while a failure of the task itself comes
    // back as its value.
    template <class T>
    T await(platform::async::Task<T> task) {
        auto r = platform::async::block_on(*rt, std::move(task), tovalo::testing::kHangGuard);
        if (!r) throw std::runtime_error("the task did not finish");
        return std::move(*r);
    }
    // Keeps a failed query apart from a missing row. The first fails the test through the EXPECT,
    // the second is a plain nullopt, meaning that no added account is stored as active.
    std::optional<std::string> stored_active() {
        auto row = pool_->query_optional("SELECT value FROM app_settings WHERE key = $1", {kActiveAccountSettingKey});
        EXPECT_TRUE(row);
        if (!row || !*row) return std::nullopt;
        return *(*row)->text("value");
    }
    Result<void> prepare(const ClaudeHome& home) {
        auto r = platform::async::block_on(*rt, home.prepare(rt.get()), tovalo::testing::kHangGuard);
        if (!r) throw std::runtime_error("prepare did not finish");
        return std::move(*r);
    }
    // Directory iteration has no defined order, so the names are sorted to compare whole lists.
    // The sort is by bytes, which puts names with a leading dot before lowercase ones. Links are
    // listed like any other entry.
    static std::vector<std::string> names_in(const fs::path& folder) {
        std::vector<std::string> names;
        for (const auto& entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename().string());
        std::ranges::sort(names);
        return names;
    }

    std::unique_ptr<platform::async::Runtime> rt = tovalo::testing::make_runtime();
    // The initializer may use dir_ because the members of the base class are built before those of
    // this class.
    std::shared_ptr<tovalo::testing::RecordingAppHandle> app =
        std::make_shared<tovalo::testing::RecordingAppHandle>(dir_.path());
    fs::path root;
    fs::path main;
};

TEST(ClaudeAccountId, OnlyTheCanonicalTextIsAnId) {
    // An account's id is also the name of its folder, so one account must have one spelling. The
    // refused texts include the uppercase, braced, undashed and URN forms of the very same UUID.
    EXPECT_EQ(parse_account_id(kId), std::string(kId));
    for (std::string_view text : {"default", "Default", "0F4B5A8E-1C2D-4E3F-8A9B-0C1D2E3F4A5B",
                                  "{0f4b5a8e-1c2d-4e3f-8a9b-0c1d2e3f4a5b}", "0f4b5a8e1c2d4e3f8a9b0c1d2e3f4a5b",
                                  "urn:uuid:0f4b5a8e-1c2d-4e3f-8a9b-0c1d2e3f4a5b", ""}) {
        auto parsed = parse_account_id(text);
        ASSERT_FALSE(parsed) << text;
        EXPECT_EQ(parsed.error(), AppError::validation_error("Invalid Claude account id.")) << text;
    }
}

TEST(ClaudeHomeValue, IdsAndEquality) {
    EXPECT_EQ(ClaudeHome::default_home().account_id(), "default");
    EXPECT_EQ(ClaudeHome::added("/a", std::string(kId)).account_id(), kId);
    EXPECT_EQ(ClaudeHome::default_home(), ClaudeHome::default_home());
    EXPECT_EQ(ClaudeHome::added("/a", std::string(kId)), ClaudeHome::added("/a", std::string(kId)));
    // Equality covers the folder as well as the id: the same id under /a and /b makes two
    // different homes.
    EXPECT_NE(ClaudeHome::added("/a", std::string(kId)), ClaudeHome::added("/b", std::string(kId)));
    EXPECT_NE(ClaudeHome::added("/a", std::string(kId)), ClaudeHome::default_home());
}

TEST_F(ClaudeAccountsTest, FindTheDefaultWithoutTouchingTheFileSystemAndAddedOnlyAsRealFolders) {
    // The main folder named here does not exist, so a lookup of the default account that checked
    // the disk would not succeed.
    tovalo::testing::ScopedEnv config("CLAUDE_CONFIG_DIR", (dir_.path() / "missing").c_str());
    EXPECT_EQ(find(*app, "default"), ClaudeHome::default_home());

    // Text that is no id gets its own message, distinct from the one for a well-formed id without
    // a folder. The uppercase and braced forms are not normalised to kId first.
    for (std::string_view id : {"Default", "0F4B5A8E-1C2D-4E3F-8A9B-0C1D2E3F4A5B", "{0f4b5a8e-1c2d-4e3f-8a9b-0c1d2e3f4a5b}"}) {
        EXPECT_EQ(find(*app, id).error().to_string(), "Validation error: Invalid Claude account id.") << id;
    }
    const std::string gone = "That Claude account no longer exists.";
    EXPECT_EQ(find(*app, kId).error(), AppError::validation_error(gone)); // no root at all

    const fs::path real = add_folder(kId);
    EXPECT_EQ(find(*app, kId), ClaudeHome::added(real, std::string(kId)));

    // A link named like an id, even to a real folder, and a file are no accounts.
    fs::create_directory_symlink(real, root / kOtherId);
    // The link resolves to a real folder, so a check that follows links would wrongly accept it.
    // The entry itself has to be a folder.
    EXPECT_EQ(find(*app, kOtherId).error(), AppError::validation_error(gone));
    // Removes the link and not its target, which frees the name for the plain file of the next
    // check.
    fs::remove(root / kOtherId);
    std::ofstream(root / kOtherId) << "x";
    EXPECT_EQ(find(*app, kOtherId).error(), AppError::validation_error(gone));
}

TEST_F(ClaudeAccountsTest, AllListsTheDefaultFirstThenRealIdFoldersByTheirTime) {
    // The accounts folder does not exist yet. That counts as no added accounts, not as an error.
    auto alone = all(*app);
    ASSERT_TRUE(alone) << alone.error().to_string();
    EXPECT_EQ(*alone, std::vector<ClaudeHome>{ClaudeHome::default_home()});

    // Made in this order, the second made again until its own time is later
    // (the file system's clock moves in coarse steps); the later name sorts
    // first, so the order is the time's.
    const fs::path first = add_folder(kOtherId);
    // A folder that is not listed gets the zero FolderTime, so the comparison in the wait below
    // stays false and the loop tries again.
    const auto time_of = [&](const fs::path& folder) {
        for (const auto& found : *folders::account_folders(root)) {
            if (found.path == folder) return found.time;
        }
        return folders::FolderTime{};
    };
    const fs::path second = root / kId;
    // Each try deletes the empty folder and makes it anew to get a fresh time. On the first try
    // there is nothing to delete, and fs::remove then just returns false.
    ASSERT_TRUE(tovalo::testing::eventually([&] {
        fs::remove(second);
        add_folder(kId);
        return time_of(second) > time_of(first);
    }));
    // Four decoys follow: a name that is no id, an id in uppercase, a link to a real account
    // folder and a plain file. None of them may show up in the list.
    add_folder("not-an-id");
    add_folder("0F4B5A8E-1C2D-4E3F-8A9B-0C1D2E3F4A5C");
    fs::create_directory_symlink(first, root / "11111111-2222-4333-8444-555555555555");
    std::ofstream(root / "22222222-2222-4333-8444-555555555555") << "x";

    auto listed = all(*app);
    ASSERT_TRUE(listed) << listed.error().to_string();
    // By name kId would come before kOtherId. It is expected last because its folder is the later
    // one.
    EXPECT_EQ(*listed, (std::vector<ClaudeHome>{ClaudeHome::default_home(), ClaudeHome::added(first, std::string(kOtherId)),
                                               ClaudeHome::added(second, std::string(kId))}));
}

TEST_F(ClaudeAccountsTest, AccountFoldersTellTheirTimeAndSkipEverythingButRealFolders) {
    // A missing root gives an empty list, unlike the plain file at the end of this test, which
    // gives an error.
    EXPECT_TRUE(folders::account_folders(root)->empty());
    // The name "a" is no account id and is still reported. This layer filters by the kind of
    // entry, and all() leaves out the names that are no ids.
    add_folder("a");
    std::ofstream(root / "file") << "x";
    fs::create_directory_symlink(root / "a", root / "link");
    auto found = folders::account_folders(root);
    ASSERT_TRUE(found);
    ASSERT_EQ(found->size(), 1u);
    EXPECT_EQ((*found)[0].path, root / "a");
    EXPECT_GT((*found)[0].time, folders::FolderTime{});

    std::ofstream(dir_.path() / "plain") << "x";
    // The path exists but cannot be listed as a folder. This must surface as IO_ERROR, or a broken
    // accounts folder would look like one without accounts.
    auto refused = folders::account_folders(dir_.path() / "plain");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().code(), "IO_ERROR");
}

TEST_F(ClaudeAccountsTest, ActiveReadsTheSettingAndFallsBackToTheDefaultSilently) {
    // No row is stored yet, and the absence of the row means the default account.
    auto none = read_active();
    ASSERT_TRUE(none) << none.error().to_string();
    EXPECT_EQ(*none, ClaudeHome::default_home());

    const fs::path folder = add_folder(kId);
    set_active(kId);
    EXPECT_EQ(read_active(), ClaudeHome::added(folder, std::string(kId)));

    // A deleted folder reads as the default account; the setting stays.
    fs::remove(folder);
    platform::log::capture_start();
    // Falling back is an ordinary outcome here, so the captured log may not contain a line that
    // mentions Claude.
    EXPECT_EQ(read_active(), ClaudeHome::default_home());
    EXPECT_EQ(platform::log::capture_take().find("Claude"), std::string::npos);
    // Reading must not repair the setting: the row that points to the deleted folder is still
    // there afterwards.
    EXPECT_EQ(count("SELECT COUNT(*) FROM app_settings WHERE key = $1", {kActiveAccountSettingKey}), 1);

    // A stored text that is no valid id also falls back to the default, although find() would
    // answer the same text with a validation error.
    exec("UPDATE app_settings SET value = 'Default' WHERE key = $1", {kActiveAccountSettingKey});
    EXPECT_EQ(read_active(), ClaudeHome::default_home());

    // Without the table the query itself fails. That has to be reported as an error, or a database
    // failure would pass for the choice of the default account.
    exec("DROP TABLE app_settings");
    auto failed = read_active();
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().code(), "DATABASE_ERROR");

    // This handle has no SettingsRepository registered. The outer result r says that the task
    // finished, and the inner one carries the error.
    auto bare = std::make_shared<tovalo::testing::RecordingAppHandle>(dir_.path());
    auto r = platform::async::block_on(*rt, active(bare, rt.get()), tovalo::testing::kHangGuard);
    ASSERT_TRUE(r);
    ASSERT_FALSE(*r);
    EXPECT_EQ(r->error().code(), "DATABASE_ERROR");
}

TEST_F(ClaudeAccountsTest, AccountFoldersAndTheirParentsArePrivate) {
    ::umask(022);
    // Under the umask of 022 set above, a folder made with the usual mode 0777 would end up as
    // 0755. Finding 0700 below shows that the private mode is asked for explicitly.
    auto made = folders::create_account_folder(root, kId);
    ASSERT_TRUE(made) << made.error().to_string();
    EXPECT_EQ(*made, root / kId);
    // None of these three levels existed before the call, so the call made each of them and is
    // answerable for the mode of each.
    for (const fs::path& folder : {root.parent_path(), root, *made}) {
        struct stat info {};
        ASSERT_EQ(::stat(folder.c_str(), &info), 0) << folder;
        // The mask strips the file type bits from st_mode and leaves just the permissions to
        // compare.
        EXPECT_EQ(info.st_mode & 0777, 0700u) << folder;
    }
    // Unlike fs::create_directories, a second creation under the same id fails, so two accounts
    // cannot end up sharing one folder.
    auto again = folders::create_account_folder(root, kId);
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error(), AppError::io_error("File exists"));
}

TEST_F(ClaudeAccountsTest, PreparingLinksEveryEntryButThePrivateOnesAndMakesProjectsFirst) {
    tovalo::testing::ScopedEnv config("CLAUDE_CONFIG_DIR", main.c_str());
    fs::create_directories(main / "backups");
    fs::create_directories(main / "statsig");
    // Of these files settings.json and .claude.JSON are expected as links, the other three are
    // not, and neither are the folders backups and statsig. The pair .claude.json and .claude.JSON
    // shows that private names are compared with their case.
    for (const char* name : {".claude.json", ".claude.json.lock", ".credentials.json", "settings.json", ".claude.JSON"}) {
        std::ofstream(main / name) << "{}";
    }
    const fs::path folder = *folders::create_account_folder(root, kId);
    const ClaudeHome home = ClaudeHome::added(folder, std::string(kId));

    ASSERT_TRUE(prepare(home));
    // The main folder had no projects folder before. The preparation creates it there first, so
    // that the account's link has a real target.
    EXPECT_TRUE(fs::is_directory(main / "projects"));
    EXPECT_EQ(names_in(folder), (std::vector<std::string>{".claude.JSON", "projects", "settings.json"}));
    for (const char* name : {".claude.JSON", "projects", "settings.json"}) {
        ASSERT_TRUE(fs::is_symlink(folder / name)) << name;
        EXPECT_EQ(fs::read_symlink(folder / name), main / name) << name;
    }

    // Entries that appear later are linked by the next preparation; what is
    // there already stays.
    std::ofstream(main / "history.jsonl") << "";
    // The link has to go before the file is written. Opening it for writing would follow the link
    // and overwrite settings.json in the main folder instead.
    fs::remove(folder / "settings.json");
    std::ofstream(folder / "settings.json") << "own";
    // The second run adds the link for history.jsonl and leaves the account's own settings.json
    // alone, so preparing again does not undo what an account has replaced.
    ASSERT_TRUE(prepare(home));
    EXPECT_TRUE(fs::is_symlink(folder / "history.jsonl"));
    EXPECT_FALSE(fs::is_symlink(folder / "settings.json"));
}

TEST_F(ClaudeAccountsTest, AnExistingProjectsFolderOfTheAccountIsKept) {
    tovalo::testing::ScopedEnv config("CLAUDE_CONFIG_DIR", main.c_str());
    fs::create_directories(main / "projects");
    const fs::path folder = add_folder(kId);
    fs::create_directories(folder / "projects");
    // fs::exists follows links and would report this name as free. The preparation must look at
    // the entry itself, or it would try to create a link where one already stands.
    fs::create_symlink(dir_.path() / "nowhere", folder / "todos"); // dangling, still "there"
    fs::create_directories(main / "todos");
    ASSERT_TRUE(prepare(ClaudeHome::added(folder, std::string(kId))));
    EXPECT_FALSE(fs::is_symlink(folder / "projects"));
    EXPECT_EQ(fs::read_symlink(folder / "todos"), dir_.path() / "nowhere");
}

TEST_F(ClaudeAccountsTest, ARelativeMainFolderGivesLinksThatResolve) {
    // The working directory belongs to the whole process, so it is remembered here and put back at
    // the end for the tests that follow.
    const fs::path previous = fs::current_path();
    fs::current_path(dir_.path());
    {
        tovalo::testing::ScopedEnv config("CLAUDE_CONFIG_DIR", "relative-main");
        auto main_path = folders::main_folder();
        ASSERT_TRUE(main_path);
        EXPECT_EQ(*main_path, fs::path("relative-main")); // kept verbatim
        const fs::path folder = add_folder(kId);
        ASSERT_TRUE(prepare(ClaudeHome::added(folder, std::string(kId))));
        // A relative link target is resolved from the folder that holds the link. A stored
        // "relative-main/projects" would be looked up inside the account folder, so the link has
        // to carry the absolute path.
        EXPECT_EQ(fs::read_symlink(folder / "projects"), fs::current_path() / "relative-main" / "projects");
        // is_directory follows the link, so this proves that the target is really reached and not
        // just spelled as expected.
        EXPECT_TRUE(fs::is_directory(folder / "projects"));
    }
    fs::current_path(previous);
}

TEST_F(ClaudeAccountsTest, AnEmptyConfigVariableMeansTheHomeFolder) {
    tovalo::testing::ScopedEnv home("HOME", dir_.path().c_str());
    // A variable that is set but empty counts as unset. Taken literally it would give an empty
    // path instead of .claude under HOME.
    tovalo::testing::ScopedEnv config("CLAUDE_CONFIG_DIR", "");
    auto folder = folders::main_folder();
    ASSERT_TRUE(folder);
    EXPECT_EQ(folder->filename(), ".claude");
    // Compares the two folders by identity on disk, so a different spelling of the same path does
    // not matter.
    EXPECT_TRUE(fs::equivalent(folder->parent_path(), dir_.path()));
}

TEST_F(ClaudeAccountsTest, TwoPreparationsAtOnceBothSucceed) {
    tovalo::testing::ScopedEnv config("CLAUDE_CONFIG_DIR", main.c_str());
    fs::create_directories(main);
    // Fifty entries give the two preparations many links to collide on, where one finds a name
    // free and the other creates it first.
    for (int i = 0; i < 50; ++i) std::ofstream(main / ("file-" + std::to_string(i))) << i;
    const fs::path folder = add_folder(kId);
    const ClaudeHome home = ClaudeHome::added(folder, std::string(kId));
    for (int round = 0; round < 5; ++round) {
        // Both tasks are spawned before either is waited for, so they can overlap. The prepare()
        // helper blocks until its task ends and would run them one after the other.
        auto a = boost::asio::co_spawn(rt->executor(), home.prepare(rt.get()), boost::asio::use_future);
        auto b = boost::asio::co_spawn(rt->executor(), home.prepare(rt.get()), boost::asio::use_future);
        // Waiting with a limit turns a hang into a test failure; get() alone would block for good.
        ASSERT_EQ(a.wait_for(tovalo::testing::kHangGuard), std::future_status::ready);
        ASSERT_EQ(b.wait_for(tovalo::testing::kHangGuard), std::future_status::ready);
        EXPECT_TRUE(a.get());
        EXPECT_TRUE(b.get());
        // The 50 files plus the projects folder that the preparation itself adds make 51 entries,
        // with nothing lost or doubled by the race.
        EXPECT_EQ(names_in(folder).size(), 51u);
        // Clears the account folder so that the next round has all its links to make again.
        // Removing a link leaves its target, so the main folder keeps its files.
        for (const auto& entry : fs::directory_iterator(folder)) fs::remove(entry.path());
    }
}

TEST_F(ClaudeAccountsTest, ProjectsThatCannotBeLinkedFailThePreparation) {
    tovalo::testing::ScopedEnv config("CLAUDE_CONFIG_DIR", main.c_str());
    // The account folder is gone: no link can be made.
    auto failed = prepare(ClaudeHome::added(root / kId, std::string(kId)));
    ASSERT_FALSE(failed);
    // A missing projects link fails the whole preparation, while other entries only cause a
    // warning. The end of the message is the system's text for the error.
    EXPECT_EQ(failed.error(), AppError::config_error(
                                  "Could not share Claude sessions with an added account: No such file or directory"));

}

// Makes `folder` refuse new entries, or take them again. The cases that use it
// run as a user whom the folder's mode binds (the superuser passes it).
void refuse_new_entries(const fs::path& folder, bool refuse) {
    // Mode 0500 still allows listing and entering the folder but not adding or deleting entries in
    // it. 0700 restores that, which is also needed before the folder's contents can be deleted.
    ASSERT_EQ(::chmod(folder.c_str(), refuse ? 0500 : 0700), 0) << folder;
}

TEST_F(ClaudeAccountsTest, OtherEntriesThatCannotBeLinkedOnlyWarn) {
    tovalo::testing::run_as_unprivileged_user([&] {
        tovalo::testing::ScopedEnv config("CLAUDE_CONFIG_DIR", main.c_str());
        fs::create_directories(main / "projects");
        std::ofstream(main / "locked-entry") << "x";
        const fs::path folder = add_folder(kId);
        // With projects already in place, locked-entry is the one link still to be made. Otherwise
        // the failure to link projects would fail the preparation and hide the warning.
        fs::create_directories(folder / "projects");
        refuse_new_entries(folder, true);
        platform::log::capture_start();
        auto prepared = prepare(ClaudeHome::added(folder, std::string(kId)));
        const std::string log = platform::log::capture_take();
        // The mode is restored before the first expectation, so a failing check cannot leave a
        // locked folder behind.
        refuse_new_entries(folder, false);
        EXPECT_TRUE(prepared) << prepared.error().to_string();
        EXPECT_NE(log.find(fmt::format("WARN app::agents::claude::runtime::accounts::folders: Claude account {} does "
                                       "not share locked-entry: Permission denied",
                                       folder.string())),
                  std::string::npos)
            << log;
        EXPECT_FALSE(fs::exists(folder / "locked-entry"));
    });
}

TEST_F(ClaudeAccountsTest, TheDefaultAccountIsNeverPrepared) {
    tovalo::testing::ScopedEnv config("CLAUDE_CONFIG_DIR", main.c_str());
    ASSERT_TRUE(prepare(ClaudeHome::default_home()));
    // Preparing an added account would have created main with projects inside. The untouched path
    // shows that the default account returns before any of that work.
    EXPECT_FALSE(fs::exists(main));
}

TEST_F(ClaudeAccountsTest, OnlyAnAddedAccountIsStoredAsActive) {
    const fs::path folder = add_folder(kId);
    ASSERT_TRUE(await(activate(app, ClaudeHome::added(folder, std::string(kId)), rt.get())));
    EXPECT_EQ(stored_active(), std::string(kId));
    EXPECT_EQ(read_active(), ClaudeHome::added(folder, std::string(kId)));
    // Activating the default account deletes the row instead of storing the text "default", since
    // a missing row already means the default.
    ASSERT_TRUE(await(activate(app, ClaudeHome::default_home(), rt.get())));
    EXPECT_EQ(count("SELECT COUNT(*) FROM app_settings WHERE key = $1", {kActiveAccountSettingKey}), 0);
}

TEST_F(ClaudeAccountsTest, ANewAccountIsAPreparedFolderUnderAFreshId) {
    tovalo::testing::ScopedEnv config("CLAUDE_CONFIG_DIR", main.c_str());
    fs::create_directories(main);
    std::ofstream(main / "settings.json") << "{}";
    auto created = await(create(app, rt.get()));
    ASSERT_TRUE(created) << created.error().to_string();
    const std::string id = created->account_id();
    EXPECT_EQ(parse_account_id(id), id);
    // Eight digits, a dash, four digits and a dash take up positions 0 to 13, so position 14 is
    // the first digit of the third group, which holds the UUID version.
    EXPECT_EQ(id[14], '4');  // a version 4 UUID
    EXPECT_EQ(created->folder(), root / id);
    // The main folder held just settings.json, so the projects entry shows that create() runs the
    // preparation and does not merely make a folder.
    EXPECT_EQ(names_in(created->folder()), (std::vector<std::string>{"projects", "settings.json"}));
    EXPECT_EQ(all(*app).value(), (std::vector<ClaudeHome>{ClaudeHome::default_home(), *created}));
    EXPECT_NE(await(create(app, rt.get()))->account_id(), id);
}

TEST_F(ClaudeAccountsTest, ANewAccountWhosePreparationFailsStaysListed) {
    std::ofstream(dir_.path() / "a-file") << "x";
    // The path leads through a plain file, so the main folder can be neither found nor created and
    // the preparation fails after the account folder has been made.
    tovalo::testing::ScopedEnv config("CLAUDE_CONFIG_DIR", (dir_.path() / "a-file" / "claude").c_str());
    auto created = await(create(app, rt.get()));
    ASSERT_FALSE(created);
    EXPECT_EQ(created.error().code(), "IO_ERROR");
    auto listed = all(*app);
    ASSERT_TRUE(listed);
    // The default account and the new one: a failed preparation does not roll the folder back.
    // Callers must expect an account to exist although create() returned an error.
    ASSERT_EQ(listed->size(), 2u);
    EXPECT_TRUE(fs::is_directory(listed->at(1).folder()));
}

TEST_F(ClaudeAccountsTest, RemovingTheActiveAccountLeavesTheMainFolderWhole) {
    tovalo::testing::ScopedEnv config("CLAUDE_CONFIG_DIR", main.c_str());
    // Both projects and plugins hold nested content that the account reaches through links. A
    // removal that followed those links would delete the user's saved sessions.
    fs::create_directories(main / "projects" / "p1");
    std::ofstream(main / "projects" / "p1" / "session.jsonl") << "saved";
    std::ofstream(main / "settings.json") << "{}";
    fs::create_directories(main / "plugins" / "x");
    const fs::path folder = add_folder(kId);
    const ClaudeHome home = ClaudeHome::added(folder, std::string(kId));
    ASSERT_TRUE(prepare(home));
    // A real file in the account folder, not a link, so the removal has to cope with both kinds of
    // entry.
    std::ofstream(folder / ".credentials.json") << "secret";
    set_active(kId);

    ASSERT_TRUE(await(delete_account(app, home, rt.get())));
    EXPECT_FALSE(fs::exists(folder));
    // The removed account was the active one, so its row goes too and the default account becomes
    // active.
    EXPECT_EQ(stored_active(), std::nullopt);
    EXPECT_EQ(names_in(main), (std::vector<std::string>{"plugins", "projects", "settings.json"}));
    EXPECT_TRUE(fs::is_regular_file(main / "projects" / "p1" / "session.jsonl"));
    EXPECT_TRUE(fs::is_directory(main / "plugins" / "x"));

    // Gone already: removed all the same.
    EXPECT_TRUE(await(delete_account(app, home, rt.get())));
}

TEST_F(ClaudeAccountsTest, RemovingAnotherAccountKeepsTheActiveOne) {
    const fs::path active_folder = add_folder(kOtherId);
    const fs::path folder = add_folder(kId);
    set_active(kOtherId);
    ASSERT_TRUE(await(delete_account(app, ClaudeHome::added(folder, std::string(kId)), rt.get())));
    // The row is cleared only if it names the account being removed; here it names the other one
    // and stays.
    EXPECT_EQ(stored_active(), std::string(kOtherId));
    EXPECT_TRUE(fs::is_directory(active_folder));
}

TEST_F(ClaudeAccountsTest, TheDefaultAccountCannotBeRemoved) {
    // The default home is refused with a validation error.
    EXPECT_EQ(await(delete_account(app, ClaudeHome::default_home(), rt.get())).error(),
              AppError::validation_error("The default Claude account cannot be removed."));
}

TEST_F(ClaudeAccountsTest, AFailedRemovalStillMakesTheDefaultActive) {
    tovalo::testing::run_as_unprivileged_user([&] {
        const fs::path folder = add_folder(kId);
        fs::create_directories(folder / "locked");
        // Deleting a file needs write permission on the folder around it, so this file blocks the
        // removal once its folder is locked.
        std::ofstream(folder / "locked" / "file") << "x";
        refuse_new_entries(folder / "locked", true);
        set_active(kId);
        auto removed = await(delete_account(app, ClaudeHome::added(folder, std::string(kId)), rt.get()));
        // Unlocked before the assertions, because an early return from a failed one would leave a
        // folder that cannot be cleaned up.
        refuse_new_entries(folder / "locked", false);
        ASSERT_FALSE(removed);
        EXPECT_EQ(removed.error().code(), "CONFIG_ERROR");
        EXPECT_TRUE(removed.error().detail().starts_with("Could not remove the Claude account folder: "))
            << removed.error().to_string();
        EXPECT_NE(removed.error().detail().find("Permission denied"), std::string::npos) << removed.error().to_string();
        // The setting is cleared even though the folder could not be removed completely. Otherwise
        // a half-deleted account could remain the active one.
        EXPECT_EQ(stored_active(), std::nullopt);
    });
}

} // namespace
} // namespace tovalo::agents::claude::runtime::accounts
