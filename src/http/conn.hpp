// What the server's files share about a connection: the sizes it reads and writes in, the one
// logger, and the record of an open connection that other loops may look at.
// Internal to the HTTP server: not for handlers or routes.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <spdlog/spdlog.h>

#include "http/make_room.hpp"
#include "security.hpp"

namespace zd::http::detail {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;
using asio::awaitable;

// The most one read of a request body takes at once.
constexpr std::size_t kChunk = 64 * 1024;
constexpr std::size_t kIdleBuffer = 8 * 1024;

// Where what a client sends after its answer is read only to be dropped: every connection of a
// loop reads into the same place, so that thousands ended at once hold no buffer each.
std::array<char, kChunk>& dropped_bytes();

// File answers are sent in pieces of at most this size.
constexpr std::size_t kFilePiece = 1024 * 1024;
// The most one write of an answer hands the socket.
constexpr std::size_t kWritePiece = 256 * 1024;
// Answers from this size on are held to the rate floor.
constexpr std::uint64_t kWatchedAnswer = 64 * 1024;
// The most of its own bytes an answer keeps in memory while it waits for its client; a larger
// rest goes to a temporary file.
constexpr std::uint64_t kAnswerInMemory = 16 * 1024;
// An unread body this small is read and dropped so that the connection can stay open; a larger
// one closes the connection after the answer.
constexpr std::uint64_t kDrainBytes = 64 * 1024;

// The log target of the HTTP layer.
std::shared_ptr<spdlog::logger> tracer();

inline std::chrono::milliseconds ceil_ms(std::chrono::nanoseconds d) {
    return std::chrono::ceil<std::chrono::milliseconds>(d);
}

// Shared by a read or write and the timer that bounds it; both run on the connection's loop.
struct ReadGuard {
    bool done = false;
    bool timed_out = false;
};

// Starts `timer`: when it expires before the guard is marked done, the socket's pending
// operations are cancelled (the socket stays open) and `timed_out` records why.
std::shared_ptr<ReadGuard> cancel_on_expiry(asio::steady_timer& timer, tcp::socket& sock);

inline std::int64_t ticks_now() { return std::chrono::steady_clock::now().time_since_epoch().count(); }

// Why a connection is refused: what its 503 says, and what the log says.
enum class Refusal { Cap, Share, LargeHeads, LargeHeadsShare };

struct Conn {
    enum Phase : int { Busy, Idle, Evicted };

    Conn(const asio::any_io_executor& ex) : executor(ex), opened(ticks_now()), room(std::make_shared<MakeRoom>(ex)) {
        idle_since.store(opened, std::memory_order_relaxed);
    }

    asio::any_io_executor executor;  // the connection's event loop (one thread)
    beast::tcp_stream* stream = nullptr;  // touched on the connection's loop only
    // Waiting for a request head (idle; from its accept on, so that a connection whose task has
    // not run yet can make room too), at work on a request or a websocket (busy), or ended to make
    // room for another connection (final). Other threads read it.
    std::atomic<int> phase{Idle};
    std::atomic<std::int64_t> idle_since{0};  // steady clock ticks
    const std::int64_t opened;
    // Ends a long poll's wait or closes a websocket when the connection must make room.
    const std::shared_ptr<MakeRoom> room;
    // The address whose share it counts in; guarded by the shares' lock.
    std::optional<security::IpAddr> counted_for;
    // Reading and dropping the rest of a body after its answer: nothing is left to wait for at
    // shutdown.
    std::atomic<bool> draining{false};
    // Set on a connection let in on the room kept for the health check: what it would have been
    // refused for, which any other request on it is. Set before its task starts.
    std::optional<Refusal> health_only;
    // Its place on that room: waiting for its head, kept by a health request until its answer, or
    // given to a newcomer (the connection is to be refused). Changed by the accept loop too.
    enum RoomPlace : int { Waiting, Kept, Displaced };
    std::atomic<int> room_place{Waiting};
    // Its loop has begun reading its head: what it took off the socket is no longer seen there.
    std::atomic<bool> heard{false};
    // Bytes of its next request have arrived and its loop reads them: the request is in progress
    // though still idle until its head is whole. Touched on the connection's loop only.
    bool head_begun = false;

    // Whether the client has sent bytes that nothing has read off `sock` yet.
    static bool bytes_waiting(tcp::socket& sock) {
        boost::system::error_code ec;
        return sock.available(ec) > 0 && !ec;
    }
    // Idle with no request begun: nothing on its way that a close at the stop would cut.
    bool idle_at_stop(tcp::socket& sock) const { return phase.load() == Idle && !head_begun && !bytes_waiting(sock); }

    // False once it has been evicted: the connection is to end.
    bool to_idle() {
        int from = phase.load();
        if (from != Busy) return from == Idle;
        idle_since.store(ticks_now(), std::memory_order_relaxed);
        return phase.compare_exchange_strong(from, Idle) || from == Idle;
    }
    bool to_busy() {
        int from = Idle;
        return phase.compare_exchange_strong(from, Busy) || from == Busy;
    }
    bool evict(Phase from) {
        int expected = from;
        return phase.compare_exchange_strong(expected, Evicted);
    }
};

}  // namespace zd::http::detail
