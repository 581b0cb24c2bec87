// A disk whose syncs of database files are slow, for tests: an SQLite file system layer over the
// default one, made the default while a SlowSyncs lives, that waits before each sync of a main
// database file (not of its write-ahead log) for as long as it is told.
#pragma once

#include <atomic>
#include <chrono>

namespace zd::test {

class SlowSyncs {
public:
    SlowSyncs();
    ~SlowSyncs();
    SlowSyncs(const SlowSyncs&) = delete;
    SlowSyncs& operator=(const SlowSyncs&) = delete;

    // Each sync of a main database file from now on waits `wait` first (zero: none).
    void set(std::chrono::milliseconds wait);
    // Syncs of main database files that have waited so far.
    int slowed() const;
};

}  // namespace zd::test
