// A second signal during a stop whose database close waits for the disk: the process ends within a
// bounded moment with its own status, and the next start has every commit. Each case runs in a
// child process of its own, forked while the test program has no thread of its own yet: the
// signals, the handler's thread and the end of the process are the child's.
#include "stop_signal.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <utility>

#include "db.hpp"
#include "lib.hpp"
#include "support/server.hpp"
#include "support/tempdb.hpp"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using zd::Db;
using zd::Tx;

namespace {

// A copy of the log back into the database file held up as long as a disk that other programs keep
// syncing can make it (far longer than the bound of a second signal), entered once.
std::atomic<bool> copy_entered{false};
void slow_copy() {
    copy_entered.store(true);
    std::this_thread::sleep_for(30s);
}

// What the main thread does while the signals come.
enum class Main {
    // After the first signal, the graceful close the stop makes at its end.
    ClosesAfterTheFirst,
    // A wait, as for requests still in progress.
    Waits,
    // After the first signal, a wait in the kernel that no signal ends, as the close's syncs and
    // its removal of a large log make beside a busy disk: a vfork whose child sleeps.
    WaitsInTheKernel,
};

// The child's part: a database whose log's copy is under way and held up, the stop's signal
// handling as serve installs it, and the main thread doing `main`. Reports the rows committed on
// `ready` once the first signal may come. Never returns.
[[noreturn]] void child(const fs::path& dir, int ready, Main main) {
    const int err = ::open((dir / "child.err").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (err >= 0) ::dup2(err, STDERR_FILENO);
    zd::stop_signal::prepare();
    Db db = Db::open(dir / "zd-revev.sqlite3");
    db.run_sync([](Tx& tx) { tx.exec("CREATE TABLE t (id INTEGER PRIMARY KEY, name TEXT)"); });
    zd::detail::set_before_copy(&slow_copy);
    // Past the frames at which the log's copies begin on their own thread.
    int rows = 0;
    while (!copy_entered.load() && rows < 20000) {
        db.run_sync([](Tx& tx) { tx.exec("INSERT INTO t (name) VALUES (?1)", {std::string(6000, 'x')}); });
        ++rows;
    }
    if (!copy_entered.load()) std::_Exit(3);

    std::mutex mu;
    std::condition_variable cv;
    bool first = false;
    zd::stop_signal::Serving serving([&] {
        std::lock_guard lock(mu);
        first = true;
        cv.notify_all();
    });
    zd::close_on_hurry(db);
    const std::string count = std::to_string(rows) + "\n";
    if (::write(ready, count.data(), count.size()) != static_cast<ssize_t>(count.size())) std::_Exit(4);
    {
        std::unique_lock lock(mu);
        cv.wait(lock, [&] { return first; });
    }
    if (main == Main::Waits) {
        for (;;) std::this_thread::sleep_for(1s);
    }
    if (main == Main::WaitsInTheKernel) {
        if (::vfork() == 0) {
            timespec pause{10, 0};
            ::nanosleep(&pause, nullptr);
            ::_exit(0);
        }
        std::_Exit(5);
    }
    std::_Exit(zd::end_stop(db, false));
}

struct Outcome {
    int rows = 0;
    // The exit status (-1: the child ended before the stop), or none when the process still ran
    // `bound` after the second signal.
    std::optional<int> status;
    std::chrono::milliseconds took{};
};

std::string text_of(const fs::path& file) {
    std::ifstream in(file);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

Outcome stop_twice(const fs::path& dir, Main main, std::chrono::milliseconds bound) {
    int fds[2];
    EXPECT_EQ(::pipe(fds), 0);
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::close(fds[0]);
        child(dir, fds[1], main);
    }
    ::close(fds[1]);
    Outcome out;
    std::string got;
    char c = 0;
    while (::read(fds[0], &c, 1) == 1 && c != '\n') got += c;
    ::close(fds[0]);
    if (got.empty()) {
        int status = 0;
        ::waitpid(pid, &status, 0);
        ADD_FAILURE() << "the child ended before the stop, exit status "
                      << (WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status)) << "\n"
                      << text_of(dir / "child.err");
        out.status = -1;
        return out;
    }
    out.rows = std::stoi(got);
    ::kill(pid, SIGTERM);
    // The first signal's close (or the stop's wait) has begun; where the second one finds it does
    // not matter: either close waits for the held copy.
    std::this_thread::sleep_for(200ms);
    const auto second = std::chrono::steady_clock::now();
    ::kill(pid, SIGINT);
    for (;;) {
        int status = 0;
        const pid_t done = ::waitpid(pid, &status, WNOHANG);
        out.took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - second);
        if (done == pid) {
            out.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            return out;
        }
        if (out.took > bound) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, &status, 0);
            return out;
        }
        std::this_thread::sleep_for(5ms);
    }
}


}  // namespace

// The close waits for a copy of the log that a busy disk holds up: whether the second signal finds
// the first one's close under way or makes the close itself, and while the main thread waits in
// the kernel, the process ends within the signal's bound and a moment, with the hurried status,
// and the next start has every commit, the database sound.
TEST(StopSignal, ASecondSignalNeverWaitsLongForTheDatabasesClose) {
    const std::pair<Main, const char*> kCases[] = {
        {Main::ClosesAfterTheFirst, "during the close after the first signal"},
        {Main::Waits, "during the stop's wait"},
        {Main::WaitsInTheKernel, "while the main thread waits in the kernel"},
    };
    for (const auto& [main, name] : kCases) {
        SCOPED_TRACE(name);
        zd::test::TempDir dir;
        const Outcome out = stop_twice(dir.path(), main, 3s);
        const std::string log = text_of(dir.path() / "child.err");
        if (!out.status) {
            ADD_FAILURE() << "still running " << out.took.count() << " ms after the second signal\n" << log;
            continue;
        }
        if (*out.status < 0) continue;  // the child ended before the stop: reported already
        EXPECT_EQ(*out.status, zd::stop_signal::kHurriedStatus) << log;
        EXPECT_LT(out.took, zd::stop_signal::kHurryBound + 1s) << log;
        EXPECT_NE(log.find("a second signal (SIGINT) ends the stop at once"), std::string::npos) << log;
        EXPECT_NE(log.find("the database's close still under way after " +
                           std::to_string(zd::stop_signal::kHurryBound.count()) + " ms is left to the next start"),
                  std::string::npos)
            << log;

        Db again = Db::open(dir.path() / "zd-revev.sqlite3");
        EXPECT_EQ(zd::test::count(again, "SELECT count(*) FROM t"), out.rows) << "commits lost";
        const auto check = again.run_sync([](Tx& tx) {
            return *tx.row("PRAGMA integrity_check", zd::Params{}, [](const zd::Row& r) { return r.text(0); });
        });
        EXPECT_EQ(check, "ok");
    }
}
