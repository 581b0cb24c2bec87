// The HTTP service (router plus the service-wide layers) and the HTTP/1.1 server that runs it.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "config.hpp"
#include "http/request.hpp"
#include "http/router.hpp"
#include "lib.hpp"

namespace zd::http {

// Header values of one group's cross-origin rules, fixed when the service is built.
struct CorsRules {
    bool any_origin = false;
    std::vector<std::string> origins;  // exact matches
    std::string methods;
    std::string allow_headers;
    std::string expose_headers;
    std::optional<std::string> max_age;
    std::string vary = "origin, access-control-request-method, access-control-request-headers";

    static CorsRules api(const std::vector<std::string>& configured_origins);
    static CorsRules share();
    // The "access-control-allow-origin" value due for a request's first "origin" header.
    std::optional<std::string> allow_origin(std::optional<std::string_view> origin) const;
};

// Path and query of a request target; an absolute-form target ("http://host/p?q") gives its path
// ("/" when it has none).
std::pair<std::string, std::string> split_target(std::string_view target);

// A configured origin is usable when every byte is a tab, or 0x20 and above but not 0x7F.
bool valid_header_value(std::string_view text);

class Service {
public:
    Service(AppState state, Router router);

    // What handle() does with an answer's body pieces (Response::more).
    enum class Pieces { Join, Keep };

    // Every layer, outermost first: tracing, security headers, rate limit, body limit, CORS,
    // route body limit, handler. Never throws. The body's pieces are joined into `body` unless
    // the caller writes them itself (the server's connections do).
    boost::asio::awaitable<Response> handle(Request& req, Pieces pieces = Pieces::Join);

    AppState& state() { return state_; }
    const Router& router() const { return router_; }

private:
    boost::asio::awaitable<Response> dispatch(Request& req);

    AppState state_;
    Router router_;
    CorsRules api_cors_;
    CorsRules share_cors_;
};

// How long a connection may make no progress before it is closed. None of these limits the time
// a handler takes (long polls wait as long as they need); they only bound waiting for the client.
struct ConnectionLimits {
    // Waiting for a request head: an idle keep-alive connection, or a head sent too slowly.
    std::chrono::milliseconds head_timeout{std::chrono::seconds(30)};
    // One read of a request body that brings no byte (a client that never sends its body).
    std::chrono::milliseconds body_timeout{std::chrono::seconds(60)};
    // One write of an answer that the client does not take.
    std::chrono::milliseconds write_timeout{std::chrono::seconds(60)};
    // Largest request head (request line and header lines); larger ones answer 431.
    std::uint32_t header_bytes = 64 * 1024;
    // What heads over 8 KiB may hold at once, all connections together (each counts three times
    // the largest head: its buffer and two copies of its fields); beyond it such a head is
    // answered 503 and its connection closed.
    std::uint64_t large_heads = std::uint64_t{16} << 20;
    // The slowest a request body or an answer may move: once it has been under way for
    // `min_rate_window`, fewer than `min_rate_bytes` a second averaged over the last window ends
    // it (a body with 408, an answer by closing the connection). Zero turns the floor off.
    std::uint64_t min_rate_bytes = 8 * 1024;
    std::chrono::milliseconds min_rate_window{std::chrono::seconds(20)};
    // After answering a request whose body is still coming, what the client sends is read and
    // dropped before the connection is closed, so that a client that sends its whole body before it
    // reads still gets the answer rather than a reset: for at most `drain_time`, ending sooner once
    // nothing arrives for `drain_quiet`, and held to the body floor like a body.
    std::chrono::milliseconds drain_time{std::chrono::seconds(30)};
    std::chrono::milliseconds drain_quiet{std::chrono::seconds(5)};
    // Open connections, websockets included. At the cap, a new connection from an address that
    // holds fewer than its part (the cap divided by the number of addresses holding connections,
    // itself included) ends one connection of the address that holds the most: the one idle
    // longest, else a long poll (answered at once as if its wait had run out), else its oldest
    // websocket (closed with 1001, going away); one that holds its part or more has its own
    // connection idle longest closed. Otherwise it is answered 503 and closed.
    std::size_t max_connections = 4096;
    // What one client address may hold at once: open connections (websockets included) and room
    // of the allowance for large heads. Shares keep one address from locking everybody else out
    // and leave the cap room for the health check. An address at its share of connections has
    // its connection idle longest (waiting for a request head) closed to make room for a new one;
    // with none idle the new one is answered 503 and closed, as is a large head beyond the
    // address's share. Behind a trusted proxy the address is the forwarded one, known once a
    // request head has been read; the proxy's own connections have no share.
    std::size_t connections_per_address = 512;
    std::uint64_t large_heads_per_address = std::uint64_t{4} << 20;
    // Room beyond the cap and the shares for the health check, as database servers keep
    // connections for their administrator. The check runs on the server's own machine and sends
    // its whole request at once: a connection from there (its peer is the address it reached)
    // that would be refused is judged by what it has sent. One that has sent anything but a
    // health request's head gets the refusal it would have got, at once; one that has sent a
    // whole health request keeps a place until answered; one still sending takes a free place or
    // else that of the room's connection waiting longest for its head (one that has sent nothing
    // first), which gets its refusal. On the room only GET or HEAD /api/health is answered, and
    // the connection closed after it; any other request, or no head within
    // `health_head_timeout`, gets the refusal it would have got.
    std::size_t health_reserve = 8;
    std::chrono::milliseconds health_head_timeout{std::chrono::seconds(5)};
    // Refused connections are logged at an address's first refusal, then in one line per address
    // and interval with their count.
    std::chrono::milliseconds refusal_log_interval{std::chrono::seconds(60)};
    // After SIGINT or SIGTERM, how long requests in progress may go on before every connection
    // still open is closed.
    std::chrono::milliseconds shutdown_grace{std::chrono::seconds(10)};
    // Cached texts (documents, operation lists) that answers waiting for slow clients keep in
    // memory, each counted once; an answer over it writes its copy to a temporary file. With the
    // budget's share for the pieces of answers read while they are sent (16 MiB), what answers
    // keep for slow clients stays within 64 MiB.
    std::uint64_t pinned_texts = std::uint64_t{48} << 20;
};

// Binds the listener, reports the bound address ("127.0.0.1:8787", "[::1]:8787") through
// `on_bound`, serves until SIGINT or SIGTERM, then stops accepting, closes idle connections and
// waits for in-flight requests (not for upgraded connections) for at most the grace period; then
// it closes what is left, and returns once work handed to the blocking pool or the database has
// come back or a moment has passed. Returns false when some is still under way: the event loops
// are then left in place for it, and the process should end without waiting for it (the blocking
// pool's threads are joined at exit). Throws boost::system::system_error when the address cannot
// be bound or read.
bool serve_http(std::shared_ptr<Service> service, const SocketAddr& bind,
                const std::function<void(const std::string&)>& on_bound, ConnectionLimits limits = {});

}  // namespace zd::http

namespace zd {

// The complete service: the API router (API CORS rules, the blob route's limit max_blob_bytes +
// 1024 saturating), the share router (open CORS rules) and the pages, merged in that order, inside
// the service-wide layers.
std::shared_ptr<http::Service> app(AppState state);

}  // namespace zd
