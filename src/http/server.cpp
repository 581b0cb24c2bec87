#include "http/server.hpp"

#include <atomic>
#include <chrono>
#include <csignal>
#include <list>
#include <mutex>
#include <thread>
#include <tuple>

#include <boost/asio.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include "http/upgrade.hpp"
#include "log.hpp"

namespace zd::http {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;
using asio::awaitable;

namespace {

constexpr std::size_t kChunk = 64 * 1024;
// An unread body this small is read and dropped so that the connection can stay open; a larger
// one closes the connection after the answer.
constexpr std::uint64_t kDrainBytes = 64 * 1024;

std::shared_ptr<spdlog::logger> tracer() {
    static auto logger = log::get("zd_revev::http");
    return logger;
}

std::string status_line_text(int status) {
    auto reason = bhttp::obsolete_reason(static_cast<bhttp::status>(status));
    std::string out = std::to_string(status);
    if (!reason.empty() && reason != "<unknown-status>") {
        out += ' ';
        out.append(reason.data(), reason.size());
    }
    return out;
}

// A header that a handler set with bytes that would end the header line (CR, LF, NUL) would let
// whatever follows them be read as further headers or as the body.
// Names must be HTTP tokens for the same reason.
bool unsafe_header(const Headers& headers) {
    auto bad_value = [](std::string_view t) {
        return t.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos;
    };
    auto bad_name = [](std::string_view t) {
        static constexpr std::string_view extra = "!#$%&'*+-.^_`|~";
        if (t.empty()) return true;
        for (char c : t) {
            const bool alnum = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
            if (!alnum && extra.find(c) == std::string_view::npos) return true;
        }
        return false;
    };
    for (const auto& [k, v] : headers.items())
        if (bad_name(k) || bad_value(v)) return true;
    return false;
}

}  // namespace

// Splits a request target into path and query. An absolute-form target
// ("http://host/path?q", as sent to proxies) is routed by its path.
std::pair<std::string, std::string> split_target(std::string_view target) {
    auto scheme_end = target.find("://");
    if (!target.starts_with("/") && scheme_end != std::string_view::npos) {
        auto scheme = target.substr(0, scheme_end);
        if (iequals(scheme, "http") || iequals(scheme, "https")) {
            auto rest = target.substr(scheme_end + 3);
            auto start = rest.find_first_of("/?");
            if (start == std::string_view::npos) return {"/", ""};
            target = rest.substr(start);
            if (target.front() == '?') return {"/", std::string(target.substr(1))};
        }
    }
    auto q = target.find('?');
    if (q == std::string_view::npos) return {std::string(target), ""};
    return {std::string(target.substr(0, q)), std::string(target.substr(q + 1))};
}

bool valid_header_value(std::string_view text) {
    for (unsigned char c : text)
        if (!(c == '\t' || (c >= 0x20 && c != 0x7F))) return false;
    return true;
}

CorsRules CorsRules::api(const std::vector<std::string>& configured_origins) {
    CorsRules r;
    for (const auto& o : configured_origins)
        if (valid_header_value(o)) r.origins.push_back(o);
    r.methods = "GET,HEAD,POST,PUT,PATCH,DELETE";
    r.allow_headers = "authorization,content-type";
    r.expose_headers = "retry-after,x-content-sha256";
    r.max_age = "600";
    return r;
}

CorsRules CorsRules::share() {
    CorsRules r;
    r.any_origin = true;
    r.methods = "GET,HEAD";
    r.allow_headers = "x-share-password";
    r.expose_headers = "content-disposition,content-length,x-content-sha256";
    return r;
}

std::optional<std::string> CorsRules::allow_origin(std::optional<std::string_view> origin) const {
    if (any_origin) return std::string("*");
    if (!origin) return std::nullopt;
    for (const auto& o : origins)
        if (o == *origin) return o;
    return std::nullopt;
}

Service::Service(AppState state, Router router)
    : state_(std::move(state)),
      router_(std::move(router)),
      api_cors_(CorsRules::api(state_.config->cors_origins)),
      share_cors_(CorsRules::share()) {}

awaitable<Response> Service::handle(Request& req) {
    const auto started = std::chrono::steady_clock::now();
    tracer()->debug("started processing request method={} uri={}", req.method, req.target);
    const bool api_path = security::is_api_path(req.path);
    Response resp;
    try {
        // Rate limit: the client address by the client-IP rule, from the peer the server recorded.
        auto forwarded = req.headers.all("x-forwarded-for");
        auto ip = security::client_ip(state_.config->trust_proxy, std::span<const std::string_view>(forwarded), req.peer);
        security::enforce_rate_limit(*state_.limiter, req.method, req.path, req.headers.has("x-share-password"), ip);
        resp = co_await dispatch(req);
    } catch (const ApiError& e) {
        resp = Response::error(e);
    } catch (const std::exception& e) {
        resp = Response::error(ApiError::internal(e.what()));
    } catch (...) {
        resp = Response::error(ApiError::internal("unknown exception"));
    }
    security::apply_security_headers(resp.headers, api_path, state_.config->hsts);
    const auto ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - started).count();
    if (resp.status >= 500 && resp.status <= 599) {
        tracer()->error("response failed classification=Status code: {} latency={:.0f} ms method={} uri={}",
                        status_line_text(resp.status), ms, req.method, req.target);
    } else {
        tracer()->debug("finished processing request latency={:.0f} ms status={}", ms, resp.status);
    }
    co_return resp;
}

awaitable<Response> Service::dispatch(Request& req) {
    auto m = router_.match(req.path);
    if (!m) co_return Response::empty(404);
    const Route& route = *m->route;
    const CorsRules* cors = route.cors == CorsGroup::Api ? &api_cors_ : route.cors == CorsGroup::Share ? &share_cors_ : nullptr;

    const Handler* handler = route.find(req.method);
    if (!handler && req.method == "HEAD") handler = route.find("GET");

    if (!handler && req.method == "OPTIONS" && cors) {
        // Preflight: answered by the rules alone; the requested method and headers are not compared.
        Response r = Response::empty(200);
        if (auto o = cors->allow_origin(req.headers.get("origin"))) r.headers.set("access-control-allow-origin", *o);
        r.headers.set("vary", cors->vary);
        r.headers.set("access-control-allow-methods", cors->methods);
        r.headers.set("access-control-allow-headers", cors->allow_headers);
        if (cors->max_age) r.headers.set("access-control-max-age", *cors->max_age);
        r.headers.set("allow", route.allow());
        co_return r;
    }

    Response resp;
    if (!handler) {
        resp = Response::empty(405);
        resp.headers.set("allow", route.allow());
    } else {
        req.body_limit = route.body_limit.value_or(state_.config->max_json_bytes);
        req.params.clear();
        bool bad_param = false;
        for (auto& [name, raw] : m->params) {
            auto decoded = percent_decode_path(raw);
            if (!decoded) {
                bad_param = true;
                break;
            }
            req.params.emplace_back(name, std::move(*decoded));
        }
        if (bad_param) {
            resp = Response::text(400, "Invalid URL: Cannot parse path parameters: invalid percent-encoding");
        } else {
            Ctx ctx(state_, req);
            try {
                resp = co_await (*handler)(ctx);
            } catch (const Rejection& r) {
                resp = Response::text(r.status(), r.text());
            } catch (const ApiError& e) {
                resp = Response::error(e);
            } catch (const std::exception& e) {
                resp = Response::error(ApiError::internal(e.what()));
            } catch (...) {
                resp = Response::error(ApiError::internal("unknown exception"));
            }
            if (unsafe_header(resp.headers))
                resp = Response::error(ApiError::internal("http: response header with CR, LF or NUL"));
        }
    }
    if (cors && !resp.upgrade) {
        resp.headers.set("access-control-expose-headers", cors->expose_headers);
        if (auto o = cors->allow_origin(req.headers.get("origin"))) resp.headers.set("access-control-allow-origin", *o);
        resp.headers.append("vary", cors->vary);
    }
    co_return resp;
}

// ---------------------------------------------------------------------------------------------
// Connections

namespace {

// Shared by a body read and the timer that bounds it; both run on the connection's strand.
struct ReadGuard {
    bool done = false;
    bool timed_out = false;
};

struct Conn {
    asio::any_io_executor executor;  // the connection's strand
    beast::tcp_stream* stream = nullptr;
    bool idle = true;  // touched on the strand only
};

class Server : public std::enable_shared_from_this<Server> {
public:
    Server(std::shared_ptr<Service> service, asio::io_context& ioc, ConnectionLimits limits)
        : service_(std::move(service)), ioc_(ioc), limits_(limits) {}

    awaitable<void> accept_loop(tcp::acceptor& acceptor) {
        for (;;) {
            // Named, not a temporary inside the co_await: GCC 12 can destroy such temporaries twice.
            auto strand = asio::make_strand(ioc_);
            auto [ec, sock] = co_await acceptor.async_accept(strand, asio::as_tuple(asio::use_awaitable));
            if (stopping_) co_return;
            if (ec) {
                if (ec == asio::error::operation_aborted) co_return;
                // Out of descriptors and the like: wait briefly rather than spin.
                asio::steady_timer t(ioc_, std::chrono::milliseconds(50));
                co_await t.async_wait(asio::as_tuple(asio::use_awaitable));
                continue;
            }
            auto ex = sock.get_executor();
            active_.fetch_add(1);
            asio::co_spawn(ex, session(std::move(sock)), [self = shared_from_this()](std::exception_ptr) {});
        }
    }

    // Stop accepting is done by the caller; this closes idle connections and marks the rest to
    // close after their current answer.
    void begin_shutdown() {
        stopping_ = true;
        std::lock_guard lk(mu_);
        for (auto& c : conns_) {
            auto conn = c;
            asio::post(conn->executor, [conn] {
                if (conn->idle && conn->stream) {
                    boost::system::error_code ec;
                    conn->stream->socket().shutdown(tcp::socket::shutdown_both, ec);
                    conn->stream->socket().close(ec);
                }
            });
        }
    }

    int active() const { return active_.load(); }

private:
    awaitable<void> session(tcp::socket sock) {
        auto conn = std::make_shared<Conn>();
        conn->executor = sock.get_executor();
        std::unique_ptr<beast::tcp_stream> stream = std::make_unique<beast::tcp_stream>(std::move(sock));
        conn->stream = stream.get();
        std::list<std::shared_ptr<Conn>>::iterator reg;
        {
            std::lock_guard lk(mu_);
            reg = conns_.insert(conns_.end(), conn);
        }
        bool counted = true;
        auto finish = [&] {
            {
                std::lock_guard lk(mu_);
                conns_.erase(reg);
            }
            if (counted) active_.fetch_sub(1);
            counted = false;
        };

        try {
            co_await serve_connection(*stream, *conn, counted);
        } catch (...) {
        }
        conn->stream = nullptr;
        if (counted) {
            boost::system::error_code ec;
            stream->socket().shutdown(tcp::socket::shutdown_send, ec);
            stream->socket().close(ec);
        }
        finish();
        // An upgraded connection was moved to its websocket task inside serve_connection.
        co_return;
    }

    awaitable<void> serve_connection(beast::tcp_stream& stream, Conn& conn, bool& counted) {
        beast::flat_buffer buffer;
        boost::system::error_code ec;
        auto remote = stream.socket().remote_endpoint(ec);
        std::optional<security::IpAddr> peer;
        std::string peer_text;
        if (!ec) {
            peer_text = remote.address().to_string();
            peer = security::parse_peer(peer_text);
        }

        for (;;) {
            if (stopping_) co_return;
            conn.idle = true;
            bhttp::request_parser<bhttp::buffer_body> parser;
            parser.body_limit(boost::none);
            parser.header_limit(limits_.header_bytes);
            // Bounds both an idle keep-alive connection and a head that trickles in.
            stream.expires_after(limits_.head_timeout);
            auto [rec, n] = co_await bhttp::async_read_header(stream, buffer, parser, asio::as_tuple(asio::use_awaitable));
            stream.expires_never();
            conn.idle = false;
            if (rec) {
                const bool gone = rec == bhttp::error::end_of_stream || rec == asio::error::eof ||
                                  rec == asio::error::operation_aborted || rec == asio::error::connection_reset ||
                                  rec == asio::error::bad_descriptor || rec == beast::error::timeout;
                if (!gone) {
                    // A malformed or oversized request head: answer and close.
                    const auto status = rec == bhttp::error::header_limit ? bhttp::status::request_header_fields_too_large
                                                                         : bhttp::status::bad_request;
                    Response bad = Response::empty(static_cast<int>(status));
                    co_await write_response(stream, bad, 11, false, false);
                }
                co_return;
            }

            auto& head = parser.get();
            if (head.find(bhttp::field::transfer_encoding) != head.end() && !parser.chunked()) {
                // A request body framed by a coding other than a final "chunked" has no knowable
                // end; reading on would take its bytes for the next request.
                Response bad = Response::empty(400);
                co_await write_response(stream, bad, 11, false, false);
                co_return;
            }
            Request req;
            req.method = std::string(head.method_string());
            req.target = std::string(head.target());
            std::tie(req.path, req.query) = split_target(req.target);
            for (const auto& f : head) req.headers.append(std::string(f.name_string()), std::string(f.value()));
            req.peer = peer;
            req.peer_text = peer_text;
            if (auto cl = parser.content_length()) req.content_length = *cl;
            const unsigned version = head.version();
            const bool expects_continue = iequals(std::string(head[bhttp::field::expect]), "100-continue");
            bool continue_sent = false;
            // Set once a body read failed (timeout, broken framing, closed): nothing more is read.
            bool body_failed = false;

            req.body_source = [&]() -> awaitable<std::optional<std::string>> {
                if (expects_continue && !continue_sent) {
                    continue_sent = true;
                    Response cont = Response::empty(100);
                    if (!co_await write_response(stream, cont, version, true, false))
                        throw std::runtime_error("connection closed before message completed");
                }
                if (body_failed) throw std::runtime_error("request body already failed");
                while (!parser.is_done()) {
                    std::string chunk(kChunk, '\0');
                    parser.get().body().data = chunk.data();
                    parser.get().body().size = chunk.size();
                    // Each read must bring something within the limit; the whole body may take
                    // longer. On expiry the read is cancelled but the socket stays open, so that the
                    // refusal can still be sent.
                    auto guard = std::make_shared<ReadGuard>();
                    asio::steady_timer timer(stream.get_executor(), limits_.body_timeout);
                    auto on_expiry = [guard, sock = &stream.socket()](boost::system::error_code te) {
                        if (te || guard->done) return;
                        guard->timed_out = true;
                        boost::system::error_code ignored;
                        sock->cancel(ignored);
                    };
                    timer.async_wait(std::move(on_expiry));
                    auto [e, got] = co_await bhttp::async_read_some(stream, buffer, parser, asio::as_tuple(asio::use_awaitable));
                    guard->done = true;
                    timer.cancel();
                    if (e == bhttp::error::need_buffer) e = {};
                    if (guard->timed_out) e = beast::error::timeout;
                    if (e) {
                        body_failed = true;
                        if (e == beast::error::timeout) throw std::runtime_error("timed out waiting for the request body");
                        if (e == bhttp::error::partial_message || e == asio::error::eof) throw std::runtime_error("connection closed before message completed");
                        throw std::runtime_error(e.message());
                    }
                    chunk.resize(chunk.size() - parser.get().body().size);
                    if (!chunk.empty()) co_return chunk;
                }
                co_return std::nullopt;
            };

            Response resp = co_await service_->handle(req);

            if (resp.upgrade) {
                auto up = std::make_unique<UpgradeSocket>(UpgradeSocket{std::move(stream), std::move(buffer), {}, {}});
                up->head = bhttp::request<bhttp::empty_body>(std::move(parser.get().base()));
                up->headers = resp.headers;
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

            // Decided after the drain: a signal may have come in meanwhile.
            if (stopping_) keep_alive = false;
            const bool is_head = req.method == "HEAD";
            bool ok = co_await write_response(stream, resp, version, keep_alive, is_head);
            if (ok && body_left) co_await linger(stream);
            if (!ok || !keep_alive) co_return;
        }
    }

    // After answering a request whose body was left unread: stop sending and read off what the
    // client still sends for a moment, so that closing does not reset the connection before the
    // client has read the answer.
    static awaitable<void> linger(beast::tcp_stream& stream) {
        boost::system::error_code ec;
        stream.socket().shutdown(tcp::socket::shutdown_send, ec);
        std::vector<char> sink(kChunk);
        std::size_t total = 0;
        stream.expires_after(std::chrono::seconds(1));
        while (total < 1024 * 1024) {
            auto [e, n] = co_await stream.async_read_some(asio::buffer(sink), asio::as_tuple(asio::use_awaitable));
            if (e) break;
            total += n;
        }
        stream.expires_never();
    }

    static bool no_length_status(int status) { return status < 200 || status == 204 || status == 304; }

    template <class Msg>
    static void copy_headers(Msg& msg, const Response& resp) {
        for (const auto& [k, v] : resp.headers.items()) msg.insert(k, v);
    }

    // Writes as much of the message as `done` asks for; each write must make progress within the
    // write timeout, so a client that stops reading cannot hold the connection (and shutdown).
    template <class Serializer, class Done>
    awaitable<bool> write_until(beast::tcp_stream& stream, Serializer& sr, Done done) {
        while (!done(sr)) {
            stream.expires_after(limits_.write_timeout);
            auto [we, wn] = co_await bhttp::async_write_some(stream, sr, asio::as_tuple(asio::use_awaitable));
            stream.expires_never();
            if (we) co_return false;
        }
        co_return true;
    }

    template <class Serializer>
    awaitable<bool> write_message(beast::tcp_stream& stream, Serializer& sr, bool header_only) {
        auto header_done = [](Serializer& x) { return x.is_header_done(); };
        auto all_done = [](Serializer& x) { return x.is_done(); };
        if (header_only) {
            sr.split(true);
            co_return co_await write_until(stream, sr, header_done);
        }
        co_return co_await write_until(stream, sr, all_done);
    }

    awaitable<bool> write_response(beast::tcp_stream& stream, Response& resp, unsigned version, bool keep_alive,
                                   bool is_head) {
        boost::system::error_code ec;
        if (resp.file) {
            bhttp::response<bhttp::file_body> msg{static_cast<bhttp::status>(resp.status), version};
            copy_headers(msg, resp);
            if (!is_head) {
                msg.body().open(resp.file->path.c_str(), beast::file_mode::scan, ec);
                if (ec) {
                    // The file vanished between the handler's check and now.
                    Response err = Response::error(ApiError::io(ec.message()));
                    co_return co_await write_response(stream, err, version, false, is_head);
                }
            }
            msg.content_length(resp.file->length);
            msg.keep_alive(keep_alive);
            bhttp::serializer<false, bhttp::file_body> sr{msg};
            co_return co_await write_message(stream, sr, is_head);
        }
        bhttp::response<bhttp::string_body> msg{static_cast<bhttp::status>(resp.status), version};
        copy_headers(msg, resp);
        // The length always describes the body sent; only a HEAD answer may announce another one
        // (the length of what GET would send).
        if (!no_length_status(resp.status) && (!is_head || !resp.headers.has("content-length")))
            msg.content_length(resp.body.size());
        if (no_length_status(resp.status)) msg.erase(bhttp::field::content_length);
        if (!is_head && !no_length_status(resp.status)) msg.body() = std::move(resp.body);
        if (resp.status >= 200) msg.keep_alive(keep_alive);
        bhttp::serializer<false, bhttp::string_body> sr{msg};
        co_return co_await write_message(stream, sr, is_head || no_length_status(resp.status));
    }

    std::shared_ptr<Service> service_;
    asio::io_context& ioc_;
    ConnectionLimits limits_;
    std::atomic<bool> stopping_{false};
    std::atomic<int> active_{0};
    std::mutex mu_;
    std::list<std::shared_ptr<Conn>> conns_;
};

std::string endpoint_text(const tcp::endpoint& ep) {
    auto addr = ep.address();
    if (addr.is_v6()) return "[" + addr.to_string() + "]:" + std::to_string(ep.port());
    return addr.to_string() + ":" + std::to_string(ep.port());
}

}  // namespace

void serve_http(std::shared_ptr<Service> service, const SocketAddr& bind,
                const std::function<void(const std::string&)>& on_bound, ConnectionLimits limits) {
    const unsigned threads = std::max(1u, std::thread::hardware_concurrency());
    asio::io_context ioc(static_cast<int>(threads));

    tcp::endpoint ep(asio::ip::make_address(bind.ip), bind.port);
    tcp::acceptor acceptor(ioc);
    acceptor.open(ep.protocol());
    acceptor.set_option(asio::socket_base::reuse_address(true));
    acceptor.bind(ep);
    acceptor.listen(asio::socket_base::max_listen_connections);
    // Installed before the address is announced, so a signal sent by whoever reads the
    // announcement always takes the graceful path.
    asio::signal_set signals(ioc, SIGINT, SIGTERM);
    on_bound(endpoint_text(acceptor.local_endpoint()));

    auto server = std::make_shared<Server>(service, ioc, limits);

    // The acceptor is touched only on its strand: by the accept loop and by the close at shutdown.
    auto accept_strand = asio::make_strand(ioc);
    asio::co_spawn(accept_strand, server->accept_loop(acceptor), asio::detached);
    asio::co_spawn(
        ioc,
        [&]() -> awaitable<void> {
            co_await signals.async_wait(asio::as_tuple(asio::use_awaitable));
            auto close_acceptor = [&acceptor] {
                boost::system::error_code ec;
                acceptor.close(ec);
            };
            asio::post(accept_strand, close_acceptor);
            server->begin_shutdown();
            // In-flight requests run to their end, however long they take.
            asio::steady_timer tick(ioc);
            while (server->active() > 0) {
                tick.expires_after(std::chrono::milliseconds(10));
                co_await tick.async_wait(asio::as_tuple(asio::use_awaitable));
            }
            // Websocket sessions and background tasks are dropped with the runtime.
            ioc.stop();
        },
        asio::detached);

    // A fault that escapes a handler of the runtime is logged and the thread goes on serving:
    // single connections never end the server.
    auto run = [&ioc] {
        for (;;) {
            try {
                ioc.run();
                return;
            } catch (const std::exception& e) {
                tracer()->error("task failed: {}", e.what());
            } catch (...) {
                tracer()->error("task failed");
            }
        }
    };
    std::vector<std::thread> pool;
    for (unsigned i = 1; i < threads; ++i) pool.emplace_back(run);
    run();
    for (auto& t : pool) t.join();
}

}  // namespace zd::http
