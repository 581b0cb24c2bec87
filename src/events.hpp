// The in-process event bus: a broadcast ring (broadcast.hpp) of the most recent 2048 events,
// from committed request work to the open websocket sessions.
//
// Publishing never waits: when the ring is full the oldest event is overwritten, and a receiver
// that had not taken it yet is told how many events it lost.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include <nlohmann/json_fwd.hpp>

#include "broadcast.hpp"

namespace zd {

enum class BusScopeKind { Team = 0, User = 1, Item = 2 };

// The audience of an event, with its id (a team, user or community item id).
struct BusScope {
    BusScopeKind kind = BusScopeKind::User;
    std::string id;

    static BusScope team(std::string id) { return {BusScopeKind::Team, std::move(id)}; }
    static BusScope user(std::string id) { return {BusScopeKind::User, std::move(id)}; }
    static BusScope item(std::string id) { return {BusScopeKind::Item, std::move(id)}; }
};

// One published event; immutable and shared by all receivers.
struct BusEvent {
    BusScope scope;
    std::optional<std::string> project;
    std::optional<std::string> exclude;  // the user not to deliver to
    std::string payload;                 // compact JSON text, forwarded byte for byte
};

// A receiver fell behind and lost `missed` events; its next receive returns the oldest one
// still held.
using BusLagged = RingLagged;
// Every handle of the bus is gone.
using BusClosed = RingClosed;

// One subscriber's position in the ring: recv() waits for the next event, a lag notice or the
// closed notice; try_recv() is the same without waiting. Used by one task at a time; move-only.
using BusReceiver = RingReceiver<std::shared_ptr<const BusEvent>>;
using BusRecv = BusReceiver::Recv;

// Handle of the process-wide bus; copies refer to the same ring.
class Bus {
public:
    static constexpr std::size_t kCapacity = 2048;

    Bus() : Bus(kCapacity) {}
    // A smaller ring, for tests.
    explicit Bus(std::size_t capacity);

    // A receiver that sees only events published after this call.
    BusReceiver subscribe() const;

    // Writes the payload as compact JSON (object keys ascending) once and sends it. Never waits
    // and never fails towards the caller: with no receiver, or a payload that cannot be written,
    // nothing happens.
    void publish(BusScope scope, std::optional<std::string_view> project, std::optional<std::string_view> exclude,
                 const nlohmann::json& payload) const;
    // {"type":"membership"} to the user's sockets, which reload their team set.
    void membership_changed(std::string_view user_id) const;

    // Receivers that currently exist.
    std::size_t receiver_count() const;

private:
    void send(BusEvent event) const;

    struct Sender;
    std::shared_ptr<Sender> sender_;
};

// How many websockets each user holds open, both channels together (AppState.sockets). A user's
// share is taken at the opening handshake, before the 101, and given back when the session ends
// (or when the upgrade never happens). Copies are handles to the same counts.
class SocketShares {
public:
    // The most websockets one user may hold open: room for several studios and launchers, each
    // with its user channel and a few projects open.
    static constexpr std::size_t kPerUser = 64;

    SocketShares();

    // One more socket for the user, given back when the last copy of the handle goes; none when
    // the user already holds `limit`.
    std::shared_ptr<const void> take(std::string_view user_id, std::size_t limit = kPerUser) const;
    // Sockets the user holds now.
    std::size_t held(std::string_view user_id) const;
    // Users holding at least one.
    std::size_t users() const;

private:
    struct State;
    std::shared_ptr<State> state_;
};

// How many typing notices each account may put on the bus (AppState.typing), across all its
// websockets and conversations. A connection lets one conversation's notices through once per 3
// whole seconds, but one account with 60 sockets and 300 projects still reaches 6 000 notices a
// second: the ring of 2048 then lasts a third of a second, and a reader of another team that is
// away from it for longer (its own post waiting for the database) loses its team's events.
//
// What a person needs: one conversation typed in at a time, now and then a switch between a few,
// on one of a few devices. At the 3-second pace that is a notice every 3 s, a handful at a switch:
// 2 a second with a burst of 6 leaves that room several times over. What the ring allows: one
// account at its bound wraps it alone in (2048 - 6) / 2 s, 17 minutes; a crowd of 40 accounts at
// theirs (240 at once, then 80 a second) in 22 s, while a reader that keeps up is away from it
// for one unit of database work or one frame's write, well under a second.
//
// A token bucket per account, kept as the time its bucket is full again; a full bucket needs no
// entry, and such entries are swept out whenever the table has doubled since the last sweep.
// Copies are handles to the same table.
class TypingRate {
public:
    using Clock = std::chrono::steady_clock;
    // Notices per second one account may keep up, and how many it may send at once.
    static constexpr std::int64_t kPerSecond = 2;
    static constexpr std::int64_t kBurst = 6;
    // Accounts held before the first sweep of full buckets.
    static constexpr std::size_t kSweepFloor = 1024;

    TypingRate();

    // True when the account may publish one more notice at `now`, which is then counted; false
    // when it is over its bound (nothing is counted).
    bool admit(std::string_view user_id, Clock::time_point now) const;
    // Accounts with an entry.
    std::size_t accounts() const;

private:
    struct State;
    std::shared_ptr<State> state_;
};

}  // namespace zd
