#include "stop_signal.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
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
    if (s.hurry) s.hurry();
    (void)std::fflush(stdout);
    (void)std::fflush(stderr);
    std::_Exit(kHurriedStatus);
}

void watch(int fd) {
    for (;;) {
        unsigned char byte = 0;
        const ssize_t n = ::read(fd, &byte, 1);
        if (n == 1) take(byte);
        else if (n < 0 && errno == EINTR) continue;
        else return;
    }
}

void install_locked(State& s) {
    if (s.installed) return;
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("signal handler");
    // A handler never blocks, even were the pipe full of signals nobody has read yet.
    ::fcntl(fds[1], F_SETFL, ::fcntl(fds[1], F_GETFL) | O_NONBLOCK);
    g_wake.store(fds[1]);
    std::thread(watch, fds[0]).detach();
    struct sigaction sa {};
    sa.sa_handler = on_signal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    if (::sigaction(SIGINT, &sa, nullptr) != 0 || ::sigaction(SIGTERM, &sa, nullptr) != 0)
        throw std::runtime_error("signal handler");
    s.installed = true;
}

}  // namespace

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
