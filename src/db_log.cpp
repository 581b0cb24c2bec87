// The write-ahead log's copies for the database's writing connection: the thread that copies the
// log back into the database file, the bounds that hand the rest of it to a commit and slow the
// commits, the wait of long units for room in the log, and the cut of the log's file between units
// (the class below says why each is as it is).
#include "db_log.hpp"

#include <sqlite3.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <utility>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "db.hpp"
#include "log.hpp"

namespace zd {

using detail::rollback_if_open;
using detail::wal_file;

// The file of the connection's main database when it is a file in WAL mode, else null: only then
// does a second connection to it (the log's copier, the reading connection) work beside it.
const char* detail::wal_file(sqlite3* conn) {
    const char* file = sqlite3_db_filename(conn, "main");
    if (!file || !*file) return nullptr;
    sqlite3_stmt* st = nullptr;
    bool wal = false;
    if (sqlite3_prepare_v2(conn, "PRAGMA journal_mode", -1, &st, nullptr) == SQLITE_OK && sqlite3_step(st) == SQLITE_ROW) {
        const auto* mode = reinterpret_cast<const char*>(sqlite3_column_text(st, 0));
        wal = mode && std::string_view(mode) == "wal";
    }
    sqlite3_finalize(st);
    return wal ? file : nullptr;
}

namespace {
// The test hook run before each copy on the copying thread (a slow disk), else null.
std::atomic<void (*)()> before_copy{nullptr};
// The test hook run before each cut of the log's file on the writing thread, else null.
std::atomic<void (*)()> before_cut{nullptr};

}  // namespace

void detail::set_before_copy(void (*hook)()) { before_copy.store(hook, std::memory_order_release); }
void detail::set_before_cut(void (*hook)()) { before_cut.store(hook, std::memory_order_release); }

std::int64_t detail::first_integer(sqlite3* conn, const char* sql, std::int64_t otherwise) {
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(conn, sql, -1, &st, nullptr) == SQLITE_OK && sqlite3_step(st) == SQLITE_ROW)
        otherwise = sqlite3_column_int64(st, 0);
    sqlite3_finalize(st);
    return otherwise;
}

// Copies the write-ahead log back into the database file. SQLite's automatic checkpoint runs on
// the connection that committed, inside the unit of work that pushed the log past its threshold:
// after a large row that is as long again as writing the row, and every other request waits for
// it. So the log is copied on a connection and thread of its own, whose passive checkpoint takes
// no lock a writer needs and never waits, while units go on. But a copy made beside a stream of
// commits is never whole (each commit appends while it runs), and only a whole log starts over.
// So at some point a commit copies the rest itself: it is the one writer, so no commit comes in
// meanwhile, that copy is whole, and the next transaction starts the log over.
//
// That copy and the start of the next log cost three syncs one after another, with every commit
// waiting: the log's (what the last copy left), the database file's, and the new log's header.
// On a quiet disk they take a few milliseconds, and the commit that takes the log past kBound
// (16 MiB) copies the rest (after waiting a moment for a copy under way). On a disk that other
// programs keep syncing each sync takes a tenth of a second to half a second, and no choice of
// moment makes the three cheap for sure; so there the log starts over seldom, each time as the
// other thread ends a copy (never while a commit would wait for the copy under way). A copy slower
// than kSlowCopy marks the disk busy until kQuickRun copies in a row are quick again; meanwhile the
// other thread copies back to back while the commits go on, and the end of any of its copies past
// kHandOver (192 MiB) hands the rest (the frames committed during that copy) to the next commit;
// the other thread leaves it to that commit for kHandOverWait before it takes it itself. The
// commits are not slowed on the way (slowing them from 192 MiB on halved the rate beside a busy
// disk and left each start over as long). Only at kLastBound (a file of 384 MiB: its frames are
// pages and their headers) does a commit wait for the copy under way and copy the rest itself.
//
// SQLite starts a log copied whole over at the next commit only when no reader still reads the
// log then; beside a stream of short reads (the reading connection's) one nearly always did, and
// the log went on growing round after round of copies. So the commit that copies the rest then
// waits a moment (kRestartWait) for those readers with a restarting copy, after which the next
// commit starts the log over for sure; a reader that outlasts the moment lets the copies of the
// rest wait for none for kReadersAgain.
//
// Every frame counts, a large commit's too (a large row, a restored document): a commit of kPages
// frames or more is copied on the other thread and no small commit waits for that copy, but the
// log holds it whole until the next start over. Units known to be long before they start (Db::run)
// wait before they start while the log is kHardBound (256 MiB) long or longer and not wholly
// copied, so that a stream of them keeps the log within kHardBound and one of them; the small
// units go on beside them. Their callers wait for that room before they charge and build what they
// write (Db::room_for_long), so that they hold nothing anyone else waits for meanwhile, and a unit
// that finds the room gone again as it would start is handed back rather than kept (Db::run_long).
//
// A log that starts over in a file longer than the usual bound's is cut back to the log's end,
// also beside a busy disk, where the cut waits for the file system to free the blocks (a few
// tenths of a second to a second for 200 MB). Writing over the old file instead spares that wait
// but costs more: beside other programs' writes the page cache drops some of the old log's pages,
// and a frame written over one of them (frames do not fall on page bounds) first reads the page
// back from the disk, behind those writes; a large commit then took tens of seconds, and a 12 MB
// one written over the first 20 MB of an old file kept every request waiting two seconds. SQLite
// would cut the file (journal_size_limit) in the commit that starts the log over, right behind the
// copy of the rest, and every request would wait for both. So the writing thread cuts it itself
// between units (cut_file): kCutAfter later, once the requests that waited for the copy have had
// their turn, and kCutStep at a time, kCutAfter apart, so that requests go on between the waits.
// Units known to be long wait to start until the file is cut: written over the old file, a large
// commit would wait for the disk to read some of its pages back. For the same reason none of them
// starts the log over in such a file itself: once a copy covers the log whole, they wait for the
// next small unit to start it over, or for the writing thread's own empty write if none comes.
//
// The commits do not sync: the log's pages stay in the page cache until a copy syncs them, and
// 1 000 frames are a burst of 4 MB for the disk, during which every process on the machine waits
// longer for the disk and for a core. So the other thread also hands the log's new pages to the
// disk every kWriteAfter frames without waiting for them (as other databases do with their logs),
// and each copy's sync finds little left to write. Beside a busy disk it hands the database
// file's copied pages to the disk after each copy as well, and syncs them after a copy that took
// a large commit or may hand the rest over, so that the sync of the copy a commit makes finds
// only what that copy wrote.
class Checkpointer final : public detail::LogCopier {
public:
    // Frames past the last copy at which a commit asks the other thread for a copy (SQLite's own
    // checkpoint threshold), and the fewest that a copy nearer the bound waits for.
    static constexpr int kPages = 1000;
    static constexpr int kFewest = 32;
    // The bounds, in frames of 4 KiB pages (see the class).
    static constexpr int kBound = 4000;
    static constexpr int kHandOver = 49152;
    static constexpr int kHardBound = 65536;
    static constexpr int kLastBound = 97728;
    // A copy slower than this, a sync or two waiting behind other programs' writes, marks the disk
    // busy (a quiet disk's copy of a round of the log takes a few milliseconds); kQuickRun quick
    // copies in a row mark it quiet again.
    static constexpr auto kSlowCopy = std::chrono::milliseconds(50);
    static constexpr int kQuickRun = 3;
    static constexpr auto kPause = std::chrono::milliseconds(5);
    static constexpr auto kHandOverWait = std::chrono::milliseconds(250);
    static constexpr int kWriteAfter = 512;
    static constexpr auto kCutAfter = std::chrono::milliseconds(50);
    static constexpr auto kRestartWait = std::chrono::milliseconds(100);
    static constexpr auto kRestartAgain = std::chrono::milliseconds(20);
    static constexpr auto kReadersAgain = std::chrono::milliseconds(200);
    static constexpr std::int64_t kCutStep = std::int64_t{32} << 20;

    // Null when the database is no file in WAL mode, or a second connection cannot be opened:
    // the writing connection then keeps its automatic checkpoints.
    static std::unique_ptr<Checkpointer> open(sqlite3* writer) {
        const char* file = wal_file(writer);
        if (!file) return nullptr;
        sqlite3* own = nullptr;
        if (sqlite3_open_v2(file, &own, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, nullptr) != SQLITE_OK ||
            sqlite3_exec(own, "PRAGMA synchronous = NORMAL", nullptr, nullptr, nullptr) != SQLITE_OK) {
            sqlite3_close_v2(own);
            return nullptr;
        }
        auto out = std::unique_ptr<Checkpointer>(new Checkpointer(own, detail::first_integer(writer, "PRAGMA page_size", 4096)));
#if defined(__linux__)
        // Without the files the pages are left to the copies' syncs.
        out->log_fd_ = ::open(sqlite3_filename_wal(file), O_RDONLY | O_CLOEXEC);
        out->db_fd_ = ::open(file, O_RDONLY | O_CLOEXEC);
#endif
        // Without it the log's file is left at its length when the log starts over.
        out->shm_fd_ = ::open((std::string(file) + "-shm").c_str(), O_RDONLY | O_CLOEXEC);
        out->thread_ = std::thread([c = out.get()] { c->loop(); });
        // The hook replaces the automatic checkpoint of the writing connection.
        sqlite3_wal_hook(writer, &Checkpointer::on_commit, out.get());
        return out;
    }
    Checkpointer(const Checkpointer&) = delete;
    Checkpointer& operator=(const Checkpointer&) = delete;
    // Ends the thread after a checkpoint under way; the writer's hook must be gone first.
    ~Checkpointer() override {
        {
            std::lock_guard lock(mu_);
            stopping_ = true;
        }
        cv_.notify_all();
        if (thread_.joinable()) thread_.join();
        sqlite3_close_v2(own_);
        if (log_fd_ >= 0) ::close(log_fd_);
        if (db_fd_ >= 0) ::close(db_fd_);
        if (shm_fd_ >= 0) ::close(shm_fd_);
    }

    // On the writing thread between two units, with no transaction open: starts the log over when
    // a unit known to be long waits for that (start_over); once the log has started over and
    // kCutAfter has passed, cuts the log's file by kCutStep towards the log's end. Returns when it
    // wants to be called again should no unit come first.
    std::optional<std::chrono::steady_clock::time_point> cut_file(sqlite3* writer, bool idle) override {
        if (restart_first_.load(std::memory_order_acquire))
            if (auto again = start_over(writer)) return again;
        std::unique_lock lock(mu_);
        if (!cut_at_) return std::nullopt;
        if (Clock::now() < *cut_at_) return cut_at_;
        lock.unlock();
        if (auto hook = before_cut.load(std::memory_order_acquire)) hook();
        const bool done = cut_to(writer);
        lock.lock();
        if (!done) {
            // With no unit waiting, the next step at once: an idle server's file is cut back as
            // fast as the disk frees it. One step at a time all the same: a unit that comes
            // meanwhile waits for one step at most.
            cut_at_ = Clock::now() + (idle ? Clock::duration::zero() : Clock::duration(kCutAfter));
            return cut_at_;
        }
        cut_at_.reset();
        cutting_.store(false, std::memory_order_release);
        // Room still wanted: the few frames left (the start over's own write) are copied, and a
        // truncating start over then cuts the file to nothing (start_over).
        if (room_wanted_ && !running_ && !self_) {
            due_ = true;
            cv_.notify_all();
        }
        if (on_room_) on_room_();
        return std::nullopt;
    }
    // What to call when a cut is due at a time (the log started over), for the writing thread.
    void on_cut(std::function<void(std::chrono::steady_clock::time_point)> f) override { on_cut_ = std::move(f); }

    // Whether a unit known to be long may start now (see the class), and what to call when that
    // may have changed; set before the writer's first unit.
    bool long_may_start() const override {
        return !log_full_.load(std::memory_order_acquire) && !cutting_.load(std::memory_order_acquire) &&
               !restart_first_.load(std::memory_order_acquire);
    }
    void on_room(std::function<void()> f) override { on_room_ = std::move(f); }
    // Asks the other thread for a copy now, whatever the log's length, after which, once a copy
    // has covered the log whole, the writing thread starts it over and cuts its file to nothing:
    // writes are refused for want of the room that copying the log back gives, and the file a log
    // starts over in keeps the usual bound's length, room the disk may need more. The copy is a
    // passive one like any other: a copy that cut the file itself would hold the writers' lock for
    // the whole copy and its syncs, seconds beside a busy disk, and every unit would wait for it.
    void give_room_back() override {
        std::lock_guard lock(mu_);
        room_wanted_ = true;
        if (reach_ >= last_ && last_ > 0) {
            // Copied whole already: only the start over and the cut are left.
            want_start_over_locked();
            return;
        }
        if (running_ || self_) return;
        due_ = true;
        cv_.notify_all();
    }

    // The log as the copies last saw it, for the room the database needs on the disk (DbRoom);
    // none before the first commit, when the copier does not know the log's length yet.
    std::optional<detail::LogState> log_state() override {
        std::lock_guard lock(mu_);
        if (commits_ == 0) return std::nullopt;
        return detail::LogState{last_, reach_ >= last_};
    }

private:
    using Clock = std::chrono::steady_clock;

    // A try made again later: `first` after the first failure, twice as long after each further
    // one up to `most`, from the start again once cleared.
    struct Backoff {
        Clock::duration first, most;
        std::optional<Clock::time_point> at{};
        Clock::duration wait = first;

        void arm() {
            at = Clock::now() + wait;
            wait = std::min(wait * 2, most);
        }
        void clear() {
            at.reset();
            wait = first;
        }
        // Whether the try is due at `now`; it is then no longer armed.
        bool take_due(Clock::time_point now) {
            if (!at || *at > now) return false;
            at.reset();
            return true;
        }
    };

    Checkpointer(sqlite3* own, std::int64_t page) : own_(own), page_(page) {}

    // Without the lock, on the writing thread between units: cuts the log's file by kCutStep
    // towards what it must keep (cut_file); true once it is no longer than that, or cannot be cut.
    //
    // The cut runs in a write transaction: no commit, of this process or another (the admin
    // command), appends meanwhile, and the log's end is the one the shared index's header holds.
    bool cut_to(sqlite3* writer) {
        sqlite3_file* log = log_file(writer);
        const std::int64_t size = file_length(log);
        if (shm_fd_ < 0 || size < 0) return true;
        if (sqlite3_exec(writer, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr) != SQLITE_OK) {
            rollback_if_open(writer);
            return false;
        }
        bool done = false;
        if (const auto frames = index_frames()) {
            // Nothing past the log's end: the commits after the cut append to the file, where no
            // page has to be read back.
            // A log started over and not written yet keeps nothing of its file (as SQLite's own
            // truncating copy leaves it).
            const std::int64_t keep = *frames == 0 ? 0 : 32 + std::int64_t{*frames} * (page_ + 24);
            const std::int64_t to = std::max<std::int64_t>(keep, size - kCutStep);
            done = to >= size || (log->pMethods->xTruncate(log, to) == SQLITE_OK && to == keep);
        }
        // The transaction changed nothing: its commit writes nothing and tells the views nothing.
        if (sqlite3_exec(writer, "COMMIT", nullptr, nullptr, nullptr) != SQLITE_OK) rollback_if_open(writer);
        return done;
    }

    // The usual bound's length of the log's file and a copy's worth of commits: a log that starts
    // over in a longer file has it cut back.
    std::int64_t usual_file() const { return (kBound + kPages) * (page_ + 24) + 32; }
    // The writing connection's own handle on the log's file, null without one.
    static sqlite3_file* log_file(sqlite3* writer) {
        sqlite3_file* log = nullptr;
        if (sqlite3_file_control(writer, "main", SQLITE_FCNTL_JOURNAL_POINTER, &log) != SQLITE_OK || !log ||
            !log->pMethods)
            return nullptr;
        return log;
    }
    // The length of `log` (log_file), -1 without it.
    static std::int64_t file_length(sqlite3_file* log) {
        sqlite3_int64 size = 0;
        return log && log->pMethods->xFileSize(log, &size) == SQLITE_OK ? size : -1;
    }

    // The log's length in frames (mxFrame) as the header of the shared index beside it has it;
    // none when the header's two copies differ (a writer is changing it) or it cannot be read.
    std::optional<std::uint32_t> index_frames() const {
        unsigned char header[96];
        if (::pread(shm_fd_, header, sizeof header, 0) != static_cast<ssize_t>(sizeof header) ||
            std::memcmp(header, header + 48, 48) != 0 || header[12] != 1)
            return std::nullopt;
        std::uint32_t frames = 0;
        std::memcpy(&frames, header + 16, sizeof frames);
        return frames;
    }

    // After every commit of the writer, with the log's length in frames.
    static int on_commit(void* self, sqlite3* writer, const char* name, int frames) {
        auto* c = static_cast<Checkpointer*>(self);
        std::unique_lock lock(c->mu_);
        // A log shorter than at the last commit was started over.
        if (frames < c->last_) {
            c->reach_ = c->tried_ = c->large_ = c->written_ = 0;
            c->hand_over_ = false;
            // Its file is cut back a little later, between units (cut_file), if it is longer than
            // the usual bound's. Meanwhile units known to be long wait: written over the old file's
            // pages, a large commit would wait for the disk to read some of them back.
            c->started_over_locked(file_length(log_file(writer)));
        }
        // Either way the next long unit writes no old page of the file: this commit started the log
        // over (the cut above follows) or appended to it.
        c->restart_first_.store(false, std::memory_order_release);
        const int appended = frames - (frames < c->last_ ? 0 : c->last_);
        c->last_ = frames;
        ++c->commits_;
        // A large commit (a large row) is copied, and so synced, at once: handing its pages to the
        // disk first gains nothing.
        if (appended >= kPages) {
            c->large_ = c->written_ = frames;
            // A hand-over made before it would have the next commit copy it in every request's way.
            c->hand_over_ = false;
        }
        if (c->log_fd_ >= 0 && frames - c->written_ >= kWriteAfter && !c->write_due_) {
            c->write_due_ = true;
            c->cv_.notify_all();
        }
        if (frames < kPages) return SQLITE_OK;
        if (frames >= kHardBound && !c->log_full_.load(std::memory_order_relaxed))
            c->log_full_.store(true, std::memory_order_release);
        if (frames < kBound) {
            c->ask_locked();
            return SQLITE_OK;
        }
        // Past the usual bound. On a quiet disk a copy under way ends soon, and this commit copies
        // the rest; one that outlasts kSlowCopy shows the disk busy. A large commit's copy is
        // never waited for.
        const bool large_waits = c->large_ > c->reach_;
        if (!c->busy_locked() && !large_waits && !c->hand_over_) {
            if (!c->running_ || c->cv_.wait_for(lock, kSlowCopy, [c] { return !c->running_; }))
                return c->copy_rest(lock, writer, name);
            c->quick_ = 0;
        }
        // Beside a busy disk: a copy's end hands the rest over (see loop), and a disk that copies
        // nothing at all meets kLastBound; a large commit is left to the other thread's copies.
        if (!large_waits && (c->hand_over_ || frames >= kLastBound)) {
            c->cv_.wait(lock, [c] { return !c->running_; });
            return c->copy_rest(lock, writer, name);
        }
        c->ask_locked();
        return SQLITE_OK;
    }

    // The committing connection copies the rest of the log, with `lock` held and no copy under
    // way: whole, the log starts over at the next transaction. A reader's snapshot older than the
    // log's end holds its frames (a passive copy never waits for readers): the log then grows by
    // the commits made until that reader ends, and each commit copies what it can.
    //
    // The copy restarts the log once it has copied it whole (a restarting copy): it waits a moment
    // (kRestartWait) for the readers whose snapshots hold the log, which beside a stream of reads
    // would otherwise keep it from starting over round after round of copies. Readers that outlast
    // the moment leave it a passive copy as before.
    int copy_rest(std::unique_lock<std::mutex>& lock, sqlite3* writer, const char* name) {
        due_ = false;
        self_ = true;
        hand_over_ = false;
        // After a reader outlasted the moment, those of the next kReadersAgain wait for none (a
        // reader that stays would have each commit wait for it).
        const auto wait = !readers_stayed_ || Clock::now() >= *readers_stayed_ ? kRestartWait : std::chrono::milliseconds(0);
        lock.unlock();
        const auto began = Clock::now();
        int log_frames = 0, copied = 0;
        const int rc = sqlite3_wal_checkpoint_v2(writer, name, SQLITE_CHECKPOINT_PASSIVE, &log_frames, &copied);
        // The copy alone tells how busy the disk is, not the wait for readers after it.
        const auto took = Clock::now() - began;
        bool restarted_now = false;
        if (rc == SQLITE_OK) {
            sqlite3_busy_timeout(writer, static_cast<int>(wait.count()));
            int all = 0, restarted = 0;
            // Readers that outlast the moment leave it the passive copy above.
            const int restart = sqlite3_wal_checkpoint_v2(writer, name, SQLITE_CHECKPOINT_RESTART, &all, &restarted);
            sqlite3_busy_timeout(writer, detail::busy_timeout_ms());
            if (restart == SQLITE_OK) {
                log_frames = all;
                copied = restarted;
                restarted_now = true;
            }
        }
        report_copy(rc);
        lock.lock();
        self_ = false;
        if (restarted_now) readers_stayed_.reset();
        else if (rc == SQLITE_OK && wait.count() > 0) readers_stayed_ = Clock::now() + kReadersAgain;
        copied_locked(rc, log_frames, copied, took);
        ask_locked();
        return SQLITE_OK;
    }

    // With the lock held: whether the copies have not kept up of late.
    bool busy_locked() const { return quick_ < kQuickRun; }

    // With the lock held: the log has room again for units known to be long (it started over, or
    // a copy covered it whole, so that the next transaction starts it over).
    void room_locked() {
        if (!log_full_.load(std::memory_order_relaxed)) return;
        log_full_.store(false, std::memory_order_release);
        if (on_room_) on_room_();
    }

    // With the lock held: whether the log holds commits that no copy has covered yet, which a
    // copy on the other thread may take. While the committing connection copies, a copy beside it
    // would hold the checkpoint lock it needs.
    bool tail_locked() const { return last_ >= kPages && last_ > tried_ && !self_; }

    // With the lock held: asks the other thread for a copy when one is due (see the class). Past
    // the usual bound the commits copy for themselves, unless the disk is busy or a large commit
    // waits for its copy: then the other thread copies back to back until a copy's end hands the
    // rest over.
    void ask_locked() {
        if (running_ || due_ || self_) return;
        // Room asked for while a copy was under way: one more copy, unless that one was whole.
        if (room_wanted_ && reach_ < last_ && last_ > tried_ && !restart_first_.load(std::memory_order_relaxed)) {
            due_ = true;
            cv_.notify_all();
            return;
        }
        if (!tail_locked()) return;
        if (last_ >= kBound) {
            if ((!busy_locked() && large_ <= reach_) || hand_over_ || last_ - tried_ < kFewest) return;
        } else if (last_ - tried_ < std::clamp((kBound - reach_) / 2, kFewest, kPages)) {
            return;
        }
        due_ = true;
        cv_.notify_all();
    }

    // With the lock held, after a copy that covered `log_frames` frames, copied `copied` and took
    // `took`.
    void copied_locked(int rc, int log_frames, int copied, Clock::duration took) {
        quick_ = took >= kSlowCopy ? 0 : std::min(quick_ + 1, kQuickRun);
        // A copy that failed (another checkpoint under way, a full disk) is tried again once the
        // log has grown, not after every pause: a lasting fault would otherwise be retried, and
        // logged, every few milliseconds. One that failed for a fault also after a back-off.
        if (rc != SQLITE_OK) {
            tried_ = std::max(tried_, last_);
            retry_later_locked(rc);
            return;
        }
        copy_retry_.clear();
        // Where the copy ended, and the log's length it covered: a reader may have kept the copy
        // short of it. It is tried again once the log has grown past that length, or a little
        // later (short_retry_): a server that no longer writes would otherwise keep the log.
        reach_ = std::max(copied, 0);
        tried_ = std::max(log_frames, reach_);
        if (copied >= log_frames) readers_stayed_.reset();
        if (reach_ != last_) {
            short_retry_.arm();
            return;
        }
        short_retry_.clear();
        // Whole: the next transaction starts the log over, unless a reader still reads the log
        // then (SQLite starts it over only when none does, and appends otherwise; beside a stream
        // of reads that can last many rounds of copies). In a file longer than the usual bound's,
        // or when room is wanted, the writing thread starts it over itself (start_over), waiting
        // for those readers, and units known to be long wait until then and until the file is
        // cut: written over the old log's first pages, they would wait for the disk.
        if (last_ > 0 && (file_longer_than_usual() || room_wanted_)) want_start_over_locked();
        room_locked();
    }

    // With the lock held: the log is copied whole; the writing thread is to start it over between
    // units (start_over), and units known to be long wait for that.
    void want_start_over_locked() {
        if (restart_first_.load(std::memory_order_relaxed)) return;
        restart_first_.store(true, std::memory_order_release);
        if (on_cut_) on_cut_(Clock::now());
    }

    // With the lock held: the log started over in a file `file_bytes` long. Its file is cut back a
    // little later, between units (cut_file), if it is longer than the usual bound's or room is
    // wanted. Meanwhile units known to be long wait: written over the old file's pages, a large
    // commit would wait for the disk to read some of them back.
    void started_over_locked(std::int64_t file_bytes) {
        reach_ = tried_ = large_ = written_ = 0;
        hand_over_ = false;
        short_retry_.clear();
        if (file_bytes > usual_file()) {
            cut_at_ = Clock::now() + kCutAfter;
            cutting_.store(true, std::memory_order_release);
            if (on_cut_) on_cut_(*cut_at_);
        } else if (room_wanted_ && file_bytes > 0 && !running_ && !self_) {
            // Room wanted back: the start over's own frames are copied, and a truncating start
            // over cuts the file to nothing.
            due_ = true;
            cv_.notify_all();
        }
        room_locked();
    }

    // Whether the log's file is longer than the usual bound's; false without the file's handle.
    bool file_longer_than_usual() const {
#if defined(__linux__)
        struct stat st {};
        return log_fd_ >= 0 && ::fstat(log_fd_, &st) == 0 && st.st_size > usual_file();
#else
        return false;
#endif
    }

    // On the writing thread between units, with no transaction open: starts the log over, copied
    // whole, for the units known to be long that wait for it and for room wanted back. A restarting
    // copy (which finds nothing left to copy and so syncs nothing) waits a moment (kRestartWait)
    // for the readers whose snapshots still hold the log: the server's reads are short, and beside
    // a stream of them some reader always held it, so that SQLite, which starts a log over at a
    // commit only when no reader holds it then, appended round after round of copies. Then an
    // empty write (the schema's version written as it is) starts it over; its commit (on_commit)
    // schedules the cut. When room is wanted back (the disk is at its reserve), a truncating copy
    // starts it over and cuts the whole file at once instead: a wait of the writing thread for the
    // file system to free it (a few tenths of a second for 100 MB beside a busy disk), where the
    // cut in steps after another copy kept writes refused for seconds.
    // A reader that outlasts the moment, or a copy of the other thread under way, has it tried
    // again kRestartAgain later, and returns when; units that came meanwhile appended to the log,
    // and the copies take that up as any other tail. Another failure (a full disk) lets the long
    // units go as they are: one of them then starts the log over itself. Nothing holds the
    // writers' lock here but the writing thread itself.
    std::optional<Clock::time_point> start_over(sqlite3* writer) {
        bool truncate = false;
        {
            std::lock_guard lock(mu_);
            truncate = room_wanted_;
        }
        sqlite3_busy_timeout(writer, static_cast<int>(kRestartWait.count()));
        int log_frames = 0, copied = 0;
        int rc = sqlite3_wal_checkpoint_v2(writer, nullptr, truncate ? SQLITE_CHECKPOINT_TRUNCATE : SQLITE_CHECKPOINT_RESTART,
                                           &log_frames, &copied);
        sqlite3_busy_timeout(writer, detail::busy_timeout_ms());
        if (rc == SQLITE_OK && !truncate) {
            rc = sqlite3_exec(writer, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr);
            const std::int64_t version = rc == SQLITE_OK ? detail::first_integer(writer, "PRAGMA user_version", -1) : -1;
            if (rc == SQLITE_OK)
                rc = version < 0 ? SQLITE_ERROR
                                 : sqlite3_exec(writer, ("PRAGMA user_version = " + std::to_string(version)).c_str(),
                                                nullptr, nullptr, nullptr);
            if (rc == SQLITE_OK) rc = sqlite3_exec(writer, "COMMIT", nullptr, nullptr, nullptr);
            if (rc != SQLITE_OK) rollback_if_open(writer);
        }
        std::lock_guard lock(mu_);
        // The empty write's commit (on_commit) took it from here.
        if (!restart_first_.load(std::memory_order_relaxed)) return std::nullopt;
        if (rc == SQLITE_BUSY || rc == SQLITE_LOCKED) return Clock::now() + kRestartAgain;
        restart_first_.store(false, std::memory_order_release);
        if (rc == SQLITE_OK && truncate) {
            // Started over with its file cut to nothing: the room is back.
            last_ = 0;
            room_wanted_ = false;
            started_over_locked(0);
        } else if (on_room_) {
            on_room_();
        }
        return std::nullopt;
    }

    void loop() {
        std::unique_lock lock(mu_);
        for (;;) {
            if (write_due_ && !due_ && !stopping_) {
                write_out_locked(lock);
                continue;
            }
            if (!due_ && !stopping_ && tail_locked()) {
                // A rest handed over is left to the next commit for a while: requests that come a
                // few a second would otherwise find this thread copying again each time, and the
                // log, never copied whole between two of them, would not start over for as long.
                const std::uint64_t seen = commits_;
                if (!cv_.wait_for(lock, hand_over_ ? kHandOverWait : kPause,
                                  [&] { return due_ || stopping_ || write_due_ || commits_ != seen; }))
                    due_ = true;
                continue;
            }
            wait_for_work_locked(lock);
            if (stopping_) return;
            if (!due_) continue;
            due_ = false;
            running_ = true;
            // A rest handed over and taken by this copy, as no commit came to take it: a commit
            // made meanwhile goes on rather than waiting for this copy and then copying again (see
            // on_commit). Its end hands over what is left, or not, as any copy's does.
            hand_over_ = false;
            // Whether the copy takes a large commit that no copy has covered yet.
            // Whether the database file is synced after it: a copy that takes a large commit, or
            // one past kHandOver, whose end may hand the rest to a commit. That commit's copy syncs
            // the file too, and would otherwise wait, with every request behind it, for all that
            // this copy wrote.
            const bool sync_after = large_ > reach_ || last_ >= kHandOver;
            // The copy syncs the whole log first.
            write_due_ = false;
            written_ = last_;
            lock.unlock();
            const auto began = Clock::now();
            if (auto hook = before_copy.load(std::memory_order_acquire)) hook();
            // Passive: copies what no reader still needs and never waits. A log it could not
            // finish is taken up again after a later commit.
            int log_frames = 0, copied = 0;
            const int rc = sqlite3_wal_checkpoint_v2(own_, nullptr, SQLITE_CHECKPOINT_PASSIVE, &log_frames, &copied);
            report_copy(rc);
            const auto took = Clock::now() - began;
            if (rc == SQLITE_OK) write_database(sync_after, took);
            lock.lock();
            running_ = false;
            copied_locked(rc, log_frames, copied, took);
            // A copy's end past kHandOver hands the rest over to the next commit, whatever the copy
            // took (see the class): the log starts over before units known to be long have to
            // wait for it at kHardBound. Never a large commit the copy left: the commit would copy
            // it in every request's way.
            hand_over_ = rc == SQLITE_OK && large_ <= reach_ && last_ >= kHandOver;
            // Commits made during the copy asked for nothing; one may be due now.
            ask_locked();
            // A commit may be waiting for this copy to end.
            cv_.notify_all();
        }
    }

    // Without the lock, after a copy that took `took`: the database file's copied pages synced
    // (`sync`), or else handed to the disk beside a busy one, so that a copy a commit makes itself
    // syncs only what it wrote.
    void write_database(bool sync, Clock::duration took) {
#if defined(__linux__)
        if (db_fd_ < 0) return;
        if (sync) {
            ::fdatasync(db_fd_);
        } else if (took >= kSlowCopy) {
            ::sync_file_range(db_fd_, 0, 0, SYNC_FILE_RANGE_WRITE);
        }
#else
        (void)sync;
        (void)took;
#endif
    }

    // With the lock held, after a copy that failed with `rc`: one that failed for a fault of the
    // disk (no room in the database file for the log's pages) is tried again on its own once
    // a second has passed, then twice as long each time up to 8 seconds (copy_retry_), whether or not
    // commits come: when writes are refused for want of room the log no longer grows, and only a
    // copy gives the room back. Another checkpoint under way is no fault.
    void retry_later_locked(int rc) {
        if (rc == SQLITE_BUSY || rc == SQLITE_LOCKED) return;
        copy_retry_.arm();
        cv_.notify_all();
    }

    // With the lock held: waits until a copy is asked for, a write-out is due or the stop; or
    // until a failed copy's retry or a short copy's next try is due, which it then asks for.
    void wait_for_work_locked(std::unique_lock<std::mutex>& lock) {
        const auto woken = [this] { return due_ || stopping_ || write_due_; };
        std::optional<Clock::time_point> at = copy_retry_.at;
        if (short_retry_.at && (!at || *short_retry_.at < *at)) at = short_retry_.at;
        if (!at) return cv_.wait(lock, woken);
        if (cv_.wait_until(lock, *at, woken)) return;
        const auto now = Clock::now();
        const bool failed = copy_retry_.take_due(now);
        const bool short_copy = short_retry_.take_due(now);
        if (!failed && !short_copy) return;
        tried_ = reach_;
        due_ = true;
    }

    // Logs a failed copy once, and at info the first copy that succeeds after it: a lasting
    // fault (a full disk) would otherwise be logged at every try.
    void report_copy(int rc) {
        if (rc == SQLITE_BUSY || rc == SQLITE_LOCKED) return;
        const bool failed = rc != SQLITE_OK;
        if (failing_.exchange(failed, std::memory_order_relaxed) == failed) return;
        try {
            if (failed)
                log::get("zd_revev::db")->warn("checkpoint of the write-ahead log failed: {}", sqlite3_errstr(rc));
            else
                log::get("zd_revev::db")->info("checkpoint of the write-ahead log copied again");
        } catch (...) {
        }
    }

    // With the lock held: starts the disk's write of the log's pages that the commits left in the
    // page cache, without waiting for it.
    void write_out_locked(std::unique_lock<std::mutex>& lock) {
        write_due_ = false;
        written_ = last_;
        lock.unlock();
#if defined(__linux__)
        ::sync_file_range(log_fd_, 0, 0, SYNC_FILE_RANGE_WRITE);
#endif
        lock.lock();
    }

    sqlite3* own_;
    const std::int64_t page_;
    // Whether the log is kHardBound long or longer and not wholly copied: long units wait.
    std::atomic<bool> log_full_{false};
    std::function<void()> on_room_;
    std::function<void(Clock::time_point)> on_cut_;
    // The log's and the database's files, read-only, for the write-outs; -1 without them.
    int log_fd_ = -1;
    int db_fd_ = -1;
    // The shared index beside the log, read-only, for the log's length when its file is cut.
    int shm_fd_ = -1;
    std::thread thread_;
    std::mutex mu_;
    std::condition_variable cv_;
    bool due_ = false;
    bool running_ = false;
    bool stopping_ = false;
    // The committing connection copies itself.
    bool self_ = false;
    // Quick copies in a row, up to kQuickRun; whether the next commit copies the rest although the
    // disk is busy.
    int quick_ = kQuickRun;
    bool hand_over_ = false;
    // The log's length when its pages were last handed to the disk, and whether that is due again.
    int written_ = 0;
    bool write_due_ = false;
    // The log's length at the last commit, and the commits made.
    int last_ = 0;
    std::uint64_t commits_ = 0;
    // Where the last copy ended in the log, the log's length it covered, and where the last large
    // commit ended; all 0 once the log starts over.
    int reach_ = 0;
    int tried_ = 0;
    int large_ = 0;

    // After a failed copy: when it is tried again, and how long the next failure waits.
    Backoff copy_retry_{std::chrono::seconds(1), std::chrono::seconds(8)};
    // Whether the last copy that ended failed (report_copy).
    std::atomic<bool> failing_{false};
    // Room is wanted back (give_room_back): once a copy covers the log whole, it is started over and
    // its file cut to nothing.
    bool room_wanted_ = false;
    // A reader outlasted the moment a copy of the rest waits for readers (copy_rest): until when the
    // copies of the rest wait for none (a copy that covers the log it found whole ends it).
    std::optional<Clock::time_point> readers_stayed_;
    // A copy that a reader kept short of the log's end: when it is tried again.
    Backoff short_retry_{std::chrono::milliseconds(50), std::chrono::seconds(1)};
    // When the writing thread next cuts the log's file back after the log started over (cut_file),
    // and whether it has yet to finish (long units wait).
    std::optional<Clock::time_point> cut_at_;
    std::atomic<bool> cutting_{false};
    // A copy covered the log whole in a file longer than the usual bound's, and no commit has
    // come since: the next one starts the log over at the file's start (long units wait).
    std::atomic<bool> restart_first_{false};
};

std::unique_ptr<detail::LogCopier> detail::LogCopier::attach(sqlite3* writer) { return Checkpointer::open(writer); }

}  // namespace zd
