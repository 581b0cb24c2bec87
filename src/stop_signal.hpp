// SIGINT and SIGTERM for the whole process once serving has begun. The first asks the serving for
// its graceful stop; a second, at any moment of the stop after it, ends the process at once with
// kHurriedStatus, after a quick try at closing the database. Neither ever ends the process by
// itself: the handler is installed once and never taken away, since a disposition put back to the
// default while the stop still runs (the event loops gone, the database closing) would let a
// second Ctrl-C kill the process half way through its end.
#pragma once

#include <functional>

namespace zd::stop_signal {

// The exit status of a stop cut short by a second signal (what a shell shows for a Ctrl-C).
constexpr int kHurriedStatus = 130;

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
// without waiting for work the stop abandons. Replaces the one before; empty for none.
void on_hurry(std::function<void()> hurry);

// The stop's own end has come (the database closed): from here a signal changes nothing and the
// process ends with the status it was going to. Waits for a second signal already being handled,
// which ends the process instead.
void finish();

}  // namespace zd::stop_signal
