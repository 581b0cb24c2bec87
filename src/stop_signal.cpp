#include "stop_signal.hpp"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <utility>

#include "log.hpp"

namespace zd::stop_signal {

namespace {

enum class Phase { Serving, Stopping, Finished };

struct State {
    std::mutex mu;
    // Stopping until serving registers: a signal before that is not ours (the default action
    // ends the process), and one after serving ended belongs to the end of the process.
    Phase phase = Phase::Stopping;
    std::function<void()> begin;
    std::function<void()> hurry;
    bool watching = false;
    bool installed = false;
};

// Never freed: the handler and its thread stay until the process is gone, static destructors
// at exit included.
State& state() {
    static State* s = new State;
    return *s;
}

// The handler only writes the signal's number to a pipe (all a handler may safely do); a thread of
// its own reads it and does the rest.
std::atomic<int> g_wake{-1};

extern "C" void on_signal(int number) {
    const int saved = errno;
    const unsigned char byte = static_cast<unsigned char>(number);
    const int fd = g_wake.load();
    if (fd >= 0) (void)!::write(fd, &byte, 1);
    errno = saved;
}

sigset_t stop_signals() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    return set;
}

// Runs `hurry` on a thread of its own and waits at most `within` for it; false when it is still
// under way then. The close it makes may wait for what nobody can hurry: the disk (the copy of the
// write-ahead log back into the database file and its syncs, seconds beside other programs' syncing
// writes), a copy under way on the log's own thread, or the graceful close that the first signal's
// stop is making and that holds the connection. Ending the process in the middle of any of them
// is as safe as a crash: every commit is in the log, which the next start replays.
bool hurried_within(const std::function<void()>& hurry, std::chrono::milliseconds within) {
    struct Done {
        std::mutex mu;
        std::condition_variable cv;
        bool done = false;
    };
    auto done = std::make_shared<Done>();
    try {
        std::thread([hurry, done] {
            // A further signal goes to the handler's thread, never to one waiting for the disk.
            const sigset_t set = stop_signals();
            ::pthread_sigmask(SIG_BLOCK, &set, nullptr);
            try {
                hurry();
            } catch (...) {
            }
            std::lock_guard lock(done->mu);
            done->done = true;
            done->cv.notify_all();
        }).detach();
    } catch (...) {
        return false;
    }
    std::unique_lock lock(done->mu);
    return done->cv.wait_for(lock, within, [&] { return done->done; });
}

const char* name_of(int number) { return number == SIGINT ? "SIGINT" : number == SIGTERM ? "SIGTERM" : "signal"; }

void take(int number) {
    State& s = state();
    std::lock_guard lock(s.mu);
    switch (s.phase) {
        case Phase::Serving:
            s.phase = Phase::Stopping;
            if (s.begin) s.begin();
            return;
        case Phase::Finished:
            return;
        case Phase::Stopping:
            break;
    }
    log::get("zd_revev")->warn("shutdown: a second signal ({}) ends the stop at once", name_of(number));
    if (s.hurry && !hurried_within(s.hurry, kHurryBound))
        log::get("zd_revev")->warn("shutdown: the database's close still under way after {} ms is left to the next start",
                                   kHurryBound.count());
    (void)std::fflush(stdout);
    (void)std::fflush(stderr);
    std::_Exit(kHurriedStatus);
}

void watch(int fd) {
    const sigset_t set = stop_signals();
    ::pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
    for (;;) {
        unsigned char byte = 0;
        const ssize_t n = ::read(fd, &byte, 1);
        if (n == 1) take(byte);
        else if (n < 0 && errno == EINTR) continue;
        else return;
    }
}

// With the lock held: starts the handler's thread, once. The signals are then blocked in the
// calling thread, and so in every thread it makes afterwards, and taken by that thread alone: the
// kernel hands a signal to a thread of its choosing among those that do not block it (the main
// thread first), and runs the handler only once that thread's wait in the kernel has ended, which
// for a sync or the removal of a large file beside a busy disk is seconds away. The one thread
// that takes them waits on its pipe, a wait that a signal ends at once.
void watch_locked(State& s) {
    if (s.watching) return;
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("signal handler");
    // A handler never blocks, even were the pipe full of signals nobody has read yet.
    ::fcntl(fds[1], F_SETFL, ::fcntl(fds[1], F_GETFL) | O_NONBLOCK);
    g_wake.store(fds[1]);
    std::thread(watch, fds[0]).detach();
    const sigset_t set = stop_signals();
    ::pthread_sigmask(SIG_BLOCK, &set, nullptr);
    s.watching = true;
}

void install_locked(State& s) {
    if (s.installed) return;
    watch_locked(s);
    struct sigaction sa {};
    sa.sa_handler = on_signal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    if (::sigaction(SIGINT, &sa, nullptr) != 0 || ::sigaction(SIGTERM, &sa, nullptr) != 0)
        throw std::runtime_error("signal handler");
    s.installed = true;
}

}  // namespace

void prepare() {
    State& s = state();
    std::lock_guard lock(s.mu);
    watch_locked(s);
}

Serving::Serving(std::function<void()> begin) {
    State& s = state();
    std::lock_guard lock(s.mu);
    install_locked(s);
    s.begin = std::move(begin);
    s.phase = Phase::Serving;
}

Serving::~Serving() {
    State& s = state();
    std::lock_guard lock(s.mu);
    s.begin = nullptr;
    if (s.phase == Phase::Serving) s.phase = Phase::Stopping;
}

void on_hurry(std::function<void()> hurry) {
    State& s = state();
    std::function<void()> old;
    {
        std::lock_guard lock(s.mu);
        old = std::exchange(s.hurry, std::move(hurry));
    }
    // What the old one holds goes outside the lock.
}

void finish() {
    State& s = state();
    std::lock_guard lock(s.mu);
    s.phase = Phase::Finished;
}

}  // namespace zd::stop_signal
