// A commit of the application's database is on the disk when it returns: the
// outbox's claim and the operation ledger's rows must survive a power loss
// once a message has left for its agent. Seen through a file layer under
// SQLite that counts the syncs of the write-ahead log.
#include "platform/sql/sql.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <atomic>
#include <cstring>
#include <string_view>

namespace tovalo::platform::sql {
namespace {

std::atomic<int> g_log_syncs{0};
sqlite3_vfs* g_real_vfs = nullptr;

// Our file record comes first; the real file's record follows it in the
// same allocation (szOsFile covers both).
struct CountingFile {
    sqlite3_file base;
    sqlite3_file* real;
    bool is_log;
};

sqlite3_file* real_of(sqlite3_file* f) { return reinterpret_cast<CountingFile*>(f)->real; }

int counting_close(sqlite3_file* f) { return real_of(f)->pMethods->xClose(real_of(f)); }
int counting_read(sqlite3_file* f, void* buf, int n, sqlite3_int64 off) {
    return real_of(f)->pMethods->xRead(real_of(f), buf, n, off);
}
int counting_write(sqlite3_file* f, const void* buf, int n, sqlite3_int64 off) {
    return real_of(f)->pMethods->xWrite(real_of(f), buf, n, off);
}
int counting_truncate(sqlite3_file* f, sqlite3_int64 size) { return real_of(f)->pMethods->xTruncate(real_of(f), size); }
int counting_sync(sqlite3_file* f, int flags) {
    if (reinterpret_cast<CountingFile*>(f)->is_log) ++g_log_syncs;
    return real_of(f)->pMethods->xSync(real_of(f), flags);
}
int counting_file_size(sqlite3_file* f, sqlite3_int64* size) {
    return real_of(f)->pMethods->xFileSize(real_of(f), size);
}
int counting_lock(sqlite3_file* f, int level) { return real_of(f)->pMethods->xLock(real_of(f), level); }
int counting_unlock(sqlite3_file* f, int level) { return real_of(f)->pMethods->xUnlock(real_of(f), level); }
int counting_check_reserved(sqlite3_file* f, int* out) {
    return real_of(f)->pMethods->xCheckReservedLock(real_of(f), out);
}
int counting_file_control(sqlite3_file* f, int op, void* arg) {
    return real_of(f)->pMethods->xFileControl(real_of(f), op, arg);
}
int counting_sector_size(sqlite3_file* f) { return real_of(f)->pMethods->xSectorSize(real_of(f)); }
int counting_device_characteristics(sqlite3_file* f) {
    return real_of(f)->pMethods->xDeviceCharacteristics(real_of(f));
}
int counting_shm_map(sqlite3_file* f, int region, int size, int extend, void volatile** out) {
    return real_of(f)->pMethods->xShmMap(real_of(f), region, size, extend, out);
}
int counting_shm_lock(sqlite3_file* f, int offset, int n, int flags) {
    return real_of(f)->pMethods->xShmLock(real_of(f), offset, n, flags);
}
void counting_shm_barrier(sqlite3_file* f) { real_of(f)->pMethods->xShmBarrier(real_of(f)); }
int counting_shm_unmap(sqlite3_file* f, int remove) { return real_of(f)->pMethods->xShmUnmap(real_of(f), remove); }

const sqlite3_io_methods kCountingMethods = {
    2,
    counting_close,
    counting_read,
    counting_write,
    counting_truncate,
    counting_sync,
    counting_file_size,
    counting_lock,
    counting_unlock,
    counting_check_reserved,
    counting_file_control,
    counting_sector_size,
    counting_device_characteristics,
    counting_shm_map,
    counting_shm_lock,
    counting_shm_barrier,
    counting_shm_unmap,
    nullptr,
    nullptr,
};

int counting_open(sqlite3_vfs*, sqlite3_filename name, sqlite3_file* f, int flags, int* out_flags) {
    auto* file = reinterpret_cast<CountingFile*>(f);
    file->real = reinterpret_cast<sqlite3_file*>(file + 1);
    file->is_log = (flags & SQLITE_OPEN_WAL) != 0;
    const int rc = g_real_vfs->xOpen(g_real_vfs, name, file->real, flags, out_flags);
    // SQLite closes a file only when its methods are set.
    file->base.pMethods = file->real->pMethods ? &kCountingMethods : nullptr;
    return rc;
}
int counting_delete(sqlite3_vfs*, const char* name, int sync_dir) {
    return g_real_vfs->xDelete(g_real_vfs, name, sync_dir);
}
int counting_access(sqlite3_vfs*, const char* name, int flags, int* out) {
    return g_real_vfs->xAccess(g_real_vfs, name, flags, out);
}
int counting_full_pathname(sqlite3_vfs*, const char* name, int n, char* out) {
    return g_real_vfs->xFullPathname(g_real_vfs, name, n, out);
}
int counting_randomness(sqlite3_vfs*, int n, char* out) { return g_real_vfs->xRandomness(g_real_vfs, n, out); }
int counting_sleep(sqlite3_vfs*, int micros) { return g_real_vfs->xSleep(g_real_vfs, micros); }
int counting_current_time(sqlite3_vfs*, double* out) { return g_real_vfs->xCurrentTime(g_real_vfs, out); }
int counting_last_error(sqlite3_vfs*, int n, char* out) { return g_real_vfs->xGetLastError(g_real_vfs, n, out); }
int counting_current_time_int64(sqlite3_vfs*, sqlite3_int64* out) {
    return g_real_vfs->xCurrentTimeInt64(g_real_vfs, out);
}

// The counting layer as SQLite's default while it lives.
class CountingVfs {
public:
    CountingVfs() {
        g_real_vfs = sqlite3_vfs_find(nullptr);
        std::memset(&vfs_, 0, sizeof vfs_);
        vfs_.iVersion = 2;
        vfs_.szOsFile = static_cast<int>(sizeof(CountingFile)) + g_real_vfs->szOsFile;
        vfs_.mxPathname = g_real_vfs->mxPathname;
        vfs_.zName = "tovalo-log-sync-count";
        vfs_.xOpen = counting_open;
        vfs_.xDelete = counting_delete;
        vfs_.xAccess = counting_access;
        vfs_.xFullPathname = counting_full_pathname;
        vfs_.xRandomness = counting_randomness;
        vfs_.xSleep = counting_sleep;
        vfs_.xCurrentTime = counting_current_time;
        vfs_.xGetLastError = counting_last_error;
        vfs_.xCurrentTimeInt64 = counting_current_time_int64;
        registered_ = sqlite3_vfs_register(&vfs_, 1) == SQLITE_OK;
    }
    ~CountingVfs() {
        if (registered_) sqlite3_vfs_unregister(&vfs_);
    }
    CountingVfs(const CountingVfs&) = delete;
    CountingVfs& operator=(const CountingVfs&) = delete;

    bool registered() const { return registered_; }
    static int log_syncs() { return g_log_syncs.load(); }

private:
    sqlite3_vfs vfs_;
    bool registered_ = false;
};

TEST(DatabaseDurability, EveryCommitIsSyncedToTheLogBeforeItReturns) {
    testing::TempDir dir;
    const auto path = dir.path() / "appdata.db";
    CountingVfs vfs;
    ASSERT_TRUE(vfs.registered());
    ASSERT_TRUE(create_database_file(path));
    auto pool = Pool::connect(path, app_pool_options());
    ASSERT_TRUE(pool) << pool.error().to_string();
    ASSERT_TRUE((*pool)->execute("CREATE TABLE claims (id INTEGER PRIMARY KEY, status TEXT NOT NULL)"));

    // Single statements (the outbox's writes) and immediate transactions (a
    // submission): each commit syncs the log at least once, far from any
    // checkpoint, which would sync on its own.
    const int before = CountingVfs::log_syncs();
    constexpr int kStatements = 4;
    for (int i = 0; i < kStatements; ++i) {
        ASSERT_TRUE((*pool)->execute("INSERT INTO claims (id, status) VALUES ($1, 'queued')", {i}));
    }
    constexpr int kTransactions = 3;
    for (int i = 0; i < kTransactions; ++i) {
        auto tx = (*pool)->begin(TransactionMode::Immediate);
        ASSERT_TRUE(tx);
        ASSERT_TRUE(tx->connection().execute("UPDATE claims SET status = 'sending' WHERE id = $1", {i}));
        ASSERT_TRUE(tx->connection().execute("UPDATE claims SET status = 'sent' WHERE id = $1", {i}));
        ASSERT_TRUE(tx->commit());
    }
    EXPECT_GE(CountingVfs::log_syncs() - before, kStatements + kTransactions);

    // Reads commit nothing and sync nothing.
    const int after_writes = CountingVfs::log_syncs();
    auto rows = (*pool)->query("SELECT status FROM claims");
    ASSERT_TRUE(rows);
    EXPECT_EQ(rows->size(), static_cast<std::size_t>(kStatements));
    EXPECT_EQ(CountingVfs::log_syncs(), after_writes);
}

} // namespace
} // namespace tovalo::platform::sql
