// A connection's life on its loop: waiting for request heads, reading bodies as the handler pulls
// them, handing each request to the service, and ending (or draining) the connection.
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <linux/sockios.h>

#include <algorithm>
#include <cerrno>
#include <limits>
#include <stdexcept>
#include <tuple>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include "blocking.hpp"
#include "http/server_impl.hpp"
#include "http/upgrade.hpp"
#include "log.hpp"
#include "memory_budget.hpp"

namespace zd::http::detail {

std::array<char, kChunk>& dropped_bytes() {
    static thread_local std::array<char, kChunk> sink;
    return sink;
}

std::shared_ptr<ReadGuard> cancel_on_expiry(asio::steady_timer& timer, tcp::socket& sock) {
    auto guard = std::make_shared<ReadGuard>();
    timer.async_wait([guard, s = &sock](boost::system::error_code te) {
        if (te || guard->done) return;
        guard->timed_out = true;
        boost::system::error_code ignored;
        s->cancel(ignored);
    });
    return guard;
}

namespace {

// Request heads up to this size are read within a buffer of their own.
constexpr std::size_t kSmallHead = 8 * 1024;
// What a larger head holds of the allowance for large heads: its buffer, the parser's copy of
// its fields and the request's.
constexpr std::uint64_t kLargeHeadCost(std::uint64_t header_bytes) { return 3 * (header_bytes + kSmallHead); }

// Room taken from the allowance for large heads and from an address's share of it, given back
// with the request.
class LargeHead {
public:
    LargeHead(std::atomic<std::uint64_t>& used, Shares& shares) : used_(used), shares_(shares) {}
    LargeHead(const LargeHead&) = delete;
    LargeHead& operator=(const LargeHead&) = delete;
    ~LargeHead() {
        if (taken_) used_.fetch_sub(taken_);
        if (shared_) shares_.give_large(*shared_, cost_);
    }
    bool take(std::uint64_t bytes, std::uint64_t bound) {
        if (used_.fetch_add(bytes) + bytes > bound) {
            used_.fetch_sub(bytes);
            return false;
        }
        taken_ = bytes;
        return true;
    }
    // The same room from `addr`'s share; once per request.
    bool take_share(const security::IpAddr& addr, std::uint64_t bytes) {
        if (shared_ || !shares_.take_large(addr, bytes)) return false;
        shared_ = addr;
        cost_ = bytes;
        return true;
    }
    bool taken() const { return taken_ > 0; }

private:
    std::atomic<std::uint64_t>& used_;
    Shares& shares_;
    std::uint64_t taken_ = 0;
    std::optional<security::IpAddr> shared_;
    std::uint64_t cost_ = 0;
};

}  // namespace

awaitable<void> Server::session(tcp::socket sock, std::shared_ptr<Conn> conn, Peer peer) {
    std::unique_ptr<beast::tcp_stream> stream = std::make_unique<beast::tcp_stream>(std::move(sock));
    conn->stream = stream.get();
    std::list<std::shared_ptr<Conn>>::iterator reg;
    {
        std::lock_guard lk(mu_);
        reg = conns_.insert(conns_.end(), conn);
    }
    bool counted = true;
    try {
        co_await serve_connection(*stream, conn, peer, counted);
    } catch (...) {
    }
    shares_.leave(*conn);
    // Before its socket is closed: what the room's places hold is looked at on their sockets.
    if (conn->health_only) health_room_.give_back(*conn);
    conn->stream = nullptr;
    if (counted) {
        boost::system::error_code ec;
        stream->socket().shutdown(tcp::socket::shutdown_send, ec);
        stream->socket().close(ec);
    }
    {
        std::lock_guard lk(mu_);
        conns_.erase(reg);
    }
    if (counted) active_.fetch_sub(1);
    open_.fetch_sub(1);
    // What the connection held (its buffers, its request) goes back to the system once
    // nothing is charged.
    trim_memory_soon();
    // An upgraded connection was moved to its websocket task inside serve_connection.
    co_return;
}

awaitable<boost::system::error_code> Server::wait_readable(beast::tcp_stream& stream, std::chrono::milliseconds wait) {
    asio::steady_timer timer(stream.get_executor(), wait);
    auto guard = cancel_on_expiry(timer, stream.socket());
    auto [e] = co_await stream.socket().async_wait(tcp::socket::wait_read, asio::as_tuple(asio::use_awaitable));
    guard->done = true;
    timer.cancel();
    if (guard->timed_out) co_return beast::error::timeout;
    co_return e;
}

awaitable<void> Server::serve_connection(beast::tcp_stream& stream, const std::shared_ptr<Conn>& conn_ptr, const Peer& peer,
                                         bool& counted) {
    Conn& conn = *conn_ptr;
    beast::flat_buffer buffer;
    boost::system::error_code ec;
    // Reads and writes below try the socket first and wait only when it has nothing.
    stream.socket().native_non_blocking(true, ec);
    const auto cost = kLargeHeadCost(limits_.header_bytes);
    // A connection on the health check's room has a short while from its start to send its head.
    const auto head_timeout =
        conn.health_only ? std::min(limits_.head_timeout, limits_.health_head_timeout) : limits_.head_timeout;
    const auto room_deadline = std::chrono::steady_clock::now() + head_timeout;
    const auto refused_addr = peer.addr.value_or(security::IpAddr::unspecified_v4());
    // A connection on that room whose place went to a newcomer before its head was read.
    const auto displaced = [&conn] { return conn.health_only && conn.room_place.load() == Conn::Displaced; };

    for (;;) {
        // After the signal a connection ends once its last request is answered, unless the next
        // one had begun to arrive before it (see begin_shutdown).
        if (stopping_ && buffer.size() == 0 && !Conn::bytes_waiting(stream.socket())) co_return;
        conn.head_begun = false;
        // Closed to make room for another connection of its address.
        if (!conn.to_idle()) co_return;
        if (displaced()) {
            co_await refuse_request(stream, *conn.health_only, refused_addr);
            co_return;
        }
        // A connection waiting for its next request holds no buffer.
        if (buffer.size() == 0) {
            buffer.shrink_to_fit();
            const auto e = co_await wait_readable(
                stream, conn.health_only ? ceil_ms(room_deadline - std::chrono::steady_clock::now()) : head_timeout);
            if (displaced() || (conn.health_only && e == beast::error::timeout)) {
                // Its place goes back before the refusal is written.
                health_room_.give_back(conn);
                co_await refuse_request(stream, *conn.health_only, refused_addr);
                co_return;
            }
            if (e) co_return;
            // Readable: a request has begun to arrive (or the client has gone, which the read
            // below finds), and it is answered even when the signal comes meanwhile.
            conn.head_begun = true;
            if (conn.health_only) {
                // A whole health request keeps its place before anything is taken off the socket,
                // so that no newcomer can have it meanwhile.
                conn.heard.store(true);
                if (HealthRoom::peek(stream.socket().native_handle()) == HealthRoom::Head::Health && !health_room_.keep(conn)) {
                    co_await refuse_request(stream, *conn.health_only, refused_addr);
                    co_return;
                }
            }
            buffer.reserve(kIdleBuffer);
        }
        bhttp::request_parser<bhttp::buffer_body> parser;
        parser.body_limit(boost::none);
        parser.header_limit(limits_.header_bytes);
        // Bounds both an idle keep-alive connection and a head that trickles in. On the health
        // check's room the read is cancelled rather than the socket closed when the time runs out:
        // the socket stays open while its place is held, and gets the refusal.
        std::optional<asio::steady_timer> room_timer;
        std::shared_ptr<ReadGuard> room_guard;
        if (conn.health_only) {
            room_timer.emplace(stream.get_executor(), room_deadline);
            room_guard = cancel_on_expiry(*room_timer, stream.socket());
        } else {
            stream.expires_after(head_timeout);
        }
        const auto stop_room_timer = [&] {
            if (!room_timer) return;
            room_guard->done = true;
            room_timer->cancel();
        };
        // A head of the usual size is read within a small buffer; a larger one (up to the
        // header limit) only with room from the shared allowance for large heads, so that
        // thousands of connections sending large heads slowly cannot hold that much each.
        buffer.max_size(kSmallHead);
        LargeHead large(large_heads_, shares_);
        auto [rec, n] = co_await bhttp::async_read_header(stream, buffer, parser, asio::as_tuple(asio::use_awaitable));
        if (rec == bhttp::error::buffer_overflow) {
            // Without a proxy the client's share is known now; behind one, once the head is read.
            const auto addr = peer.addr.value_or(security::IpAddr::unspecified_v4());
            std::optional<Refusal> refused;
            if (!trust_proxy_ && peer.addr && !large.take_share(*peer.addr, cost)) refused = Refusal::LargeHeadsShare;
            else if (!large.take(cost, limits_.large_heads)) refused = Refusal::LargeHeads;
            if (refused) {
                stop_room_timer();
                if (conn.health_only) health_room_.give_back(conn);
                stream.expires_never();
                co_await refuse_request(stream, *refused, addr);
                co_return;
            }
            buffer.max_size(limits_.header_bytes + kSmallHead);
            std::tie(rec, n) =
                co_await bhttp::async_read_header(stream, buffer, parser, asio::as_tuple(asio::use_awaitable));
        }
        buffer.max_size(std::numeric_limits<std::size_t>::max());
        stream.expires_never();
        stop_room_timer();
        if (room_timer) {
            // A health request keeps its place below; anything else, or none, gives it back now.
            if (rec || displaced() || room_guard->timed_out) health_room_.give_back(conn);
            if (displaced() || room_guard->timed_out) {
                co_await refuse_request(stream, *conn.health_only, refused_addr);
                co_return;
            }
        }
        if (!conn.to_busy()) co_return;
        if (rec) {
            const bool gone = rec == bhttp::error::end_of_stream || rec == asio::error::eof ||
                              rec == asio::error::operation_aborted || rec == asio::error::connection_reset ||
                              rec == asio::error::bad_descriptor || rec == beast::error::timeout;
            if (!gone) {
                // A malformed or oversized request head: answer and close.
                const auto status = rec == bhttp::error::header_limit ? bhttp::status::request_header_fields_too_large
                                                                     : bhttp::status::bad_request;
                Response bad = Response::empty(static_cast<int>(status));
                co_await write_small(stream, bad, 11, false);
            }
            co_return;
        }

        // A body's parse goes through every chunk that has arrived in one go.
        parser.eager(true);
        auto& head = parser.get();
        if (head.find(bhttp::field::transfer_encoding) != head.end() && !parser.chunked()) {
            // A request body framed by a coding other than a final "chunked" has no knowable
            // end; reading on would take its bytes for the next request.
            Response bad = Response::empty(400);
            co_await write_small(stream, bad, 11, false);
            co_return;
        }
        Request req;
        req.method = std::string(head.method_string());
        req.target = std::string(head.target());
        std::tie(req.path, req.query) = split_target(req.target);
        for (const auto& f : head) req.headers.append(std::string(f.name_string()), std::string(f.value()));
        req.peer = peer.addr;
        req.peer_text = peer.text;
        req.room = conn.room;
        if (conn.health_only) {
            // Only the health check is answered on its room; anything else gives its place back
            // at once.
            const bool health = (req.method == "GET" || req.method == "HEAD") && req.path == "/api/health";
            if (!health || !health_room_.keep(conn)) {
                health_room_.give_back(conn);
                co_await refuse_request(stream, *conn.health_only, refused_addr);
                co_return;
            }
        }
        if (trust_proxy_ && !conn.health_only) {
            // Behind a proxy the connection counts for the address it forwards for, request
            // by request; the proxy's own requests (no usable header) count for nobody.
            const auto client = security::client_ip(true, req.headers.get("x-forwarded-for"), peer.addr);
            if (client == peer.addr.value_or(security::IpAddr::unspecified_v4())) {
                shares_.leave(conn);
            } else {
                std::optional<Refusal> refused = admit(conn_ptr, client, false);
                if (!refused && large.taken() && !large.take_share(client, cost)) refused = Refusal::LargeHeadsShare;
                if (refused) {
                    co_await refuse_request(stream, *refused, client);
                    co_return;
                }
            }
        }
        if (auto cl = parser.content_length()) req.content_length = *cl;
        const unsigned version = head.version();
        const bool expects_continue = iequals(std::string(head[bhttp::field::expect]), "100-continue");
        bool continue_sent = false;
        // Set once a body read failed (timeout, broken framing, closed): nothing more is read.
        bool body_failed = false;
        // The body's floor counts the time spent reading it only, not the handler's work
        // between pulls.
        RateFloor body_floor(limits_.min_rate_bytes, limits_.min_rate_window);
        std::chrono::nanoseconds body_active{0};
        // Counted from what came with the head.
        std::uint64_t body_read = buffer.size();

        req.body_source = [&]() -> awaitable<std::optional<std::string>> {
            if (expects_continue && !continue_sent) {
                continue_sent = true;
                Response cont = Response::empty(100);
                if (!co_await write_small(stream, cont, version, true))
                    throw std::runtime_error("connection closed before message completed");
            }
            if (body_failed) throw std::runtime_error("request body already failed");
            // Each pull hands on what has arrived, up to a piece: a body that trickles in
            // holds only the bytes it sent, never a buffer sized for what it announced. Every
            // read takes only what the socket already holds, and a wait for more is a wait of
            // this connection's own, so nothing another request needs is held meanwhile.
            std::string piece;
            bool need_input = buffer.size() == 0;
            while (!parser.is_done()) {
                boost::system::error_code e;
                const auto from = std::chrono::steady_clock::now();
                std::size_t arrived = 0;
                if (need_input) {
                    boost::system::error_code ae;
                    std::size_t ready = stream.socket().available(ae);
                    if (ready == 0) {
                        // What this pull has goes to the handler before anything is waited for.
                        if (!piece.empty()) break;
                        // Each wait must bring something within the limit, and the body must
                        // keep above the floor. On expiry the wait is cancelled but the socket
                        // stays open, so that the refusal can still be sent.
                        auto wait = limits_.body_timeout;
                        if (auto allowed = body_floor.allowance(body_active)) wait = std::min(wait, ceil_ms(*allowed));
                        if (buffer.size() == 0) buffer.shrink_to_fit();
                        e = co_await wait_readable(stream, wait);
                        if (!e) ready = stream.socket().available(ae);
                    }
                    if (!e) {
                        std::size_t want = std::clamp<std::size_t>(ready, 1, kChunk);
                        // A body with a length is read no further than its end.
                        if (auto rest = parser.content_length_remaining())
                            want = static_cast<std::size_t>(std::clamp<std::uint64_t>(*rest, 1, want));
                        // The rest of an unfinished chunk line or trailer is read no further
                        // than the head limit, so that no line past it can end within a read.
                        if (buffer.size() > 0) want = std::min(want, limits_.header_bytes - buffer.size());
                        auto room = buffer.prepare(want);
                        const ssize_t got = ::recv(stream.socket().native_handle(), room.data(), room.size(), MSG_DONTWAIT);
                        if (got > 0) {
                            buffer.commit(static_cast<std::size_t>(got));
                            arrived = static_cast<std::size_t>(got);
                        } else if (got == 0) {
                            e = asio::error::eof;
                        } else if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
                            e = boost::system::error_code(errno, boost::system::system_category());
                        }
                    }
                }
                if (!e && buffer.size() > 0) {
                    // The parser takes every chunk it can of what has arrived, and writes
                    // their data after what this pull already holds.
                    const std::size_t held = piece.size();
                    const std::size_t room = std::min(kChunk - held, buffer.size());
                    piece.resize(held + room);
                    parser.get().body().data = piece.data() + held;
                    parser.get().body().size = room;
                    const std::size_t used = parser.put(buffer.data(), e);
                    buffer.consume(used);
                    piece.resize(piece.size() - parser.get().body().size);
                    // The parser waits for the rest of a chunk line or of the trailers: read on.
                    need_input = e == bhttp::error::need_more || buffer.size() == 0;
                    if (e == bhttp::error::need_more || e == bhttp::error::need_buffer) e = {};
                    // Framing lines are kept whole until they end: bounded like a request head.
                    if (!e && need_input && buffer.size() >= limits_.header_bytes) e = bhttp::error::header_limit;
                }
                // The floor counts every byte that arrives, chunk framing included, so that
                // tiny chunks cannot stretch it.
                body_active += std::chrono::steady_clock::now() - from;
                body_read += arrived;
                body_floor.record(body_active, body_read);
                if (e) {
                    body_failed = true;
                    if (e == beast::error::timeout && body_floor.allowance(body_active) == std::chrono::nanoseconds::zero()) {
                        warn_ended(req, "request body too slow", body_read, body_active);
                        throw SlowTransfer("request body arrived too slowly");
                    }
                    if (e == beast::error::timeout) throw std::runtime_error("timed out waiting for the request body");
                    if (e == asio::error::eof) throw std::runtime_error("connection closed before message completed");
                    throw std::runtime_error(e.message());
                }
                if (piece.size() == kChunk) break;
            }
            // Between pulls the connection keeps no read buffer, so that thousands of bodies
            // arriving at once hold only what they sent.
            if (buffer.size() == 0) buffer.shrink_to_fit();
            if (!piece.empty()) co_return piece;
            co_return std::nullopt;
        };

        Response resp = co_await service_->handle(req, Service::Pieces::Keep);
        if (resp.unanswered) co_return;

        if (resp.upgrade) {
            req.charge.release();
            auto up = std::make_unique<UpgradeSocket>(UpgradeSocket{std::move(stream), std::move(buffer), {}, {}});
            up->head = bhttp::request<bhttp::empty_body>(std::move(parser.get().base()));
            up->headers = resp.headers;
            up->room = conn.room;
            // From here on the connection is a websocket: shutdown no longer waits for it.
            active_.fetch_sub(1);
            counted = false;
            {
                std::lock_guard lk(mu_);
                conn.stream = nullptr;
            }
            co_await resp.upgrade(std::move(up));
            co_return;
        }

        bool keep_alive = head.keep_alive();
        bool body_left = !parser.is_done();
        if (body_left) {
            // Body left unread by the handler: drop a small rest, otherwise close after the answer.
            bool small = req.content_length && !parser.chunked() &&
                         (*req.content_length <= kDrainBytes) && !(expects_continue && !continue_sent);
            if (small && !body_failed) {
                try {
                    for (;;) {
                        auto rest = co_await req.body_source();
                        if (!rest) break;
                    }
                    body_left = false;
                } catch (...) {
                    // The answer still goes out; the connection ends after it.
                    keep_alive = false;
                }
            } else {
                keep_alive = false;
            }
        }

        // Decided after the drain: a signal may have come in meanwhile, or the connection may
        // have been asked to make room.
        if (stopping_ || conn.phase.load() == Conn::Evicted || conn.health_only) keep_alive = false;
        const bool ok = co_await write_answer(stream, req, resp, version, keep_alive, req.method == "HEAD");
        if (!ok) {
            reset_if_queued(stream.socket());
            co_return;
        }
        if (body_left) {
            co_await drain(stream, conn, body_floor, body_active, body_read);
            co_return;
        }
        if (!keep_alive) co_return;
        // A connection waiting for its next request keeps no body-sized buffer.
        if (buffer.capacity() > kIdleBuffer) buffer.shrink_to_fit();
    }
}

void Server::reset_if_queued(tcp::socket& sock) {
    int queued = 0;
    if (::ioctl(sock.native_handle(), SIOCOUTQ, &queued) != 0 || queued <= 0) return;
    boost::system::error_code ignored;
    sock.set_option(asio::socket_base::linger(true, 0), ignored);
}

void Server::warn_ended(const Request& req, std::string_view why, std::uint64_t bytes, std::chrono::nanoseconds active) const {
    const auto ip = security::client_ip_text(service_->state().config->trust_proxy, req.headers.get("x-forwarded-for"),
                                             req.peer_text);
    tracer()->warn("{}: ended method={} path={} client={} bytes={} seconds={:.1f}", why, req.method, req.path, ip, bytes,
                   std::chrono::duration<double>(active).count());
}

awaitable<void> Server::drain(beast::tcp_stream& stream, Conn& conn, RateFloor& floor, std::chrono::nanoseconds& active,
                              std::uint64_t& bytes) {
    boost::system::error_code ec;
    stream.socket().shutdown(tcp::socket::shutdown_send, ec);
    conn.draining.store(true);
    std::array<char, kChunk>& sink = dropped_bytes();
    const auto start = std::chrono::steady_clock::now();
    for (;;) {
        if (stopping_) co_return;
        const auto spent = std::chrono::steady_clock::now() - start;
        if (spent >= limits_.drain_time) co_return;
        auto wait = std::min(limits_.drain_quiet, ceil_ms(limits_.drain_time - spent));
        if (auto allowed = floor.allowance(active)) wait = std::min(wait, ceil_ms(*allowed));
        if (wait <= std::chrono::milliseconds::zero()) co_return;
        const auto from = std::chrono::steady_clock::now();
        const auto e = co_await wait_readable(stream, wait);
        bool done = static_cast<bool>(e);
        // A bounded number of reads per wake, so that a fast sender takes turns with the loop's
        // other connections.
        for (int reads = 0; !done && reads < 16; ++reads) {
            const ssize_t got = ::recv(stream.socket().native_handle(), sink.data(), sink.size(), MSG_DONTWAIT);
            if (got > 0) bytes += static_cast<std::uint64_t>(got);
            else if (got == 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) done = true;
            else if (errno != EINTR) break;
        }
        active += std::chrono::steady_clock::now() - from;
        floor.record(active, bytes);
        if (done) co_return;
    }
}

}  // namespace zd::http::detail
