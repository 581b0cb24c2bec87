/*
 * Wraps SQLite's default file system in one that forwards calls to it and can sleep before a sync.
 * The constructor copies the default layer, replaces its open and makes the copy the default;
 * x_open then gives the files it opens the kMethods table, whose functions pass through to the
 * real file. The state is global, since SQLite calls back through plain function pointers. So only
 * one SlowSyncs may live at a time: a second would take g_vfs for the base and wrap it in itself.
 */
#include "support/slow_sync.hpp"

#include <sqlite3.h>

#include <stdexcept>
#include <thread>

namespace zd::test {

namespace {

std::atomic<long long> g_wait_ms{0};
std::atomic<int> g_slowed{0};
sqlite3_vfs* g_base = nullptr;
sqlite3_vfs g_vfs{};

// A file of the layer: SQLite's handle, then the default layer's own file right after it.
struct File {
    sqlite3_file base;
    sqlite3_file* real;
    bool main_db;
};

// The cast holds because base is File's first member, so SQLite's pointer to it is also the File's
// address.
sqlite3_file* real(sqlite3_file* f) { return reinterpret_cast<File*>(f)->real; }

int x_close(sqlite3_file* f) {
    sqlite3_file* r = real(f);
    return r->pMethods ? r->pMethods->xClose(r) : SQLITE_OK;
}
int x_read(sqlite3_file* f, void* b, int n, sqlite3_int64 o) { return real(f)->pMethods->xRead(real(f), b, n, o); }
int x_write(sqlite3_file* f, const void* b, int n, sqlite3_int64 o) { return real(f)->pMethods->xWrite(real(f), b, n, o); }
int x_truncate(sqlite3_file* f, sqlite3_int64 s) { return real(f)->pMethods->xTruncate(real(f), s); }
int x_sync(sqlite3_file* f, int flags) {
    const long long wait = g_wait_ms.load();
    if (reinterpret_cast<File*>(f)->main_db && wait > 0) {
        // Counted before the sleep, so slowed() already includes a sync that is still waiting.
        ++g_slowed;
        std::this_thread::sleep_for(std::chrono::milliseconds(wait));
    }
    return real(f)->pMethods->xSync(real(f), flags);
}
int x_file_size(sqlite3_file* f, sqlite3_int64* s) { return real(f)->pMethods->xFileSize(real(f), s); }
int x_lock(sqlite3_file* f, int l) { return real(f)->pMethods->xLock(real(f), l); }
int x_unlock(sqlite3_file* f, int l) { return real(f)->pMethods->xUnlock(real(f), l); }
int x_check(sqlite3_file* f, int* out) { return real(f)->pMethods->xCheckReservedLock(real(f), out); }
int x_control(sqlite3_file* f, int op, void* arg) { return real(f)->pMethods->xFileControl(real(f), op, arg); }
int x_sector(sqlite3_file* f) { return real(f)->pMethods->xSectorSize(real(f)); }
int x_caps(sqlite3_file* f) { return real(f)->pMethods->xDeviceCharacteristics(real(f)); }
int x_shm_map(sqlite3_file* f, int pg, int sz, int ext, void volatile** p) {
    return real(f)->pMethods->xShmMap(real(f), pg, sz, ext, p);
}
int x_shm_lock(sqlite3_file* f, int off, int n, int flags) { return real(f)->pMethods->xShmLock(real(f), off, n, flags); }
void x_shm_barrier(sqlite3_file* f) { real(f)->pMethods->xShmBarrier(real(f)); }
int x_shm_unmap(sqlite3_file* f, int del) { return real(f)->pMethods->xShmUnmap(real(f), del); }
int x_fetch(sqlite3_file* f, sqlite3_int64 o, int n, void** p) { return real(f)->pMethods->xFetch(real(f), o, n, p); }
int x_unfetch(sqlite3_file* f, sqlite3_int64 o, void* p) { return real(f)->pMethods->xUnfetch(real(f), o, p); }

// Version 3 tells SQLite that the table reaches as far as xFetch and xUnfetch.
const sqlite3_io_methods kMethods = {3,          x_close,     x_read,       x_write,      x_truncate,    x_sync,
                                     x_file_size, x_lock,     x_unlock,     x_check,      x_control,     x_sector,
                                     x_caps,     x_shm_map,   x_shm_lock,   x_shm_barrier, x_shm_unmap,  x_fetch,
                                     x_unfetch};

int x_open(sqlite3_vfs*, sqlite3_filename name, sqlite3_file* f, int flags, int* out_flags) {
    auto* file = reinterpret_cast<File*>(f);
    // The real file starts where File ends, in the room that szOsFile makes SQLite allocate.
    file->real = reinterpret_cast<sqlite3_file*>(file + 1);
    file->main_db = (flags & SQLITE_OPEN_MAIN_DB) != 0;
    // SQLite calls xClose whenever pMethods is set, even after a failed open, so it stays null
    // unless the real layer has set its own.
    file->base.pMethods = nullptr;
    const int rc = g_base->xOpen(g_base, name, file->real, flags, out_flags);
    // The real file's methods are of the default layer, which offers every version's.
    if (file->real->pMethods) file->base.pMethods = &kMethods;
    return rc;
}

}  // namespace

SlowSyncs::SlowSyncs() {
    g_base = sqlite3_vfs_find(nullptr);
    if (!g_base) throw std::runtime_error("no default SQLite file system");
    g_vfs = *g_base;
    g_vfs.zName = "zd-slow-syncs";
    g_vfs.szOsFile = static_cast<int>(sizeof(File)) + g_base->szOsFile;
    g_vfs.xOpen = &x_open;
    g_vfs.pNext = nullptr;
    g_wait_ms = 0;
    g_slowed = 0;
    // As the default, the layer serves databases opened from here on without a named file system;
    // those already open keep theirs.
    if (sqlite3_vfs_register(&g_vfs, 1) != SQLITE_OK) throw std::runtime_error("the slow layer could not be registered");
}

SlowSyncs::~SlowSyncs() {
    // Files still open through the layer keep using kMethods, so the wait is cleared to let their
    // later syncs run at once.
    g_wait_ms = 0;
    sqlite3_vfs_unregister(&g_vfs);
    sqlite3_vfs_register(g_base, 1);
}

void SlowSyncs::set(std::chrono::milliseconds wait) { g_wait_ms = wait.count(); }

int SlowSyncs::slowed() const { return g_slowed.load(); }

}  // namespace zd::test
