// The HTTP/1.1 server: its connections spread over one event loop per thread. Its work lies in
// the files of the server by concern: accepting and the shares at the cap (accept.cpp), a
// connection's life from its request heads and bodies to its end (connection.cpp), writing
// answers at the client's pace (answer.cpp), and the loops, draining and the stop (server.cpp).
// A connection, and everything it holds, belongs to the loop it was accepted onto.
// Internal to the HTTP server: not for handlers or routes.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "http/conn.hpp"
#include "http/health_room.hpp"
#include "http/rate_floor.hpp"
#include "http/server.hpp"
#include "http/shares.hpp"
#include "http/text_pins.hpp"

namespace zd::http::detail {

class Server : public std::enable_shared_from_this<Server> {
public:
    // `loops` each run on one thread; connections are spread over them in turn and stay on theirs.
    Server(std::shared_ptr<Service> service, std::vector<asio::any_io_executor> loops, ConnectionLimits limits)
        : service_(std::move(service)),
          loops_(std::move(loops)),
          limits_(limits),
          pins_(limits.pinned_texts),
          trust_proxy_(service_->state().config->trust_proxy),
          shares_(limits.connections_per_address, limits.large_heads_per_address),
          health_room_(limits.health_reserve) {}

    // The peer of a connection: its address (none when it cannot be read) and the text of it.
    struct Peer {
        std::optional<security::IpAddr> addr;
        std::string text;
    };

    awaitable<void> accept_loop(tcp::acceptor& acceptor);

    // Refusals are logged at most once an interval per address, until shutdown.
    awaitable<void> log_refusals();

    // Stop accepting is done by the caller; this closes idle connections and those reading off
    // the rest of an answered body, and marks the rest to close after their current answer.
    void begin_shutdown();

    // Once the grace period is over: every connection still open is closed, whatever it waits for.
    void close_all();

    int active() const { return active_.load(); }

private:
    template <class F>
    void for_each_conn(F f) {
        std::lock_guard lk(mu_);
        for (auto& c : conns_) {
            auto conn = c;
            asio::post(conn->executor, [conn, f] { f(*conn); });
        }
    }

    static void close_socket(beast::tcp_stream& stream) {
        boost::system::error_code ec;
        stream.socket().shutdown(tcp::socket::shutdown_both, ec);
        stream.socket().close(ec);
    }

    // Counts `conn` in the share of `addr` (see Shares::admit); a connection ended to make room
    // ends on its own loop: an idle one is closed, a long poll answers, a websocket goes away.
    // Why `conn` is refused, if it is.
    std::optional<Refusal> admit(const std::shared_ptr<Conn>& conn, const security::IpAddr& addr, bool at_cap);

    // Whether `sock` comes from the server's own machine: its peer is the address it reached.
    static bool from_this_machine(const tcp::socket& sock);
    // A place in the room kept for the health check for `conn`, judged by what `sock` has sent so
    // far; a connection whose place it takes is asked to give up on its loop.
    bool take_health_room(tcp::socket& sock, const std::shared_ptr<Conn>& conn);

    // A connection refused before anything is read: 503 and close, on the connection's loop.
    void refuse(tcp::socket sock, Refusal why, const std::optional<security::IpAddr>& addr);
    awaitable<void> refused(tcp::socket sock, Refusal why);

    // A refusal once the head has been read: logged, answered 503, and the connection closed.
    awaitable<void> refuse_request(beast::tcp_stream& stream, Refusal why, const security::IpAddr& addr);

    // 503 with `message`, then the connection is closed.
    awaitable<void> write_busy(beast::tcp_stream& stream, std::string_view message);

    awaitable<void> session(tcp::socket sock, std::shared_ptr<Conn> conn, Peer peer);

    // Waits until the socket has bytes to read, within `wait`; holds no buffer meanwhile. The
    // time it took, or the error (beast::error::timeout when the wait ran out).
    awaitable<boost::system::error_code> wait_readable(beast::tcp_stream& stream, std::chrono::milliseconds wait);

    awaitable<void> serve_connection(beast::tcp_stream& stream, const std::shared_ptr<Conn>& conn_ptr, const Peer& peer,
                                     bool& counted);

    // An answer that could not be completed (its client stopped reading, or the floor ended it):
    // a connection with bytes still queued for the client is reset rather than closed, so that
    // the kernel drops them instead of delivering them to a client that does not read.
    static void reset_if_queued(tcp::socket& sock);

    // A transfer ended for its client's slowness: a warning with the route and the client.
    void warn_ended(const Request& req, std::string_view why, std::uint64_t bytes, std::chrono::nanoseconds active) const;

    // After answering a request whose body was left unread, once the whole answer has been handed
    // to the socket: stop sending, and read and drop what the client still sends, so that closing
    // does not reset the connection before a client that sends its whole body before it reads has
    // read the answer. Within the drain time, until the client closes or sends nothing for the
    // quiet time; the body's floor goes on counting, so a client trickling below it is cut. The
    // connection still counts in its address's share meanwhile; shutdown ends it at once.
    awaitable<void> drain(beast::tcp_stream& stream, Conn& conn, RateFloor& floor, std::chrono::nanoseconds& active,
                          std::uint64_t& bytes);

    // After a refusal: stop sending and read off what the client still sends for a moment, so
    // that closing does not reset the connection before the client has read the answer.
    static awaitable<void> linger(beast::tcp_stream& stream);

    // Writes the answer. What the socket takes at once goes at once; of the rest, cached texts
    // the answer shares stay where they are (within the bound of pinned texts) and a small rest of
    // its own stays in memory, while anything larger goes to a temporary file. Then the request's
    // charge is handed back, before the client is waited for.
    awaitable<bool> write_answer(beast::tcp_stream& stream, Request& req, Response& resp, unsigned version,
                                 bool keep_alive, bool is_head);

    // Writes every byte of `buffers`; each write must make progress within the write timeout, so
    // a client that stops reading cannot hold the connection (and shutdown). For the small
    // answers the server writes itself and the heads of file answers.
    template <class Buffers>
    awaitable<bool> write_all(beast::tcp_stream& stream, const Buffers& buffers);

    // An answer of the server's own (100 Continue, a refused request head): head and body at once.
    awaitable<bool> write_small(beast::tcp_stream& stream, Response& resp, unsigned version, bool keep_alive);

    // Handlers that manage the "connection" header themselves are written through Beast, which
    // merges its tokens with the keep-alive decision.
    awaitable<bool> write_with_beast(beast::tcp_stream& stream, Response& resp, unsigned version, bool keep_alive,
                                     bool is_head);

    awaitable<bool> write_file(beast::tcp_stream& stream, Response& resp, unsigned version, bool keep_alive,
                               bool is_head);

    // An answer whose body ends in a stream (Response::stream): made a piece at a time at the
    // client's pace, each piece (and the one read meanwhile) taken from the streams' share of the
    // budget and as large as the client's pace asks; of the request's charge only what the
    // answer holds in memory stays until the end.
    awaitable<bool> write_streamed(beast::tcp_stream& stream, Request& req, Response& resp, unsigned version,
                                   bool keep_alive, bool is_head);

    // Waits until the socket takes more bytes, within the write timeout.
    awaitable<bool> wait_writable(beast::tcp_stream& stream);

    std::shared_ptr<Service> service_;
    std::vector<asio::any_io_executor> loops_;
    ConnectionLimits limits_;
    TextPins pins_;
    const bool trust_proxy_;
    Shares shares_;
    RefusalLog refusals_;
    std::atomic<bool> stopping_{false};
    // Requests in progress (connections not upgraded), and every open connection.
    std::atomic<int> active_{0};
    std::atomic<std::size_t> open_{0};
    std::atomic<std::uint64_t> large_heads_{0};
    HealthRoom health_room_;
    std::mutex mu_;
    std::list<std::shared_ptr<Conn>> conns_;
};

}  // namespace zd::http::detail
