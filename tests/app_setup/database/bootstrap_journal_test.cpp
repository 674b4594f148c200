// A hot rollback journal is the only copy of the pages that undo a write a
// crash cut. What the start does with one it cannot take as it is (a link, a
// second name, another user's) and with one SQLite cannot play back (a
// damaged header): the file torn by the cut write is never opened as if it
// were whole, and what the refusal says to do keeps the journal.
#include "../startup_fixture.hpp"
#include "file_bytes.hpp"

#include "app_setup/database/bootstrap.hpp"
#include "db_utils/connection_manager.hpp"
#include "db_utils/migration_system/guards.hpp"
#include "platform/process/child.hpp"
#include "platform/sql/sql.hpp"

#include <fcntl.h>
#include <pwd.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <functional>
#include <optional>

namespace tovalo::app_setup::database {
namespace {

namespace sql = platform::sql;
namespace fs = std::filesystem;

constexpr std::string_view kJournalTestVersion = "2.0.60";
constexpr int kRows = 300;

// The cut: the child ends at its Nth write into the database file, after
// the journal was written and synced, so the file holds some of the
// write's pages and the journal what undoes them.
ino_t g_database_inode = 0;
int g_writes_left = 0;
sqlite3_syscall_ptr g_write = nullptr;
sqlite3_syscall_ptr g_pwrite = nullptr;
sqlite3_syscall_ptr g_pwrite64 = nullptr;

bool last_write_into_the_database(int fd) {
    struct stat st {};
    if (::fstat(fd, &st) != 0 || st.st_ino != g_database_inode) return false;
    return --g_writes_left < 0;
}

ssize_t cut_write(int fd, const void* data, size_t n) {
    if (last_write_into_the_database(fd)) ::_exit(0);
    return reinterpret_cast<ssize_t (*)(int, const void*, size_t)>(g_write)(fd, data, n);
}
ssize_t cut_pwrite(int fd, const void* data, size_t n, off_t at) {
    if (last_write_into_the_database(fd)) ::_exit(0);
    return reinterpret_cast<ssize_t (*)(int, const void*, size_t, off_t)>(g_pwrite)(fd, data, n, at);
}
ssize_t cut_pwrite64(int fd, const void* data, size_t n, off_t at) {
    if (last_write_into_the_database(fd)) ::_exit(0);
    return reinterpret_cast<ssize_t (*)(int, const void*, size_t, off_t)>(g_pwrite64)(fd, data, n, at);
}

// Runs `statement` on `path` in a child that ends after `pages` writes into
// the database file; whether it ended there.
bool cut_a_write_part_way(const fs::path& path, const char* statement, int pages) {
    const pid_t child = ::fork();
    if (child < 0) return false;
    if (child == 0) {
        struct stat st {};
        if (::stat(path.c_str(), &st) != 0) ::_exit(2);
        g_database_inode = st.st_ino;
        g_writes_left = pages;
        sqlite3_vfs* vfs = sqlite3_vfs_find(nullptr);
        if (vfs == nullptr || vfs->xSetSystemCall == nullptr) ::_exit(3);
        g_write = vfs->xGetSystemCall(vfs, "write");
        g_pwrite = vfs->xGetSystemCall(vfs, "pwrite");
        g_pwrite64 = vfs->xGetSystemCall(vfs, "pwrite64");
        if (g_write) (void)vfs->xSetSystemCall(vfs, "write", reinterpret_cast<sqlite3_syscall_ptr>(&cut_write));
        if (g_pwrite) (void)vfs->xSetSystemCall(vfs, "pwrite", reinterpret_cast<sqlite3_syscall_ptr>(&cut_pwrite));
        if (g_pwrite64) {
            (void)vfs->xSetSystemCall(vfs, "pwrite64", reinterpret_cast<sqlite3_syscall_ptr>(&cut_pwrite64));
        }
        sqlite3* db = nullptr;
        if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK) ::_exit(4);
        (void)sqlite3_exec(db, statement, nullptr, nullptr, nullptr);
        ::_exit(5); // the write never reached its cut
    }
    int status = 0;
    if (::waitpid(child, &status, 0) != child) return false;
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// Page `page` of the database at `path` broken where SQLite reads first: its
// type and the count of its cells.
void break_page(const fs::path& path, std::int64_t page, std::int64_t page_size) {
    std::string bytes = testing::file_bytes(path);
    const auto at = std::size_t((page - 1) * page_size);
    ASSERT_LT(at + 8, bytes.size());
    std::fill(bytes.begin() + std::ptrdiff_t(at), bytes.begin() + std::ptrdiff_t(at + 8), '\xff');
    testing::write_file_bytes(path, bytes);
}

std::string quick_check_of(const fs::path& path) {
    auto conn = sql::Connection::open(path, false, true);
    if (!conn) return conn.error().to_string();
    auto row = (*conn)->query_one("PRAGMA quick_check");
    if (!row) return row.error().to_string();
    auto text = row->text("quick_check");
    return text ? *text : text.error().to_string();
}

class HotJournalTest : public testing::StartupTest {
public:
    fs::path journal() const { return db_path().string() + "-journal"; }
    fs::path elsewhere() const { return dir_.path() / "elsewhere"; }
    fs::path log() const { return db_path().string() + "-wal"; }

    // A new database of this program with the committed rows, and where the
    // index of its settings begins: its root page and the page size.
    void make_rows_with_an_index(std::int64_t& index_page, std::int64_t& page_size) {
        auto app = new_app();
        ASSERT_TRUE(initialize_database_light_blocking(*app, kJournalTestVersion));
        auto pool = app->try_state<sql::Pool>();
        ASSERT_TRUE(pool->execute(
            "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < " + std::to_string(kRows) +
            ") INSERT INTO app_settings(key, value, created_at, updated_at) "
            "SELECT 'row-' || i, printf('%.300c', 'x'), 0, 0 FROM n"));
        const auto root = pool->query_one("SELECT rootpage FROM sqlite_master WHERE type = 'index' AND "
                                          "tbl_name = 'app_settings' AND name LIKE 'sqlite_autoindex_%'");
        ASSERT_TRUE(root) << root.error().to_string();
        index_page = *root->i64("rootpage");
        page_size = *pool->query_one("PRAGMA page_size")->i64("page_size");
    }

    // The same committed rows, all of them in the log of a WAL file that its
    // writer left as a program that was killed does.
    void make_rows_in_the_log() {
        {
            auto app = new_app();
            ASSERT_TRUE(initialize_database_light_blocking(*app, kJournalTestVersion));
        }
        auto conn = sql::Connection::open(db_path(), false);
        ASSERT_TRUE(conn);
        ASSERT_EQ(sqlite3_db_config((*conn)->handle(), SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr), SQLITE_OK);
        ASSERT_TRUE((*conn)->execute(
            "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < " + std::to_string(kRows) +
            ") INSERT INTO app_settings(key, value, created_at, updated_at) "
            "SELECT 'row-' || i, printf('%.300c', 'x'), 0, 0 FROM n"));
        conn->reset();
        ASSERT_GT(fs::file_size(log()), 0u);
    }

    // A database of this program with many committed rows, in rollback
    // mode, and a write that doubles every row cut part-way: the file holds
    // some of the write's pages, and beside it the hot journal.
    void make_a_cut_write() {
        {
            auto app = new_app();
            ASSERT_TRUE(initialize_database_light_blocking(*app, kJournalTestVersion));
            auto pool = app->try_state<sql::Pool>();
            ASSERT_TRUE(pool->execute(
                "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < " + std::to_string(kRows) +
                ") INSERT INTO app_settings(key, value, created_at, updated_at) "
                "SELECT 'row-' || i, printf('%.300c', 'x'), 0, 0 FROM n"));
        }
        {
            auto conn = sql::Connection::open(db_path(), false);
            ASSERT_TRUE(conn);
            ASSERT_TRUE((*conn)->execute_batch("PRAGMA journal_mode = DELETE"));
        }
        ASSERT_TRUE(cut_a_write_part_way(db_path(), "UPDATE app_settings SET value = value || value || value", 12));
        ASSERT_GT(fs::file_size(journal()), 0u);
        // The fixture holds what it is for: without its journal the file is torn.
        const fs::path torn = dir_.path() / "torn.db";
        fs::remove(torn);
        fs::copy_file(db_path(), torn);
        ASSERT_NE(quick_check_of(torn), "ok");
    }

    // A database of this program with the committed rows, in rollback mode,
    // one of whose b-trees is broken where its schema never reads (the index
    // of the settings' keys), and beside it a journal SQLite cannot play
    // back, which it deletes: once the journal is gone, the file reads as a
    // whole one and nothing but the check of its pages shows the damage.
    // `whole`: where to keep the same database whole first, if anywhere.
    void make_a_torn_file_beside_a_journal_sqlite_deletes(const fs::path& whole = {}) {
        std::int64_t index_page = 0;
        std::int64_t page_size = 0;
        ASSERT_NO_FATAL_FAILURE(make_rows_with_an_index(index_page, page_size));
        {
            auto conn = sql::Connection::open(db_path(), false);
            ASSERT_TRUE(conn);
            ASSERT_TRUE((*conn)->execute_batch("PRAGMA journal_mode = DELETE"));
        }
        ASSERT_FALSE(fs::exists(log()));
        if (!whole.empty()) fs::copy_file(db_path(), whole);
        ASSERT_NO_FATAL_FAILURE(break_page(db_path(), index_page, page_size));
        testing::write_file_bytes(journal(), std::string(512, 'j'));
        ASSERT_EQ(::chmod(journal().c_str(), 0600), 0);
    }

    std::string damaged_refusal(const fs::path& file) const {
        return "Refusing to open the database: " + file.string() + ": database disk image is malformed" +
               move_database_advice();
    }

    fs::path mark() const { return db_path().string() + ".damaged"; }

    // The committed rows are all there, the cut write undone, the file whole.
    void expect_the_committed_rows(const std::shared_ptr<sql::Pool>& pool) {
        ASSERT_TRUE(pool);
        const auto rows = pool->query_one("SELECT COUNT(*) AS n, SUM(length(value)) AS bytes FROM app_settings "
                                          "WHERE key LIKE 'row-%'");
        ASSERT_TRUE(rows) << rows.error().to_string();
        EXPECT_EQ(*rows->i64("n"), kRows);
        EXPECT_EQ(*rows->i64("bytes"), kRows * 300);
        const auto integrity = pool->query_one("PRAGMA integrity_check");
        ASSERT_TRUE(integrity) << integrity.error().to_string();
        EXPECT_EQ(*integrity->text("integrity_check"), "ok");
    }

    std::vector<fs::path> journal_copies() const {
        std::vector<fs::path> found;
        for (const auto& entry : fs::directory_iterator(data_dir())) {
            const std::string name = entry.path().filename().string();
            if (name.starts_with("appdata.db-journal.") && name.ends_with(".copy")) found.push_back(entry.path());
        }
        return found;
    }

    // The commands a refusal advises, as it words them: "(one && two) and
    // start Tovalo again".
    static std::vector<std::string> advised_commands(const std::string& said) {
        auto end = said.find(") and start Tovalo again");
        if (end == std::string::npos) end = said.find("), and start Tovalo again");
        if (end == std::string::npos) return {};
        const auto begin = said.rfind(" (", end);
        if (begin == std::string::npos) return {};
        std::vector<std::string> commands;
        std::string_view rest(said.data() + begin + 2, end - begin - 2);
        for (auto at = rest.find(" && "); at != std::string_view::npos; at = rest.find(" && ")) {
            commands.emplace_back(rest.substr(0, at));
            rest.remove_prefix(at + 4);
        }
        commands.emplace_back(rest);
        return commands;
    }

    // Each advised command run in /bin/sh as written, in order, as `&&` runs
    // them: the exit status of the first that fails, or 0.
    static int follow(const std::vector<std::string>& commands) {
        for (const auto& command : commands) {
            const int status = std::system(command.c_str());
            if (status != 0) return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        }
        return 0;
    }

    // Moved as a user moves it, also to another disk.
    static void move_file(const fs::path& from, const fs::path& to) {
        fs::copy_file(from, to, fs::copy_options::overwrite_existing);
        fs::remove(from);
    }

    std::string move_database_advice() const {
        const std::string db = db_path().string();
        return ". To start with a new database, quit Tovalo and move " + db + " and any " + db + "-wal, " + db +
               "-shm and " + db + "-journal beside it out of " + data_dir().string() +
               ". Tovalo keeps backups of the database in " + (data_dir() / "backups").string() +
               ": to go back to one, copy it to " + db + " once the file is moved away, and start Tovalo again.";
    }
};

// A journal (or a log) the start cannot take as it is, refused with what to
// do; doing what the refusal says, the next start plays it back and finds
// every committed row, the file whole.
TEST_F(HotJournalTest, DoingWhatTheRefusalOfAnOddJournalSaysKeepsTheCommittedRows) {
    struct OddJournal {
        std::string name;
        bool needs_root;
        std::function<void(HotJournalTest&)> make;
        std::function<std::string(HotJournalTest&)> refusal;
        // Nothing: the commands the refusal names, run as written.
        std::function<void(HotJournalTest&)> follow_the_advice;
        // The log of a WAL file instead of a cut write's journal.
        bool log = false;
    };
    const std::string keep = ". It holds what undoes a write that was cut, and the database is damaged without it: "
                             "do not move or delete it. ";
    const std::string again = " and start Tovalo again, which rolls the cut write back.";
    const std::vector<OddJournal> cases{
        {"a link to the journal", false,
         [](HotJournalTest& t) {
             fs::create_directories(t.elsewhere());
             fs::rename(t.journal(), t.elsewhere() / "journal");
             fs::create_symlink(t.elsewhere() / "journal", t.journal());
         },
         [&](HotJournalTest& t) {
             const std::string target = fs::canonical(t.elsewhere() / "journal").string();
             const std::string j = t.journal().string();
             return j + " is a symbolic link to " + target + keep + "Replace the link by a copy of the file it points "
                    "to (cp -- " + target + " " + j + ".copy && mv -T -- " + j + ".copy " + j + ")" + again;
         },
         nullptr},
        {"a journal with a second name", false,
         [](HotJournalTest& t) {
             fs::create_directories(t.elsewhere());
             fs::create_hard_link(t.journal(), t.elsewhere() / "journal");
         },
         [&](HotJournalTest& t) {
             const std::string j = t.journal().string();
             return j + " has more than one link" + keep + "Give it a name of its own, a copy in its place (cp -- " +
                    j + " " + j + ".copy && mv -T -- " + j + ".copy " + j + "), and start Tovalo again, which rolls "
                    "the cut write back.";
         },
         nullptr},
        {"another user's journal", true,
         [](HotJournalTest& t) { ASSERT_EQ(::chown(t.journal().c_str(), 65534, 65534), 0); },
         [](HotJournalTest& t) {
             return t.journal().string() + " is owned by another user. Give it back to your user, which keeps its "
                    "data (chown root " + t.journal().string() + "), and start Tovalo again.";
         },
         [](HotJournalTest& t) { ASSERT_EQ(::chown(t.journal().c_str(), ::geteuid(), ::getegid()), 0); }},
        // A log holds commits not yet in the file: moved away, they are lost.
        {"a log with a second name", false,
         [](HotJournalTest& t) {
             fs::create_directories(t.elsewhere());
             fs::create_hard_link(t.log(), t.elsewhere() / "log");
         },
         [](HotJournalTest& t) {
             const std::string w = t.log().string();
             return w + " has more than one link. It holds writes that are not yet in the database file, which are "
                        "lost without it: do not move or delete it. Give it a name of its own, a copy in its place "
                        "(cp -- " + w + " " + w + ".copy && mv -T -- " + w + ".copy " + w +
                    "), and start Tovalo again, which reads the writes it holds.";
         },
         nullptr, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.needs_root && ::geteuid() != 0) {
            std::printf("[  NOT RUN ] %s: handing the journal to another user needs root\n", c.name.c_str());
            continue;
        }
        fs::remove_all(data_dir());
        fs::remove_all(elsewhere());
        if (c.log) {
            make_rows_in_the_log();
        } else {
            make_a_cut_write();
        }
        c.make(*this);
        auto refused_app = new_app();
        auto refused = initialize_database_light_blocking(*refused_app, kJournalTestVersion);
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error(), AppError::initialization_error("Refusing to open the database: " + c.refusal(*this)));

        if (c.follow_the_advice) {
            c.follow_the_advice(*this);
        } else {
            ASSERT_EQ(follow(advised_commands(refused.error().detail())), 0) << refused.error().detail();
        }
        auto app = new_app();
        auto started = initialize_database_light_blocking(*app, kJournalTestVersion);
        ASSERT_TRUE(started) << started.error().to_string() << "\n" << logs();
        expect_the_committed_rows(app->try_state<sql::Pool>());
        EXPECT_FALSE(fs::exists(journal()));
        EXPECT_TRUE(journal_copies().empty());
    }
}

// SQLite keeps the log and the journal of a database reached through a link
// beside the file the link leads to. A link at any file of the database that
// may hold data is refused with the commands that take a whole copy in its
// place; run as written, one by one, the next start has every committed row
// and none of a cut write's. The copy is made under a new name in the data
// folder and renamed over the link only once whole: on a disk that fills
// during the copy, the commands stop with the link and every file where they
// were, the next start refuses the same way, and once space is freed the
// same commands take the copy in. A file behind the link this user may not
// read, or one SQLite must write to read the database through the link (the
// journal to play back, the file and its folder; the folder of a database in
// WAL mode, whose log or index SQLite makes when it is missing), is named
// with its owner, no command given; once its owner lets the user at it, the
// copy is advised.
TEST_F(HotJournalTest, ALinkAtAFileOfTheDatabaseIsReplacedByAWholeCopyAsItsRefusalSays) {
    enum class Holder { Database, Journal, Log };
    // RowsInTheFile: a database in WAL mode closed by its last connection,
    // its log and index gone with it.
    enum class Content { RowsInTheLog, RowsInTheFile, CutWrite };
    // What the user may not do to which file, through the seam: as root, the
    // test can always read and write.
    enum class Reach {
        Whole,
        TargetUnreadable,
        LogUnreadable,
        IndexUnreadable,
        JournalUnwritable,
        FolderUnwritable,
        // The folder, where SQLite must make the missing log, or its index.
        FolderUnwritableForTheLog,
        FolderUnwritableForTheIndex,
        // The folder, where SQLite makes nothing: the log and its index are there.
        FolderUnwritableUnneeded,
    };
    struct Linked {
        std::string name;
        Holder holder;
        Content content;
        bool full_disk = false;
        Reach reach = Reach::Whole;
        // The database another user's, which this one may read.
        bool another_users = false;
    };
    const std::vector<Linked> cases{
        {"the database, its log beside it", Holder::Database, Content::RowsInTheLog},
        {"the database, a hot journal beside it", Holder::Database, Content::CutWrite},
        {"the journal", Holder::Journal, Content::CutWrite},
        {"the log", Holder::Log, Content::RowsInTheLog},
        {"the database, its log beside it, on a disk that fills", Holder::Database, Content::RowsInTheLog, true},
        {"the database, a hot journal beside it, on a disk that fills", Holder::Database, Content::CutWrite, true},
        {"the journal, on a disk that fills", Holder::Journal, Content::CutWrite, true},
        {"the log, on a disk that fills", Holder::Log, Content::RowsInTheLog, true},
        {"the database, which the user may not read", Holder::Database, Content::RowsInTheLog, false,
         Reach::TargetUnreadable},
        {"the database, whose log the user may not read", Holder::Database, Content::RowsInTheLog, false,
         Reach::LogUnreadable},
        {"the database, a hot journal beside it, in a folder the user may not write", Holder::Database,
         Content::CutWrite, false, Reach::FolderUnwritable},
        {"the journal, which the user may not read", Holder::Journal, Content::CutWrite, false,
         Reach::TargetUnreadable},
        {"the database in WAL mode, with no log beside it, in a folder the user may not write", Holder::Database,
         Content::RowsInTheFile, false, Reach::FolderUnwritableForTheLog},
        {"the database in WAL mode, its log beside it but not its index, in a folder the user may not write",
         Holder::Database, Content::RowsInTheLog, false, Reach::FolderUnwritableForTheIndex},
        {"the database in WAL mode, whose log's index the user may not read", Holder::Database,
         Content::RowsInTheLog, false, Reach::IndexUnreadable},
        {"another user's database in WAL mode, in a folder the user may not write", Holder::Database,
         Content::RowsInTheFile, false, Reach::FolderUnwritableForTheLog, true},
        {"the database in WAL mode, its log and index beside it, in a folder the user may not write",
         Holder::Database, Content::RowsInTheLog, false, Reach::FolderUnwritableUnneeded},
    };
    // A name the shell must be given quoted.
    const fs::path disk = elsewhere() / "disk 'one'";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if ((c.full_disk || c.another_users) && ::geteuid() != 0) {
            std::printf("[  NOT RUN ] %s: needs root\n", c.name.c_str());
            continue;
        }
        fs::remove_all(data_dir());
        fs::remove_all(elsewhere());
        std::optional<testing::SmallDisk> small;
        if (c.full_disk) {
            small.emplace(data_dir(), "size=4m");
            ASSERT_TRUE(small->mounted()) << small->error();
        }
        if (c.content == Content::CutWrite) {
            make_a_cut_write();
        } else {
            make_rows_in_the_log();
            ASSERT_TRUE(fs::exists(db_path().string() + "-shm"));
        }
        if (c.content == Content::RowsInTheFile) {
            // Its last connection takes the log into the file and removes
            // the log and its index.
            {
                auto last = sql::Connection::open(db_path(), false);
                ASSERT_TRUE(last);
                ASSERT_TRUE((*last)->execute_batch("SELECT COUNT(*) FROM app_settings"));
            }
            ASSERT_FALSE(fs::exists(log()));
            ASSERT_FALSE(fs::exists(db_path().string() + "-shm"));
        }
        fs::create_directories(disk);
        const fs::path link = c.holder == Holder::Database ? db_path() : c.holder == Holder::Journal ? journal() : log();
        const fs::path target = disk / (c.holder == Holder::Database ? "tovalo.db" : link.filename().string());
        if (c.holder == Holder::Database) {
            for (const char* suffix : {"", "-wal", "-shm", "-journal"}) {
                const fs::path file = db_path().string() + suffix;
                if (fs::exists(file)) move_file(file, target.string() + suffix);
            }
        } else {
            move_file(link, target);
        }
        fs::create_symlink(target, link);
        if (c.reach == Reach::FolderUnwritableForTheIndex) fs::remove(target.string() + "-shm");
        if (c.another_users) {
            for (const char* suffix : {"", "-wal", "-shm"}) {
                const fs::path file = target.string() + suffix;
                if (fs::exists(file)) ASSERT_EQ(::chown(file.c_str(), 65534, 65534), 0);
            }
        }

        fs::path out_of_reach;
        std::string may_not = "read it (Permission denied)";
        const std::string may_not_write = "write it (Permission denied), and SQLite must ";
        switch (c.reach) {
        case Reach::Whole:
        case Reach::FolderUnwritableUnneeded: break;
        case Reach::TargetUnreadable: out_of_reach = target; break;
        case Reach::LogUnreadable: out_of_reach = target.string() + "-wal"; break;
        case Reach::IndexUnreadable: out_of_reach = target.string() + "-shm"; break;
        case Reach::JournalUnwritable:
        case Reach::FolderUnwritable:
            out_of_reach = c.reach == Reach::FolderUnwritable ? disk : fs::path(target.string() + "-journal");
            may_not = may_not_write + "write it to play back the journal beside the database";
            break;
        case Reach::FolderUnwritableForTheLog:
        case Reach::FolderUnwritableForTheIndex:
            out_of_reach = disk;
            may_not = may_not_write + "make " + target.string() +
                      (c.reach == Reach::FolderUnwritableForTheLog ? "-wal" : "-shm") +
                      " in it to read the database, which is in WAL mode";
            break;
        }
        if (!out_of_reach.empty()) {
            const db_utils::ScopedAccessRefusedForTests refused_access(out_of_reach, EACCES);
            auto app = new_app();
            auto refused = initialize_database_light_blocking(*app, kJournalTestVersion);
            ASSERT_FALSE(refused);
            const std::string& said = refused.error().detail();
            const passwd* me = ::getpwuid(::geteuid());
            const std::string owner = me != nullptr ? me->pw_name : std::to_string(::geteuid());
            EXPECT_NE(said.find(". " + out_of_reach.string() + " is owned by " + owner + " and your user may not " +
                                may_not + ", so only its owner can copy it: ask " + owner + " to let your user " +
                                (may_not.starts_with("read") ? "read" : "write") +
                                " it, and start Tovalo again, which then says how to take a copy of it in place of "
                                "the link."),
                      std::string::npos)
                << said;
            EXPECT_TRUE(advised_commands(said).empty()) << said;
            EXPECT_TRUE(fs::is_symlink(link));
            EXPECT_TRUE(fs::exists(target));
            // Then its owner lets the user at it.
        }

        std::optional<db_utils::ScopedAccessRefusedForTests> unwritable_folder;
        if (c.reach == Reach::FolderUnwritableUnneeded) unwritable_folder.emplace(disk, EACCES);
        auto refused_app = new_app();
        auto refused = initialize_database_light_blocking(*refused_app, kJournalTestVersion);
        ASSERT_FALSE(refused);
        const std::string said = refused.error().detail();
        if (c.holder == Holder::Database) {
            const std::string db = db_path().string();
            const std::string copy = db + ".copy";
            EXPECT_EQ(said, "Refusing to open the database: " + db + " is a symbolic link to " + target.string() +
                                ". It holds the database's conversations and settings, with the log and the journal "
                                "SQLite keeps beside it: do not move or delete them. Replace the link by a copy that "
                                "SQLite makes of the database with what they hold (sqlite3 " + db +
                                " 'VACUUM INTO '\\''" + copy + "'\\''' && mv -T -- " + copy + " " + db +
                                ") and start Tovalo again, which opens the copy.");
        } else {
            const std::string copy = link.string() + ".copy";
            const std::string quoted_target = "'" + elsewhere().string() + "/disk '\\''one'\\''/" +
                                              link.filename().string() + "'";
            EXPECT_NE(said.find(". Replace the link by a copy of the file it points to (cp -- " + quoted_target + " " +
                                copy + " && mv -T -- " + copy + " " + link.string() +
                                ") and start Tovalo again, which "),
                      std::string::npos)
                << said;
        }
        const auto commands = advised_commands(said);
        ASSERT_FALSE(commands.empty()) << said;

        if (c.full_disk) {
            // SQLite's own copy of the database plays back the journal beside
            // the file, or takes the log into it, as any opening does.
            const std::string held_bytes = testing::file_bytes(target);
            small->fill();
            small->leave_free(16 << 10);
            EXPECT_NE(follow(commands), 0);
            EXPECT_TRUE(fs::is_symlink(link));
            EXPECT_EQ(fs::read_symlink(link), target);
            if (c.holder != Holder::Database) EXPECT_EQ(testing::file_bytes(target), held_bytes);
            auto again_app = new_app();
            auto again = initialize_database_light_blocking(*again_app, kJournalTestVersion);
            ASSERT_FALSE(again);
            EXPECT_EQ(again.error().detail(), said);
            small->free_space();
        }
        ASSERT_EQ(follow(commands), 0) << said;
        EXPECT_FALSE(fs::is_symlink(link));
        auto app = new_app();
        auto started = initialize_database_light_blocking(*app, kJournalTestVersion);
        ASSERT_TRUE(started) << started.error().to_string() << "\n" << logs();
        expect_the_committed_rows(app->try_state<sql::Pool>());
    }
}

// A link at the database's name to a torn file beside a journal SQLite
// cannot play back: the copy SQLite makes through the link ("VACUUM INTO")
// does not check what it copies, and the start that opened the copy would
// take the torn file for a whole one. The start checks the file through the
// link before it says how to copy it: refused as damaged and marked, no copy
// advised; whatever the refusal says to run, every later start refuses it
// too, although SQLite deleted the journal at the first look.
TEST_F(HotJournalTest, ALinkToATornFileBesideAJournalIsRefusedAsDamagedNotCopied) {
    struct Torn {
        std::string name;
        // The file torn by a cut write, its journal's records no longer
        // matching the journal's nonce; else the fixture's broken tree
        // beside a journal whose header SQLite cannot read.
        bool cut_write;
    };
    const std::vector<Torn> torn{
        {"a journal whose header SQLite cannot read", false},
        {"the journal of a cut write whose records SQLite cannot take", true},
    };
    for (const auto& t : torn) {
        SCOPED_TRACE(t.name);
        fs::remove_all(data_dir());
        fs::remove_all(elsewhere());
        if (t.cut_write) {
            ASSERT_NO_FATAL_FAILURE(make_a_cut_write());
            std::string bytes = testing::file_bytes(journal());
            bytes[12] = char(bytes[12] ^ 0x5a);
            testing::write_file_bytes(journal(), bytes);
        } else {
            ASSERT_NO_FATAL_FAILURE(make_a_torn_file_beside_a_journal_sqlite_deletes());
        }
        const fs::path disk = elsewhere() / "disk";
        fs::create_directories(disk);
        const fs::path target = disk / "tovalo.db";
        move_file(db_path(), target);
        move_file(journal(), target.string() + "-journal");
        fs::create_symlink(target, db_path());
        for (int start = 1; start <= 3; ++start) {
            SCOPED_TRACE("start " + std::to_string(start));
            auto app = new_app();
            auto refused = initialize_database_light_blocking(*app, kJournalTestVersion);
            ASSERT_FALSE(refused) << logs();
            EXPECT_EQ(refused.error().detail(), damaged_refusal(target));
            EXPECT_FALSE(app->try_state<sql::Pool>());
            EXPECT_TRUE(fs::exists(mark()));
            ASSERT_EQ(follow(advised_commands(refused.error().detail())), 0) << refused.error().detail();
        }
        EXPECT_TRUE(fs::is_symlink(db_path()));
        EXPECT_FALSE(fs::exists(target.string() + "-journal"));
    }
}

// A first start killed (SIGKILL) at a step of its look at the file, as a
// crash leaves it: once the look's connection closed, SQLite having taken a
// hot journal in (played it back, or deleted one it could not play back,
// leaving a torn file) and before the start acted on what the look found, or
// before SQLite took the journal in at all. The start marked the file to be
// checked before it let SQLite take the journal in, so the next start checks
// it: a torn file is refused as damaged, at that start and the next; a whole
// one comes up with every committed row, and the mark is gone.
TEST_F(HotJournalTest, AStartKilledAsSQLitePlaysAJournalBackLeavesTheNextStartTheFileToCheck) {
    struct Cut {
        std::string name;
        std::string step;
        // The file torn, beside a journal SQLite deletes unplayed; else
        // beside the journal of a cut write, which SQLite plays back whole.
        bool torn;
    };
    const std::vector<Cut> cuts{
        {"killed once SQLite deleted a journal it could not play back", "database look: closed", true},
        {"killed once a sound journal was played back", "database look: closed", false},
        {"killed before a sound journal was played back", "database look: opened", false},
    };
    for (const auto& c : cuts) {
        SCOPED_TRACE(c.name);
        fs::remove_all(data_dir());
        if (c.torn) {
            ASSERT_NO_FATAL_FAILURE(make_a_torn_file_beside_a_journal_sqlite_deletes());
        } else {
            ASSERT_NO_FATAL_FAILURE(make_a_cut_write());
        }
        // This process holds the lock of the folder it made the files in:
        // the probe starts on a copy of them in a folder of its own.
        const fs::path root = dir_.path() / "probe";
        fs::remove_all(root);
        write_rules(root);
        fs::create_directories(root / "data");
        ASSERT_EQ(::chmod((root / "data").c_str(), 0700), 0);
        for (const char* suffix : {"", "-journal"}) {
            fs::copy_file(db_path().string() + suffix, (root / "data" / "appdata.db").string() + suffix);
        }
        const fs::path db = root / "data" / "appdata.db";
        const fs::path probe_mark = db.string() + ".damaged";
        std::string refusal = damaged_refusal(db_path());
        for (auto at = refusal.find(data_dir().string()); at != std::string::npos;
             at = refusal.find(data_dir().string(), at + 1)) {
            refusal.replace(at, data_dir().string().size(), (root / "data").string());
        }

        platform::process::Command probe(TOVALO_START_UP_PROBE);
        probe.arg(root.string())
            .env("HOME", (dir_.path() / "home").string())
            .env("XDG_RUNTIME_DIR", (dir_.path() / "run").string())
            .env("TOVALO_START_UP_PROBE_CUT_AT_STEP", c.step)
            .env_remove("TOVALO_LOG");
        auto killed = platform::process::run(probe, std::chrono::seconds(120), std::string());
        ASSERT_TRUE(killed) << killed.error().to_string();
        ASSERT_EQ(killed->status, (platform::process::ExitStatus{{}, SIGKILL, false})) << killed->stderr_bytes;
        EXPECT_TRUE(fs::exists(probe_mark));
        EXPECT_EQ(fs::exists(db.string() + "-journal"), c.step == "database look: opened");

        for (int start = 1; start <= (c.torn ? 2 : 1); ++start) {
            SCOPED_TRACE("start " + std::to_string(start));
            auto app = std::make_shared<testing::RecordingAppHandle>(root);
            auto started = initialize_database_light_blocking(*app, kJournalTestVersion);
            if (c.torn) {
                ASSERT_FALSE(started) << logs();
                EXPECT_EQ(started.error().detail(), refusal);
                EXPECT_FALSE(app->try_state<sql::Pool>());
                EXPECT_TRUE(fs::exists(probe_mark));
                continue;
            }
            ASSERT_TRUE(started) << started.error().to_string() << "\n" << logs();
            expect_the_committed_rows(app->try_state<sql::Pool>());
            EXPECT_FALSE(fs::exists(probe_mark));
        }
    }
}

// SQLite's corrupt code met at a step of the start that goes on from its
// failure: here the clear of the migration guard, whose failure the
// migration run only logs. The file's index of the settings' times is
// broken, which only the removal of the guard's row reads: the guard a
// killed start left is taken over by an update that leaves that index
// alone. The start is refused as damaged, the file marked, and the next
// start refuses it unread.
TEST_F(HotJournalTest, ACorruptCodeAtTheClearOfTheMigrationGuardRefusesTheStartAsDamaged) {
    std::int64_t index_page = 0;
    std::int64_t page_size = 0;
    {
        auto app = new_app();
        ASSERT_TRUE(initialize_database_light_blocking(*app, kJournalTestVersion));
        ASSERT_TRUE(testing::run(*runtime_, run_migrations(app, std::string(kJournalTestVersion), runtime_.get())));
        auto pool = app->try_state<sql::Pool>();
        ASSERT_TRUE(pool->execute("CREATE INDEX settings_by_creation ON app_settings(created_at)"));
        namespace guards = db_utils::migration_system::guards;
        ASSERT_TRUE(pool->execute("INSERT INTO app_settings(key, value, created_at, updated_at) VALUES (?, ?, 0, 0)",
                                  {guards::kGuardKey, guards::to_json_text(guards::MigrationGuardValue{1, 1})}));
        const auto root = pool->query_one("SELECT rootpage FROM sqlite_master WHERE name = 'settings_by_creation'");
        ASSERT_TRUE(root) << root.error().to_string();
        index_page = *root->i64("rootpage");
        page_size = *pool->query_one("PRAGMA page_size")->i64("page_size");
    }
    ASSERT_FALSE(fs::exists(log()));
    ASSERT_NO_FATAL_FAILURE(break_page(db_path(), index_page, page_size));

    (void)platform::log::capture_drain();
    auto app = new_app();
    ASSERT_TRUE(initialize_database_light_blocking(*app, kJournalTestVersion)) << logs();
    auto migrated = testing::run(*runtime_, run_migrations(app, std::string(kJournalTestVersion), runtime_.get()));
    EXPECT_NE(logs().find("Failed to clear migration guard after migration run: SQL error: error returned from "
                          "database: (code: 11) database disk image is malformed"),
              std::string::npos)
        << logs();
    ASSERT_FALSE(migrated);
    EXPECT_EQ(migrated.error().detail(), damaged_refusal(db_path()));
    EXPECT_TRUE(fs::exists(mark()));
    app.reset();

    auto again_app = new_app();
    auto again = initialize_database_light_blocking(*again_app, kJournalTestVersion);
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().detail(), damaged_refusal(db_path()));
    EXPECT_FALSE(again_app->try_state<sql::Pool>());
}

// A journal whose header SQLite cannot read is deleted unplayed, and the file
// holds the cut write's pages: the start checks the file whenever a journal
// was beside it and refuses a damaged one, naming the backups. No copy of the
// journal is made: one SQLite cannot play back, nobody can. A sound journal
// is played back.
TEST_F(HotJournalTest, AJournalSQLiteCannotPlayBackEndsTheStartNamingTheBackups) {
    struct Damage {
        std::string name;
        std::function<void(std::string&)> apply; // nothing: the journal as SQLite wrote it
    };
    const auto put_u32 = [](std::string& bytes, std::size_t at, std::uint32_t value) {
        for (int i = 0; i < 4; ++i) bytes[at + std::size_t(i)] = char((value >> (24 - 8 * i)) & 0xff);
    };
    const std::vector<Damage> damages{
        {"a sound journal", nullptr},
        {"its first byte changed", [](std::string& j) { j[0] = char(j[0] ^ 0xff); }},
        {"its header zeroed", [](std::string& j) { std::fill(j.begin(), j.begin() + 28, '\0'); }},
        {"20 bytes long", [](std::string& j) { j.resize(20); }},
        {"page size 0x300", [&](std::string& j) { put_u32(j, 24, 0x300); }},
        {"its nonce changed", [](std::string& j) { j[12] = char(j[12] ^ 0x5a); }},
        {"record count 0", [&](std::string& j) { put_u32(j, 8, 0); }},
    };
    for (const auto& d : damages) {
        SCOPED_TRACE(d.name);
        fs::remove_all(data_dir());
        make_a_cut_write();
        std::string bytes = testing::file_bytes(journal());
        if (d.apply) {
            d.apply(bytes);
            testing::write_file_bytes(journal(), bytes);
        }
        (void)platform::log::capture_drain();
        auto app = new_app();
        auto started = initialize_database_light_blocking(*app, kJournalTestVersion);
        if (!d.apply) {
            ASSERT_TRUE(started) << started.error().to_string() << "\n" << logs();
            expect_the_committed_rows(app->try_state<sql::Pool>());
            EXPECT_TRUE(journal_copies().empty());
            continue;
        }
        ASSERT_FALSE(started) << logs();
        EXPECT_FALSE(app->try_state<sql::Pool>());
        EXPECT_TRUE(journal_copies().empty());
        EXPECT_EQ(started.error(),
                  AppError::initialization_error("Refusing to open the database: " + db_path().string() +
                                                 ": database disk image is malformed" + move_database_advice()));
    }
}

// A start that found the file damaged marks it beside it: here the check of
// its pages, run as a journal was beside it, which SQLite could not play back
// and deleted, so that nothing left would show the damage to the next look.
// Every later start refuses it the same way, until the file is moved out,
// replaced by another or repaired in place; one written in place and still
// damaged is checked whole and refused again.
TEST_F(HotJournalTest, ADamagedFileIsRefusedAtEveryStartUntilItIsMovedOutReplacedOrRepaired) {
    enum class Then { Nothing, MovedOut, Replaced, RepairedInPlace, WrittenInPlaceStillDamaged };
    struct Case {
        std::string name;
        Then then;
    };
    const std::vector<Case> cases{
        {"nothing done", Then::Nothing},
        {"moved out", Then::MovedOut},
        {"replaced by a whole copy", Then::Replaced},
        {"repaired in place", Then::RepairedInPlace},
        {"written in place, still damaged", Then::WrittenInPlaceStillDamaged},
    };
    const fs::path mark = db_path().string() + ".damaged";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(data_dir());
        fs::remove_all(elsewhere());
        // The same database whole, for putting back.
        fs::create_directories(elsewhere());
        const fs::path whole = elsewhere() / "whole.db";
        ASSERT_NO_FATAL_FAILURE(make_a_torn_file_beside_a_journal_sqlite_deletes(whole));

        const std::string malformed = AppError::initialization_error("Refusing to open the database: " +
                                                                     db_path().string() +
                                                                     ": database disk image is malformed" +
                                                                     move_database_advice())
                                          .to_string();
        for (int start = 1; start <= 2; ++start) {
            SCOPED_TRACE("start " + std::to_string(start));
            auto app = new_app();
            auto started = initialize_database_light_blocking(*app, kJournalTestVersion);
            ASSERT_FALSE(started) << logs();
            EXPECT_EQ(started.error().to_string(), malformed);
            EXPECT_FALSE(app->try_state<sql::Pool>());
            EXPECT_TRUE(fs::exists(mark));
        }
        EXPECT_FALSE(fs::exists(journal()));

        bool comes_up = true;
        bool rows_kept = true;
        switch (c.then) {
        case Then::Nothing:
            comes_up = false;
            break;
        case Then::MovedOut:
            for (const char* suffix : {"", "-wal", "-shm", "-journal"}) {
                const fs::path file = db_path().string() + suffix;
                if (fs::exists(file)) fs::rename(file, elsewhere() / ("damaged.db" + std::string(suffix)));
            }
            rows_kept = false;
            break;
        case Then::Replaced: {
            const fs::path copy = db_path().string() + ".copy";
            fs::copy_file(whole, copy);
            fs::rename(copy, db_path());
            break;
        }
        case Then::RepairedInPlace:
            testing::write_file_bytes(db_path(), testing::file_bytes(whole));
            break;
        case Then::WrittenInPlaceStillDamaged:
            fs::last_write_time(db_path(), fs::last_write_time(db_path()) + std::chrono::seconds(1));
            comes_up = false;
            break;
        }
        auto app = new_app();
        auto started = initialize_database_light_blocking(*app, kJournalTestVersion);
        if (!comes_up) {
            ASSERT_FALSE(started) << logs();
            EXPECT_EQ(started.error().to_string(), malformed);
            EXPECT_TRUE(fs::exists(mark));
            continue;
        }
        ASSERT_TRUE(started) << started.error().to_string() << "\n" << logs();
        EXPECT_FALSE(fs::exists(mark));
        if (rows_kept) {
            expect_the_committed_rows(app->try_state<sql::Pool>());
        } else {
            const auto rows = app->try_state<sql::Pool>()->query_one(
                "SELECT COUNT(*) AS n FROM app_settings WHERE key LIKE 'row-%'");
            ASSERT_TRUE(rows) << rows.error().to_string();
            EXPECT_EQ(*rows->i64("n"), 0);
        }
    }
}

// A link at any file of the database whose file the start cannot look at:
// gone, as when its disk is not mounted, or out of reach (a folder on the way
// the user may not search, a network disk that does not answer, a loop of
// links). Nothing shows that the file holds nothing, so the start names where
// the link leads and the error the look met, and says to bring the file back
// there, never to move the link, which is the only way to what the file
// holds. Once the file is back, the start says how to take it in its place,
// and doing so keeps every committed row.
TEST_F(HotJournalTest, ALinkToAFileOfTheDatabaseThatCannotBeLookedAtNamesTheErrorAndKeepsTheLink) {
    enum class Holder { Journal, Log, Database };
    enum class Look { Gone, Seam, Loop };
    struct Unseen {
        std::string name;
        Holder holder;
        Look look;
        int err; // what the look meets
    };
    const std::vector<Unseen> cases{
        {"the journal on a disk that is not mounted", Holder::Journal, Look::Gone, ENOENT},
        {"the log on a disk that is not mounted", Holder::Log, Look::Gone, ENOENT},
        {"the database file on a disk that is not mounted", Holder::Database, Look::Gone, ENOENT},
        {"the journal behind a folder the user may not search", Holder::Journal, Look::Seam, EACCES},
        {"the log on a network disk that lost it", Holder::Log, Look::Seam, ESTALE},
        {"the database file on a disk that fails to read", Holder::Database, Look::Seam, EIO},
        {"the journal behind a loop of links", Holder::Journal, Look::Loop, ELOOP},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(data_dir());
        fs::remove_all(elsewhere());
        if (c.holder == Holder::Journal) {
            make_a_cut_write();
        } else if (c.holder == Holder::Log) {
            make_rows_in_the_log();
        } else {
            make_rows_in_the_log();
            // Every row in the file itself, no log beside it.
            auto conn = sql::Connection::open(db_path(), false);
            ASSERT_TRUE(conn);
            ASSERT_TRUE((*conn)->execute_batch("PRAGMA wal_checkpoint(TRUNCATE); PRAGMA journal_mode = DELETE"));
        }
        const fs::path link = c.holder == Holder::Journal ? journal() : c.holder == Holder::Log ? log() : db_path();
        const fs::path disk = elsewhere() / "disk";
        const fs::path target = disk / link.filename();
        fs::create_directories(disk);
        fs::rename(link, target);
        fs::create_symlink(target, link);
        const std::string held_bytes = testing::file_bytes(target);
        const std::string database_bytes = c.holder == Holder::Database ? held_bytes : testing::file_bytes(db_path());

        // The look at where the link leads fails.
        const fs::path unmounted = elsewhere() / "unmounted";
        const fs::path put_aside = elsewhere() / "aside";
        std::optional<db_utils::ScopedLinkTargetErrorForTests> unseen;
        if (c.look == Look::Gone) {
            fs::rename(disk, unmounted);
        } else if (c.look == Look::Seam) {
            unseen.emplace(link, c.err);
        } else {
            fs::rename(target, put_aside);
            fs::create_symlink(target, target);
        }
        auto refused_app = new_app();
        auto refused = initialize_database_light_blocking(*refused_app, kJournalTestVersion);
        ASSERT_FALSE(refused);
        const std::string looked =
            c.err == ENOENT ? ", which does not exist (" + std::string(std::strerror(c.err)) +
                                  "). If that file is on a disk that is not mounted, mount it; "
                            : ", which cannot be looked at (" + std::string(std::strerror(c.err)) +
                                  "). If that file is on a disk that is not mounted or does not answer, mount it; if "
                                  "a folder on the way to it is closed to your user, open it to your user; ";
        EXPECT_EQ(refused.error().to_string(),
                  AppError::initialization_error("Refusing to open the database: " + link.string() +
                                                 " is a symbolic link to " + target.string() + looked +
                                                 "otherwise put the file back at " + target.string() +
                                                 ". Do not move or delete the link. Then start Tovalo again.")
                      .to_string());
        EXPECT_TRUE(fs::is_symlink(link));
        EXPECT_FALSE(refused_app->try_state<sql::Pool>());

        // The disk is back, or the file put back where the link leads.
        unseen.reset();
        if (c.look == Look::Gone) {
            fs::rename(unmounted, disk);
        } else if (c.look == Look::Loop) {
            fs::remove(target);
            fs::rename(put_aside, target);
        }
        EXPECT_EQ(testing::file_bytes(target), held_bytes);
        EXPECT_EQ(testing::file_bytes(db_path()), database_bytes);
        auto linked_app = new_app();
        auto linked = initialize_database_light_blocking(*linked_app, kJournalTestVersion);
        ASSERT_FALSE(linked);
        EXPECT_NE(linked.error().detail().find(" is a symbolic link to " + target.string() +
                                               ". It holds "),
                  std::string::npos)
            << linked.error().detail();
        ASSERT_EQ(follow(advised_commands(linked.error().detail())), 0) << linked.error().detail();
        EXPECT_FALSE(fs::is_symlink(link));
        auto app = new_app();
        auto started = initialize_database_light_blocking(*app, kJournalTestVersion);
        ASSERT_TRUE(started) << started.error().to_string() << "\n" << logs();
        expect_the_committed_rows(app->try_state<sql::Pool>());
    }
}

// A folder, a named pipe or a socket at the name of a companion holds no data:
// the start is refused at once, naming what stands there and saying to move
// that entry and leave the database, which nothing opened; moved, the next
// start comes up with every row.
TEST_F(HotJournalTest, AnEntryOfAnotherKindAtACompanionIsNamedAndOnlyItIsToBeMoved) {
    struct Entry {
        std::string suffix;
        std::string kind;
        std::function<void(const fs::path&)> make;
    };
    const auto folder = [](const fs::path& p) { fs::create_directory(p); };
    const auto pipe = [](const fs::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); };
    const std::vector<Entry> entries{
        {"-journal", "a folder", folder},
        {"-journal", "a named pipe (FIFO)", pipe},
        {"-wal", "a named pipe (FIFO)", pipe},
        {"-shm", "a folder", folder},
    };
    for (const auto& e : entries) {
        SCOPED_TRACE(e.suffix + " as " + e.kind);
        fs::remove_all(data_dir());
        {
            auto app = new_app();
            ASSERT_TRUE(initialize_database_light_blocking(*app, kJournalTestVersion));
            ASSERT_TRUE(app->try_state<sql::Pool>()->execute(
                "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < " + std::to_string(kRows) +
                ") INSERT INTO app_settings(key, value, created_at, updated_at) "
                "SELECT 'row-' || i, printf('%.300c', 'x'), 0, 0 FROM n"));
        }
        const fs::path entry = db_path().string() + e.suffix;
        e.make(entry);
        const std::string database_bytes = testing::file_bytes(db_path());

        auto refused_app = new_app();
        auto refused = initialize_database_light_blocking(*refused_app, kJournalTestVersion);
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error().to_string(),
                  AppError::initialization_error("Refusing to open the database: " + entry.string() + " is " + e.kind +
                                                 ", which holds no data of the database. Move that entry out of " +
                                                 data_dir().string() + " and start Tovalo again; leave " +
                                                 db_path().string() + " where it is.")
                      .to_string());
        EXPECT_EQ(testing::file_bytes(db_path()), database_bytes);
        EXPECT_FALSE(refused_app->try_state<sql::Pool>());

        fs::remove(entry);
        auto app = new_app();
        auto started = initialize_database_light_blocking(*app, kJournalTestVersion);
        ASSERT_TRUE(started) << started.error().to_string() << "\n" << logs();
        expect_the_committed_rows(app->try_state<sql::Pool>());
    }
}

// A file whose schema reads but one of whose b-trees is broken (here the
// index of the settings' keys, a page the schema's table never touches): the
// look alone reads it without a fault, so only the check of the pages, which
// runs whenever a journal entry was beside the file, refuses it, with the
// damaged-file text that names the backups.
TEST_F(HotJournalTest, AFileWhoseSchemaReadsAndWhoseTreeIsBrokenIsRefusedBesideAJournal) {
    struct Journal {
        std::string name;
        std::string bytes;
    };
    const std::vector<Journal> journals{
        {"an empty journal", ""},
        {"a journal whose header is zeroed, as one SQLite persisted", std::string(512, '\0')},
    };
    for (const auto& j : journals) {
        SCOPED_TRACE(j.name);
        fs::remove_all(data_dir());
        std::int64_t index_page = 0;
        std::int64_t page_size = 0;
        ASSERT_NO_FATAL_FAILURE(make_rows_with_an_index(index_page, page_size));
        ASSERT_FALSE(fs::exists(log()));
        ASSERT_NO_FATAL_FAILURE(break_page(db_path(), index_page, page_size));
        ASSERT_NE(quick_check_of(db_path()), "ok");
        testing::write_file_bytes(journal(), j.bytes);
        ASSERT_EQ(::chmod(journal().c_str(), 0600), 0);

        auto app = new_app();
        auto started = initialize_database_light_blocking(*app, kJournalTestVersion);
        ASSERT_FALSE(started) << logs();
        EXPECT_EQ(started.error().to_string(),
                  AppError::initialization_error("Refusing to open the database: " + db_path().string() +
                                                 ": database disk image is malformed" + move_database_advice())
                      .to_string());
        EXPECT_FALSE(app->try_state<sql::Pool>());
        EXPECT_TRUE(journal_copies().empty());
    }
}

} // namespace
} // namespace tovalo::app_setup::database
