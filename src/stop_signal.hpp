// SIGINT and SIGTERM for the whole process once serving has begun. The first asks the serving for
// its graceful stop; a second, at any moment of the stop after it, ends the process at once with
// kHurriedStatus, after a try at closing the database that it waits for kHurryBound at most.
// Neither ever ends the process by itself: the handler is installed once and never taken away,
// since a disposition put back to the default while the stop still runs (the event loops gone, the
// database closing) would let a second Ctrl-C kill the process half way through its end.
#pragma once

#include <chrono>
#include <functional>

namespace zd::stop_signal {

// The exit status of a stop cut short by a second signal (what a shell shows for a Ctrl-C).
constexpr int kHurriedStatus = 130;
// The longest a second signal waits for the database's close before the process ends: a close
// copies the write-ahead log back and syncs, milliseconds on a quiet disk but seconds beside one
// that other programs keep busy, and what it leaves is replayed at the next start. (The process
// then still ends only once each of its threads has left a sync it was in: the kernel ends no
// thread in the middle of one.)
constexpr std::chrono::milliseconds kHurryBound{500};

// Makes one thread of its own the only one that takes SIGINT and SIGTERM, the threads the calling
// thread makes afterwards included: called first thing, before the process has other threads, so
// that a signal never waits for a thread that waits for the disk (the kernel would run the handler
// on such a thread only once its wait ends). Until serving registers, a signal still has its
// default action and ends the process. Serving's registration does the same if nobody did.
void prepare();

// Registers what the first signal does while serving: `begin` is called once, on a thread of its
// own, and must only hand the stop over (post it to an event loop). The handler is installed by the
// first registration. From the destruction of the registration on, serving is over and any
// signal is a second one, with the first or without it.
class Serving {
public:
    explicit Serving(std::function<void()> begin);
    ~Serving();
    Serving(const Serving&) = delete;
    Serving& operator=(const Serving&) = delete;
};

// What a second signal does before the process exits: closes the database if that can be done
// without waiting for work the stop abandons. It runs on a thread of its own, and the process ends
// once it is done or kHurryBound has passed, whichever comes first. Replaces the one before; empty
// for none.
void on_hurry(std::function<void()> hurry);

// The stop's own end has come (the database closed): from here a signal changes nothing and the
// process ends with the status it was going to. Waits for a second signal already being handled,
// which ends the process instead.
void finish();

}  // namespace zd::stop_signal
