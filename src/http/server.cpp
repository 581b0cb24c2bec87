#include "http/server.hpp"

#include <linux/sockios.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <limits>
#include <list>
#include <mutex>
#include <thread>
#include <tuple>
#include <unordered_map>

#include <boost/asio.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include "blocking.hpp"
#include "http/make_room.hpp"
#include "http/rate_floor.hpp"
#include "http/upgrade.hpp"
#include "log.hpp"
#include "memory_budget.hpp"
#include "temp_file.hpp"

namespace zd::http {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;
using asio::awaitable;

namespace {

// The most one read of a request body takes at once.
constexpr std::size_t kChunk = 64 * 1024;
constexpr std::size_t kIdleBuffer = 8 * 1024;

// Where what a client sends after its answer is read only to be dropped: every connection of a
// loop reads into the same place, so that thousands ended at once hold no buffer each.
std::array<char, kChunk>& dropped_bytes() {
    static thread_local std::array<char, kChunk> sink;
    return sink;
}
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

awaitable<Response> Service::handle(Request& req, Pieces pieces) {
    const auto started = std::chrono::steady_clock::now();
    note_request();
    // Only the path is logged: query strings carry single-use tickets and link signatures.
    tracer()->debug("started processing request method={} path={}", req.method, req.path);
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
    if (pieces == Pieces::Join) resp.join_body();
    const auto ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - started).count();
    if (resp.status >= 500 && resp.status <= 599) {
        tracer()->error("response failed classification=Status code: {} latency={:.0f} ms method={} path={}",
                        status_line_text(resp.status), ms, req.method, req.path);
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

// Shared by a read or write and the timer that bounds it; both run on the connection's loop.
struct ReadGuard {
    bool done = false;
    bool timed_out = false;
};

// Starts `timer`: when it expires before the guard is marked done, the socket's pending
// operations are cancelled (the socket stays open) and `timed_out` records why.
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

std::int64_t ticks_now() { return std::chrono::steady_clock::now().time_since_epoch().count(); }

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

// Why a connection is refused: what its 503 says, and what the log says.
enum class Refusal { Cap, Share, LargeHeads, LargeHeadsShare };

// What each client address holds: its open connections and its room of the allowance for large
// heads. One lock for all: it is taken once when a connection opens or ends, and around a large head.
class Shares {
public:
    Shares(std::size_t connections, std::uint64_t large) : connections_(std::max<std::size_t>(connections, 1)), large_(large) {}

    struct Admission {
        // Why `conn` was not admitted; none when it was.
        std::optional<Refusal> refused;
        // The connection ended to make room, for the caller to end on its loop, and whether it
        // was idle (else it is a long poll or a websocket, asked to end).
        std::shared_ptr<Conn> evicted;
        bool evicted_idle = false;
    };

    // Counts `conn` for `addr` instead of the address it counted for, if another. At the share,
    // the address's connection idle longest makes room; with none idle `conn` is refused. At the
    // connection cap (`cap` given), an address holding fewer than its part of the cap (the cap
    // divided by the addresses holding connections, itself included) has a connection of the
    // address holding the most end for it; otherwise `conn` is refused. A refused `conn` counts
    // for no address.
    Admission admit(const std::shared_ptr<Conn>& conn, const security::IpAddr& addr, std::optional<std::size_t> cap) {
        std::lock_guard lock(mu_);
        if (conn->counted_for == addr) return {};
        leave_locked(*conn);
        auto it = map_.try_emplace(addr).first;
        Entry& entry = it->second;
        Admission out;
        if (entry.conns.size() >= connections_) {
            std::tie(out.evicted, out.evicted_idle) = evict_locked(entry, false);
            if (!out.evicted) out.refused = Refusal::Share;
        } else if (cap) {
            std::tie(out.evicted, out.evicted_idle) = evict_for_locked(addr, entry.conns.size(), *cap);
            if (!out.evicted) out.refused = Refusal::Cap;
        }
        if (out.refused) {
            if (entry.empty()) map_.erase(it);
            return out;
        }
        entry.conns.push_back(conn);
        conn->counted_for = addr;
        return out;
    }

    void leave(Conn& conn) {
        std::lock_guard lock(mu_);
        leave_locked(conn);
    }

    bool take_large(const security::IpAddr& addr, std::uint64_t bytes) {
        std::lock_guard lock(mu_);
        auto it = map_.try_emplace(addr).first;
        if (it->second.large + bytes > large_) {
            if (it->second.empty()) map_.erase(it);
            return false;
        }
        it->second.large += bytes;
        return true;
    }

    void give_large(const security::IpAddr& addr, std::uint64_t bytes) {
        std::lock_guard lock(mu_);
        auto it = map_.find(addr);
        if (it == map_.end()) return;
        it->second.large -= std::min(bytes, it->second.large);
        if (it->second.empty()) map_.erase(it);
    }

private:
    struct Entry {
        std::vector<std::shared_ptr<Conn>> conns;
        std::uint64_t large = 0;
        bool empty() const { return conns.empty() && large == 0; }
    };

    // A connection of `entry` evicted and no longer counted, and whether it was idle: the one idle
    // longest; with none idle and `busy` allowed, a long poll waiting, else the oldest websocket.
    // None when there is none of these (one that changes while it is chosen is passed over).
    static std::pair<std::shared_ptr<Conn>, bool> evict_locked(Entry& entry, bool busy) {
        for (std::size_t tries = 0; tries < entry.conns.size(); ++tries) {
            // Ranked by kind (idle, waiting, websocket), then by age within the kind.
            std::size_t best = entry.conns.size();
            std::pair<int, std::int64_t> best_rank{3, 0};
            for (std::size_t i = 0; i < entry.conns.size(); ++i) {
                const Conn& c = *entry.conns[i];
                std::pair<int, std::int64_t> rank;
                const int phase = c.phase.load();
                if (phase == Conn::Idle) {
                    rank = {0, c.idle_since.load(std::memory_order_relaxed)};
                } else if (busy && phase == Conn::Busy) {
                    const auto doing = c.room->doing();
                    if (doing == MakeRoom::Working) continue;
                    rank = {doing == MakeRoom::WaitingForTime ? 1 : 2, c.opened};
                } else {
                    continue;
                }
                if (rank < best_rank) {
                    best_rank = rank;
                    best = i;
                }
            }
            if (best == entry.conns.size()) return {nullptr, false};
            const bool idle = best_rank.first == 0;
            if (!entry.conns[best]->evict(idle ? Conn::Idle : Conn::Busy)) continue;
            auto victim = std::move(entry.conns[best]);
            entry.conns[best] = std::move(entry.conns.back());
            entry.conns.pop_back();
            victim->counted_for.reset();
            return {std::move(victim), idle};
        }
        return {nullptr, false};
    }

    // At the cap: for an address holding `held`, a connection of the address holding the most
    // (the next most when that one has nothing to end), when `held` is below the address's part.
    std::pair<std::shared_ptr<Conn>, bool> evict_for_locked(const security::IpAddr& addr, std::size_t held,
                                                           std::size_t cap) {
        std::vector<std::pair<std::size_t, Entry*>> holders;
        for (auto& [a, e] : map_)
            if (!e.conns.empty() && a != addr) holders.emplace_back(e.conns.size(), &e);
        const std::size_t part = cap / (holders.size() + 1);
        if (held >= part) return {nullptr, false};
        std::sort(holders.begin(), holders.end(), [](const auto& x, const auto& y) { return x.first > y.first; });
        for (auto& [size, e] : holders) {
            // Ending one of an address holding hardly more would only move the lack to it.
            if (size <= held + 1) break;
            auto got = evict_locked(*e, true);
            if (got.first) return got;
        }
        return {nullptr, false};
    }

    void leave_locked(Conn& conn) {
        if (!conn.counted_for) return;
        auto it = map_.find(*conn.counted_for);
        conn.counted_for.reset();
        if (it == map_.end()) return;
        auto& conns = it->second.conns;
        for (auto& c : conns) {
            if (c.get() != &conn) continue;
            c = std::move(conns.back());
            conns.pop_back();
            break;
        }
        if (it->second.empty()) map_.erase(it);
    }

    const std::size_t connections_;
    const std::uint64_t large_;
    std::mutex mu_;
    std::unordered_map<security::IpAddr, Entry, security::IpAddrHash> map_;
};

std::string_view refusal_message(Refusal r) {
    switch (r) {
        case Refusal::Cap: return "too many open connections, try again";
        case Refusal::Share: return "too many open connections from your address, try again";
        case Refusal::LargeHeads: return "too many large request heads at once, try again";
        case Refusal::LargeHeadsShare: return "too many large request heads from your address at once, try again";
    }
    return {};
}

std::string_view refusal_reason(Refusal r) {
    switch (r) {
        case Refusal::Cap: return "too many open connections";
        case Refusal::Share: return "too many open connections from one address";
        case Refusal::LargeHeads: return "too many large request heads";
        case Refusal::LargeHeadsShare: return "too many large request heads from one address";
    }
    return {};
}

// Refusals, logged without flooding the log: an address's first refusal of a kind at once, then
// one line per address and kind each interval with the count since its last line. A client
// reopening connections as fast as they are refused writes two lines a minute, not thousands.
class RefusalLog {
public:
    void note(Refusal why, const security::IpAddr& addr) {
        bool first = false;
        {
            std::lock_guard lock(mu_);
            auto it = pending_.find(Key{why, addr});
            if (it != pending_.end()) {
                ++it->second;
            } else if (pending_.size() < kMostAddresses) {
                pending_.emplace(Key{why, addr}, 0);
                first = true;
            } else {
                ++others_;
            }
        }
        if (first) write(why, addr.to_string(), 1);
    }

    // Once an interval: the counts since the last lines; an address quiet for a whole interval
    // is forgotten, so that its next refusal is logged at once.
    void flush() {
        std::vector<std::tuple<Refusal, security::IpAddr, std::uint64_t>> lines;
        std::uint64_t others = 0;
        {
            std::lock_guard lock(mu_);
            for (auto it = pending_.begin(); it != pending_.end();) {
                if (it->second == 0) {
                    it = pending_.erase(it);
                    continue;
                }
                lines.emplace_back(it->first.why, it->first.addr, it->second);
                it->second = 0;
                ++it;
            }
            std::swap(others, others_);
        }
        for (const auto& [why, addr, count] : lines) write(why, addr.to_string(), count);
        if (others > 0) tracer()->warn("connections refused: client=(other addresses) count={}", others);
    }

private:
    // Addresses remembered at once; refusals of further ones are counted together.
    static constexpr std::size_t kMostAddresses = 1024;

    struct Key {
        Refusal why;
        security::IpAddr addr;
        friend bool operator==(const Key&, const Key&) = default;
    };
    struct KeyHash {
        std::size_t operator()(const Key& k) const noexcept {
            return security::IpAddrHash{}(k.addr) * 31 + static_cast<std::size_t>(k.why);
        }
    };

    static void write(Refusal why, const std::string& addr, std::uint64_t count) {
        tracer()->warn("{}: refused client={} count={}", refusal_reason(why), addr, count);
    }

    std::mutex mu_;
    std::unordered_map<Key, std::uint64_t, KeyHash> pending_;
    std::uint64_t others_ = 0;
};

std::chrono::milliseconds ceil_ms(std::chrono::nanoseconds d) {
    return std::chrono::ceil<std::chrono::milliseconds>(d);
}

// Cached texts that answers still being written keep alive, each counted once however many
// answers write it. An answer that would go over the bound writes its copy of the text to its
// temporary file instead, so slow readers never keep more than the bound of texts a cache has
// let go.
class TextPins {
public:
    explicit TextPins(std::uint64_t bound) : bound_(bound) {}

    bool pin(const void* key, std::uint64_t bytes) {
        std::lock_guard lock(mu_);
        auto it = map_.find(key);
        if (it != map_.end()) {
            ++it->second.refs;
            return true;
        }
        if (total_ + bytes > bound_) return false;
        map_.emplace(key, Entry{bytes, 1});
        total_ += bytes;
        return true;
    }
    void unpin(const void* key) {
        std::lock_guard lock(mu_);
        auto it = map_.find(key);
        if (it == map_.end() || --it->second.refs > 0) return;
        total_ -= it->second.bytes;
        map_.erase(it);
    }

private:
    struct Entry {
        std::uint64_t bytes;
        std::uint64_t refs;
    };
    std::mutex mu_;
    std::unordered_map<const void*, Entry> map_;
    std::uint64_t total_ = 0;
    const std::uint64_t bound_;
};

// The pins one answer holds, given back when it is done.
class PinSet {
public:
    explicit PinSet(TextPins& pins) : pins_(pins) {}
    PinSet(const PinSet&) = delete;
    PinSet& operator=(const PinSet&) = delete;
    ~PinSet() {
        for (const void* k : keys_) pins_.unpin(k);
    }
    bool pin(const void* key, std::uint64_t bytes) {
        if (!pins_.pin(key, bytes)) return false;
        keys_.push_back(key);
        return true;
    }

private:
    TextPins& pins_;
    std::vector<const void*> keys_;
};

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

// A part of an answer still to be sent: bytes in memory, or a range of the answer's file.
struct Part {
    std::string_view bytes;
    bool in_file = false;
    std::uint64_t offset = 0;
    std::uint64_t length = 0;
};

// Sends what the socket takes at once of `parts`, at most `most` bytes, without waiting. The bytes
// sent; none when the connection failed.
std::optional<std::uint64_t> send_now(int fd, const std::vector<std::string_view>& parts, std::uint64_t most) {
    std::uint64_t sent = 0;
    std::size_t first = 0;
    std::size_t skip = 0;  // bytes of parts[first] already sent
    while (first < parts.size() && sent < most) {
        std::array<iovec, 64> iov{};
        std::size_t n = 0;
        std::uint64_t room = most - sent;
        for (std::size_t i = first; i < parts.size() && n < iov.size() && room > 0; ++i) {
            std::string_view p = parts[i];
            if (i == first) p.remove_prefix(skip);
            if (p.empty()) continue;
            const std::size_t take = static_cast<std::size_t>(std::min<std::uint64_t>(p.size(), room));
            iov[n++] = iovec{const_cast<char*>(p.data()), take};
            room -= take;
        }
        if (n == 0) break;
        msghdr msg{};
        msg.msg_iov = iov.data();
        msg.msg_iovlen = n;
        const ssize_t w = ::sendmsg(fd, &msg, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (w < 0) {
            if (errno == EINTR) continue;
            if (errno == EAGAIN || errno == EWOULDBLOCK) break;
            return std::nullopt;
        }
        sent += static_cast<std::uint64_t>(w);
        // Moves past what went out.
        std::uint64_t left = static_cast<std::uint64_t>(w);
        while (first < parts.size()) {
            const std::uint64_t rest = parts[first].size() - skip;
            if (left < rest) {
                skip += static_cast<std::size_t>(left);
                break;
            }
            left -= rest;
            ++first;
            skip = 0;
        }
    }
    return sent;
}

class Server : public std::enable_shared_from_this<Server> {
public:
    // `loops` each run on one thread; connections are spread over them in turn and stay on theirs.
    Server(std::shared_ptr<Service> service, std::vector<asio::any_io_executor> loops, ConnectionLimits limits)
        : service_(std::move(service)),
          loops_(std::move(loops)),
          limits_(limits),
          pins_(limits.pinned_texts),
          trust_proxy_(service_->state().config->trust_proxy),
          shares_(limits.connections_per_address, limits.large_heads_per_address) {}

    // The peer of a connection: its address (none when it cannot be read) and the text of it.
    struct Peer {
        std::optional<security::IpAddr> addr;
        std::string text;
    };

    awaitable<void> accept_loop(tcp::acceptor& acceptor) {
        std::size_t next = 0;
        for (;;) {
            // Named, not a temporary inside the co_await: GCC 12 can destroy such temporaries twice.
            asio::any_io_executor loop = loops_[next];
            next = (next + 1) % loops_.size();
            auto [ec, sock] = co_await acceptor.async_accept(loop, asio::as_tuple(asio::use_awaitable));
            if (stopping_) co_return;
            if (ec) {
                if (ec == asio::error::operation_aborted) co_return;
                // Out of descriptors and the like: wait briefly rather than spin.
                asio::steady_timer t(acceptor.get_executor(), std::chrono::milliseconds(50));
                co_await t.async_wait(asio::as_tuple(asio::use_awaitable));
                continue;
            }
            // Small answers go out at once rather than waiting for the client's acknowledgement.
            boost::system::error_code nd;
            sock.set_option(tcp::no_delay(true), nd);
            auto ex = sock.get_executor();
            Peer peer;
            if (auto remote = sock.remote_endpoint(nd); !nd) {
                peer.text = remote.address().to_string();
                peer.addr = security::parse_peer(peer.text);
            }
            // Every open connection costs memory and descriptors: beyond the cap a client is told
            // to come back rather than queued, unless another address holds more than its part.
            const bool at_cap = open_.load() >= limits_.max_connections;
            // Without a proxy the peer is the client, and its share is known before anything is
            // read; behind one, the forwarded address is known once a head has been read, and the
            // cap is the proxy's to share out.
            if (at_cap && (trust_proxy_ || !peer.addr)) {
                refuse(std::move(sock), Refusal::Cap, peer.addr);
                continue;
            }
            auto conn = std::make_shared<Conn>(ex);
            if (!trust_proxy_ && peer.addr) {
                if (auto refused = admit(conn, *peer.addr, at_cap)) {
                    refuse(std::move(sock), *refused, peer.addr);
                    continue;
                }
            }
            open_.fetch_add(1);
            active_.fetch_add(1);
            asio::co_spawn(ex, session(std::move(sock), std::move(conn), std::move(peer)),
                           [self = shared_from_this()](std::exception_ptr) {});
        }
    }

    // Refusals are logged at most once an interval per address, until shutdown.
    awaitable<void> log_refusals() {
        asio::steady_timer timer(co_await asio::this_coro::executor);
        while (!stopping_) {
            timer.expires_after(limits_.refusal_log_interval);
            co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
            refusals_.flush();
        }
    }

    // Stop accepting is done by the caller; this closes idle connections and those reading off
    // the rest of an answered body, and marks the rest to close after their current answer.
    void begin_shutdown() {
        stopping_ = true;
        for_each_conn([](Conn& conn) {
            if ((conn.phase.load() == Conn::Idle || conn.draining.load()) && conn.stream) close_socket(*conn.stream);
        });
    }

    // Once the grace period is over: every connection still open is closed, whatever it waits for.
    void close_all() {
        for_each_conn([](Conn& conn) {
            if (conn.stream) close_socket(*conn.stream);
        });
    }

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
    std::optional<Refusal> admit(const std::shared_ptr<Conn>& conn, const security::IpAddr& addr, bool at_cap) {
        auto admission = shares_.admit(conn, addr, at_cap ? std::optional(limits_.max_connections) : std::nullopt);
        if (auto evicted = std::move(admission.evicted)) {
            auto ex = evicted->executor;
            asio::post(ex, [evicted = std::move(evicted), idle = admission.evicted_idle] {
                if (!idle) evicted->room->ask();
                else if (evicted->stream) close_socket(*evicted->stream);
            });
        }
        return admission.refused;
    }

    // A connection refused before anything is read: 503 and close, on the connection's loop.
    void refuse(tcp::socket sock, Refusal why, const std::optional<security::IpAddr>& addr) {
        refusals_.note(why, addr.value_or(security::IpAddr::unspecified_v4()));
        auto ex = sock.get_executor();
        asio::co_spawn(ex, refused(std::move(sock), why), asio::detached);
    }
    awaitable<void> refused(tcp::socket sock, Refusal why) {
        beast::tcp_stream stream(std::move(sock));
        co_await write_busy(stream, refusal_message(why));
    }

    // A refusal once the head has been read: logged, answered 503, and the connection closed.
    awaitable<void> refuse_request(beast::tcp_stream& stream, Refusal why, const security::IpAddr& addr) {
        refusals_.note(why, addr);
        co_await write_busy(stream, refusal_message(why));
    }

    // 503 with `message`, then the connection is closed.
    awaitable<void> write_busy(beast::tcp_stream& stream, std::string_view message) {
        nlohmann::ordered_json body;
        body["error"] = "unavailable";
        body["message"] = message;
        Response busy = Response::json_text(503, body.dump());
        busy.headers.set("retry-after", "5");
        stream.expires_after(std::chrono::seconds(1));
        if (co_await write_small(stream, busy, 11, false)) co_await linger(stream);
    }

    awaitable<void> session(tcp::socket sock, std::shared_ptr<Conn> conn, Peer peer) {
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

    // Waits until the socket has bytes to read, within `wait`; holds no buffer meanwhile. The
    // time it took, or the error (beast::error::timeout when the wait ran out).
    awaitable<boost::system::error_code> wait_readable(beast::tcp_stream& stream, std::chrono::milliseconds wait) {
        asio::steady_timer timer(stream.get_executor(), wait);
        auto guard = cancel_on_expiry(timer, stream.socket());
        auto [e] = co_await stream.socket().async_wait(tcp::socket::wait_read, asio::as_tuple(asio::use_awaitable));
        guard->done = true;
        timer.cancel();
        if (guard->timed_out) co_return beast::error::timeout;
        co_return e;
    }

    awaitable<void> serve_connection(beast::tcp_stream& stream, const std::shared_ptr<Conn>& conn_ptr, const Peer& peer,
                                     bool& counted) {
        Conn& conn = *conn_ptr;
        beast::flat_buffer buffer;
        boost::system::error_code ec;
        // Reads and writes below try the socket first and wait only when it has nothing.
        stream.socket().native_non_blocking(true, ec);
        const auto cost = kLargeHeadCost(limits_.header_bytes);

        for (;;) {
            if (stopping_) co_return;
            // Closed to make room for another connection of its address.
            if (!conn.to_idle()) co_return;
            // A connection waiting for its next request holds no buffer.
            if (buffer.size() == 0) {
                buffer.shrink_to_fit();
                if (auto e = co_await wait_readable(stream, limits_.head_timeout)) co_return;
                if (stopping_) co_return;
                buffer.reserve(kIdleBuffer);
            }
            bhttp::request_parser<bhttp::buffer_body> parser;
            parser.body_limit(boost::none);
            parser.header_limit(limits_.header_bytes);
            // Bounds both an idle keep-alive connection and a head that trickles in.
            stream.expires_after(limits_.head_timeout);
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
            if (trust_proxy_) {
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
            if (stopping_ || conn.phase.load() == Conn::Evicted) keep_alive = false;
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

    // An answer that could not be completed (its client stopped reading, or the floor ended it):
    // a connection with bytes still queued for the client is reset rather than closed, so that
    // the kernel drops them instead of delivering them to a client that does not read.
    static void reset_if_queued(tcp::socket& sock) {
        int queued = 0;
        if (::ioctl(sock.native_handle(), SIOCOUTQ, &queued) != 0 || queued <= 0) return;
        boost::system::error_code ignored;
        sock.set_option(asio::socket_base::linger(true, 0), ignored);
    }

    // A transfer ended for its client's slowness: a warning with the route and the client.
    void warn_ended(const Request& req, std::string_view why, std::uint64_t bytes, std::chrono::nanoseconds active) const {
        const auto ip = security::client_ip_text(service_->state().config->trust_proxy, req.headers.get("x-forwarded-for"),
                                                 req.peer_text);
        tracer()->warn("{}: ended method={} path={} client={} bytes={} seconds={:.1f}", why, req.method, req.path, ip, bytes,
                       std::chrono::duration<double>(active).count());
    }

    // After answering a request whose body was left unread, once the whole answer has been handed
    // to the socket: stop sending, and read and drop what the client still sends, so that closing
    // does not reset the connection before a client that sends its whole body before it reads has
    // read the answer. Within the drain time, until the client closes or sends nothing for the
    // quiet time; the body's floor goes on counting, so a client trickling below it is cut. The
    // connection still counts in its address's share meanwhile; shutdown ends it at once.
    awaitable<void> drain(beast::tcp_stream& stream, Conn& conn, RateFloor& floor, std::chrono::nanoseconds& active,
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

    // After a refusal: stop sending and read off what the client still sends for a moment, so
    // that closing does not reset the connection before the client has read the answer.
    static awaitable<void> linger(beast::tcp_stream& stream) {
        boost::system::error_code ec;
        stream.socket().shutdown(tcp::socket::shutdown_send, ec);
        std::array<char, kChunk>& sink = dropped_bytes();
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

    // The status line and header block of an answer, ready to send. `length` is the
    // Content-Length to announce (none: the handler's own, if any, stands). The connection
    // token follows the keep-alive decision for the protocol version.
    static std::string head_text(const Response& resp, unsigned version, std::optional<std::uint64_t> length,
                                 bool keep_alive) {
        const bool final_answer = resp.status >= 200;
        const bool drop_length = length.has_value() || no_length_status(resp.status);
        std::size_t size = 64;
        for (const auto& [k, v] : resp.headers.items()) size += k.size() + v.size() + 4;
        std::string out;
        out.reserve(size);
        out += "HTTP/";
        out += static_cast<char>('0' + version / 10 % 10);
        out += '.';
        out += static_cast<char>('0' + version % 10);
        out += ' ';
        out += std::to_string(resp.status);
        out += ' ';
        auto reason = bhttp::obsolete_reason(static_cast<bhttp::status>(resp.status));
        out.append(reason.data(), reason.size());
        out += "\r\n";
        for (const auto& [k, v] : resp.headers.items()) {
            if (drop_length && iequals(k, "content-length")) continue;
            out += k;
            out += ": ";
            out += v;
            out += "\r\n";
        }
        if (length) {
            out += "Content-Length: ";
            out += std::to_string(*length);
            out += "\r\n";
        }
        if (final_answer) {
            if (version >= 11 && !keep_alive) out += "Connection: close\r\n";
            if (version < 11 && keep_alive) out += "Connection: keep-alive\r\n";
        }
        out += "\r\n";
        return out;
    }

    // Writes one answer at the client's pace: each write must make progress within the write
    // timeout, and with a floor, the bytes the client took (what was handed to the socket less
    // what still waits in the kernel's queue) must keep above it. Handed bytes alone move in
    // bursts, as the kernel wakes a writer only once much of a large queue has drained, and would
    // make a slow but steady reader look stalled. One timer looks at the answer now and then for
    // its whole write and cancels the pending write when it falls short.
    class Delivery {
    public:
        Delivery(beast::tcp_stream& stream, const ConnectionLimits& limits, bool floor, std::uint64_t handed)
            : stream_(stream),
              limits_(limits),
              floor_(floor ? limits.min_rate_bytes : 0, limits.min_rate_window),
              started_(std::chrono::steady_clock::now()),
              last_progress_(started_),
              handed_(handed),
              timer_(stream.get_executor()) {
            tick_ = std::clamp<std::chrono::nanoseconds>(
                std::min<std::chrono::nanoseconds>(limits.min_rate_window / 8, limits.write_timeout / 4),
                std::chrono::milliseconds(20), std::chrono::seconds(1));
            arm();
        }
        Delivery(const Delivery&) = delete;
        Delivery& operator=(const Delivery&) = delete;
        ~Delivery() {
            *alive_ = false;
            timer_.cancel();
        }

        awaitable<bool> write(std::string_view bytes) {
            while (!bytes.empty()) {
                // A bounded piece per write: a large answer takes turns with the loop's other
                // connections instead of holding it for the copy of megabytes into the socket.
                const std::size_t piece = std::min(bytes.size(), kWritePiece);
                auto [we, wn] = co_await stream_.socket().async_write_some(asio::buffer(bytes.data(), piece),
                                                                           asio::as_tuple(asio::use_awaitable));
                handed_ += wn;
                if (we || failed_) co_return false;
                if (!sample()) co_return false;
                bytes.remove_prefix(wn);
            }
            co_return true;
        }

        // `length` bytes of `fd` from `offset`, from the page cache to the socket without a copy
        // through here.
        awaitable<bool> send_file(int fd, std::uint64_t offset, std::uint64_t length) {
            auto& sock = stream_.socket();
            off_t at = static_cast<off_t>(offset);
            while (length > 0) {
                const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(length, kFilePiece));
                const ssize_t n = ::sendfile(sock.native_handle(), fd, &at, want);
                if (n > 0) {
                    handed_ += static_cast<std::uint64_t>(n);
                    length -= static_cast<std::uint64_t>(n);
                    if (!sample()) co_return false;
                    continue;
                }
                if (n == 0) co_return false;  // the file is shorter than it was
                if (errno == EINTR) continue;
                if (errno != EAGAIN && errno != EWOULDBLOCK) co_return false;
                auto [e] = co_await sock.async_wait(tcp::socket::wait_write, asio::as_tuple(asio::use_awaitable));
                if (e || failed_) co_return false;
            }
            co_return true;
        }

        bool too_slow() const { return too_slow_; }
        std::uint64_t handed() const { return handed_; }
        std::uint64_t taken() const { return taken_; }
        std::chrono::nanoseconds active() const { return std::chrono::steady_clock::now() - started_; }

    private:
        // Brings the figures up to date; false once the answer is under the floor or made no
        // progress for the write timeout.
        bool sample() {
            const auto now = std::chrono::steady_clock::now();
            int queued = 0;
            if (::ioctl(stream_.socket().native_handle(), SIOCOUTQ, &queued) != 0 || queued < 0) queued = 0;
            const std::uint64_t taken = handed_ - std::min<std::uint64_t>(handed_, static_cast<std::uint64_t>(queued));
            const auto active = now - started_;
            if (taken > taken_) {
                taken_ = taken;
                last_progress_ = now;
            }
            floor_.record(active, taken_);
            if (floor_.allowance(active) == std::chrono::nanoseconds::zero()) {
                too_slow_ = true;
                return false;
            }
            return now - last_progress_ < limits_.write_timeout;
        }

        void arm() {
            timer_.expires_after(tick_);
            timer_.async_wait([this, alive = alive_](boost::system::error_code te) {
                if (te || !*alive) return;
                if (!sample()) {
                    failed_ = true;
                    boost::system::error_code ignored;
                    stream_.socket().cancel(ignored);
                    return;
                }
                arm();
            });
        }

        beast::tcp_stream& stream_;
        const ConnectionLimits& limits_;
        RateFloor floor_;
        const std::chrono::steady_clock::time_point started_;
        std::chrono::steady_clock::time_point last_progress_;
        std::uint64_t handed_ = 0;
        std::uint64_t taken_ = 0;
        bool too_slow_ = false;
        bool failed_ = false;
        std::chrono::nanoseconds tick_{};
        asio::steady_timer timer_;
        // A tick still queued when the answer is done finds this false.
        std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
    };

    // Writes the answer. What the socket takes at once goes at once; of the rest, cached texts
    // the answer shares stay where they are (within the bound of pinned texts) and a small rest of
    // its own stays in memory, while anything larger goes to a temporary file. Then the request's
    // charge is handed back, before the client is waited for.
    awaitable<bool> write_answer(beast::tcp_stream& stream, Request& req, Response& resp, unsigned version,
                                 bool keep_alive, bool is_head) {
        if (resp.file) {
            req.charge.release();
            co_return co_await write_file(stream, resp, version, keep_alive, is_head);
        }
        if (resp.headers.has("connection")) {
            req.charge.release();
            co_return co_await write_with_beast(stream, resp, version, keep_alive, is_head);
        }
        // The length always describes the body sent; only a HEAD answer may announce another one
        // (the length of what GET would send).
        std::optional<std::uint64_t> length;
        if (!no_length_status(resp.status) && (!is_head || !resp.headers.has("content-length")))
            length = resp.body_size();
        const bool with_body = !is_head && !no_length_status(resp.status);
        std::string head = head_text(resp, version, length, keep_alive);

        // Every part in order, and whose it is: -1 the answer's own, else the index of a shared piece.
        std::vector<std::string_view> parts{head};
        std::vector<int> owners{-1};
        if (with_body) {
            parts.push_back(resp.body);
            owners.push_back(-1);
            for (std::size_t i = 0; i < resp.more.size(); ++i) {
                parts.push_back(resp.more[i].bytes());
                owners.push_back(resp.more[i].owner ? static_cast<int>(i) : -1);
            }
        }
        auto& sock = stream.socket();
        const auto sent = send_now(sock.native_handle(), parts, kWritePiece);
        if (!sent) {
            req.charge.release();
            co_return false;
        }
        std::uint64_t skip = *sent;
        std::uint64_t own_rest = 0;
        std::uint64_t total = 0;
        for (std::size_t i = 0; i < parts.size(); ++i) {
            const std::uint64_t size = parts[i].size();
            const std::uint64_t done = std::min(skip, size);
            skip -= done;
            if (done < size) {
                parts[i].remove_prefix(static_cast<std::size_t>(done));
                if (owners[i] < 0) own_rest += parts[i].size();
            } else {
                parts[i] = {};
            }
            total += parts[i].size();
        }
        if (total == 0) {
            req.charge.release();
            co_return true;
        }

        // What stays in memory and what goes to the file.
        const bool watched = resp.body_size() >= kWatchedAnswer;
        PinSet pins(pins_);
        const bool own_to_file = own_rest > kAnswerInMemory;
        std::vector<Part> rest;
        std::vector<std::string_view> to_file;
        std::vector<bool> filed(parts.size(), false);
        for (std::size_t i = 0; i < parts.size(); ++i) {
            if (parts[i].empty()) continue;
            bool keep = owners[i] < 0 ? !own_to_file : false;
            if (owners[i] >= 0) {
                const BodyPiece& piece = resp.more[static_cast<std::size_t>(owners[i])];
                keep = pins.pin(piece.owner.get(), piece.shared.size());
            }
            if (keep) {
                rest.push_back(Part{parts[i]});
            } else {
                rest.push_back(Part{{}, true, 0, parts[i].size()});
                to_file.push_back(parts[i]);
                filed[i] = true;
            }
        }
        const bool any_file = !to_file.empty();
        std::optional<TempFile> file;
        if (any_file) {
            std::uint64_t spilled = 0;
            for (auto p : to_file) spilled += p.size();
            // The file counts against the client's share of the disk, as its bodies do.
            const AppState& state = service_->state();
            auto spill = [blobs = state.blobs, client = budget_client(req, state.config->trust_proxy), spilled, &to_file]() {
                TempFile f(blobs.tmp_dir(), blobs.space().hold(client, spilled));
                for (auto p : to_file) f.append(p);
                return f;
            };
            try {
                file.emplace(co_await run_blocking(std::move(spill)));
            } catch (const std::exception& e) {
                // No room on disk for it: the rest stays in memory, counted with the texts kept for
                // slow readers, never with the working memory others wait for. Beyond that bound
                // the answer is dropped and the connection reset, a write's as well as a read's:
                // the write is committed, and its client learns the outcome by reading again.
                if (!pins.pin(&rest, spilled)) {
                    tracer()->warn("answer dropped: no room for its rest on disk nor in memory: {} method={} path={}",
                                   e.what(), req.method, req.path);
                    req.charge.release();
                    boost::system::error_code ignored;
                    sock.set_option(asio::socket_base::linger(true, 0), ignored);
                    co_return false;
                }
                tracer()->warn("answer kept in memory: its temporary file failed: {} method={} path={}", e.what(), req.method,
                               req.path);
                for (std::size_t i = 0, k = 0; i < rest.size(); ++i)
                    if (rest[i].in_file) rest[i] = Part{to_file[k++]};
            }
            if (file) {
                std::uint64_t offset = 0;
                for (auto& p : rest) {
                    if (!p.in_file) continue;
                    p.offset = offset;
                    offset += p.length;
                }
                // What went to the file is no longer needed here: the answer's own texts, and
                // the cached texts it could not pin, which their cache may now let go.
                if (filed[0]) std::string().swap(head);
                if (filed.size() > 1 && filed[1]) std::string().swap(resp.body);
                for (std::size_t i = 2; i < parts.size(); ++i) {
                    if (!filed[i]) continue;
                    BodyPiece& piece = resp.more[i - 2];
                    piece.owner.reset();
                    piece.shared = {};
                    std::string().swap(piece.own);
                }
            }
        }
        std::vector<std::string_view>().swap(to_file);
        req.charge.release();

        // At the client's pace. Small answers keep only the write timeout.
        Delivery out(stream, limits_, watched, *sent);
        bool ok = true;
        for (const Part& p : rest) {
            ok = p.in_file ? co_await out.send_file(file->fd(), p.offset, p.length) : co_await out.write(p.bytes);
            if (!ok) break;
        }
        req.charge.release();
        if (!ok && out.too_slow()) warn_ended(req, "answer read too slowly", out.taken(), out.active());
        co_return ok;
    }

    // Writes every byte of `buffers`; each write must make progress within the write timeout, so
    // a client that stops reading cannot hold the connection (and shutdown). For the small
    // answers the server writes itself and the heads of file answers.
    template <class Buffers>
    awaitable<bool> write_all(beast::tcp_stream& stream, const Buffers& buffers) {
        beast::buffers_suffix<Buffers> rest(buffers);
        while (beast::buffer_bytes(rest) > 0) {
            stream.expires_after(limits_.write_timeout);
            auto [we, wn] = co_await stream.async_write_some(beast::buffers_prefix(kWritePiece, rest),
                                                             asio::as_tuple(asio::use_awaitable));
            stream.expires_never();
            if (we) co_return false;
            rest.consume(wn);
        }
        co_return true;
    }

    // An answer of the server's own (100 Continue, a refused request head): head and body at once.
    awaitable<bool> write_small(beast::tcp_stream& stream, Response& resp, unsigned version, bool keep_alive) {
        resp.join_body();
        std::optional<std::uint64_t> length;
        if (!no_length_status(resp.status)) length = resp.body.size();
        const std::string head = head_text(resp, version, length, keep_alive);
        std::array<asio::const_buffer, 2> bufs{asio::buffer(head), asio::buffer(resp.body)};
        co_return co_await write_all(stream, bufs);
    }

    // Handlers that manage the "connection" header themselves are written through Beast, which
    // merges its tokens with the keep-alive decision.
    awaitable<bool> write_with_beast(beast::tcp_stream& stream, Response& resp, unsigned version, bool keep_alive,
                                     bool is_head) {
        resp.join_body();
        bhttp::response<bhttp::string_body> msg{static_cast<bhttp::status>(resp.status), version};
        for (const auto& [k, v] : resp.headers.items()) msg.insert(k, v);
        if (!no_length_status(resp.status) && (!is_head || !resp.headers.has("content-length")))
            msg.content_length(resp.body.size());
        if (no_length_status(resp.status)) msg.erase(bhttp::field::content_length);
        if (!is_head && !no_length_status(resp.status)) msg.body() = std::move(resp.body);
        if (resp.status >= 200) msg.keep_alive(keep_alive);
        bhttp::serializer<false, bhttp::string_body> sr{msg};
        if (is_head || no_length_status(resp.status)) sr.split(true);
        while (is_head || no_length_status(resp.status) ? !sr.is_header_done() : !sr.is_done()) {
            stream.expires_after(limits_.write_timeout);
            auto [we, wn] = co_await bhttp::async_write_some(stream, sr, asio::as_tuple(asio::use_awaitable));
            stream.expires_never();
            if (we) co_return false;
        }
        co_return true;
    }

    awaitable<bool> write_file(beast::tcp_stream& stream, Response& resp, unsigned version, bool keep_alive,
                               bool is_head) {
        beast::file file;
        boost::system::error_code ec;
        if (!is_head && !resp.file->temp) {
            file.open(resp.file->path.c_str(), beast::file_mode::read, ec);
            if (ec) {
                // The file vanished between the handler's check and now.
                Response err = Response::error(ApiError::io(ec.message()));
                co_return co_await write_small(stream, err, version, false);
            }
        }
        const std::string head = head_text(resp, version, resp.file->length, keep_alive);
        if (is_head || resp.file->length == 0) {
            std::array<asio::const_buffer, 1> only{asio::buffer(head)};
            co_return co_await write_all(stream, only);
        }
        {
            std::array<asio::const_buffer, 1> only{asio::buffer(head)};
            if (!co_await write_all(stream, only)) co_return false;
        }
        // Then the file goes from the page cache to the socket without a copy through here.
        auto& sock = stream.socket();
        sock.native_non_blocking(true, ec);
        if (ec) co_return false;
        const int fd = resp.file->temp ? resp.file->temp->fd() : file.native_handle();
        off_t offset = 0;
        std::uint64_t left = resp.file->length;
        while (left > 0) {
            const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(left, kFilePiece));
            const ssize_t n = ::sendfile(sock.native_handle(), fd, &offset, want);
            if (n > 0) {
                left -= static_cast<std::uint64_t>(n);
                continue;
            }
            // Shorter than announced: the answer cannot be completed, so the connection ends.
            if (n == 0) co_return false;
            if (errno == EINTR) continue;
            if (errno == EINVAL || errno == ENOSYS || errno == EOPNOTSUPP) break;  // no sendfile for this file
            if (errno != EAGAIN && errno != EWOULDBLOCK) co_return false;
            if (!co_await wait_writable(stream)) co_return false;
        }
        if (left == 0) co_return true;
        // Read and write it piece by piece instead.
        std::vector<char> piece(static_cast<std::size_t>(std::min<std::uint64_t>(left, kFilePiece)));
        while (left > 0) {
            const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(left, piece.size()));
            const ssize_t n = ::pread(fd, piece.data(), want, offset);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) co_return false;
            offset += n;
            left -= static_cast<std::uint64_t>(n);
            std::array<asio::const_buffer, 1> bufs{asio::buffer(piece.data(), static_cast<std::size_t>(n))};
            if (!co_await write_all(stream, bufs)) co_return false;
        }
        co_return true;
    }

    // Waits until the socket takes more bytes, within the write timeout.
    awaitable<bool> wait_writable(beast::tcp_stream& stream) {
        asio::steady_timer timer(stream.get_executor(), limits_.write_timeout);
        auto guard = cancel_on_expiry(timer, stream.socket());
        auto [e] = co_await stream.socket().async_wait(tcp::socket::wait_write, asio::as_tuple(asio::use_awaitable));
        guard->done = true;
        timer.cancel();
        co_return !e && !guard->timed_out;
    }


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
    std::mutex mu_;
    std::list<std::shared_ptr<Conn>> conns_;
};

std::string endpoint_text(const tcp::endpoint& ep) {
    auto addr = ep.address();
    if (addr.is_v6()) return "[" + addr.to_string() + "]:" + std::to_string(ep.port());
    return addr.to_string() + ":" + std::to_string(ep.port());
}

// After the grace period: how long requests closed then may take to unwind while work they wait
// for is still under way on the blocking pool or the database, and how long nothing need be
// under way before the rest (waiting only for time) are dropped.
constexpr auto kUnwind = std::chrono::seconds(1);
constexpr auto kQuiet = std::chrono::milliseconds(50);

awaitable<void> pause(asio::steady_timer& tick) {
    tick.expires_after(std::chrono::milliseconds(10));
    co_await tick.async_wait(asio::as_tuple(asio::use_awaitable));
}

// Runs the loop like run(), but after a handler it keeps polling for a fifth of a
// millisecond before it blocks: the answer of a database unit or the next request of a busy
// connection then arrives without a thread wake-up, while an idle loop still sleeps.
void run_spinning(asio::io_context& loop) {
    constexpr auto kSpin = std::chrono::microseconds(200);
    using Clock = std::chrono::steady_clock;
    auto last = Clock::now();
    while (!loop.stopped()) {
        if (loop.poll() > 0) {
            last = Clock::now();
            continue;
        }
        if (Clock::now() - last < kSpin) {
            cpu_relax();
            continue;
        }
        if (loop.run_one() == 0) return;
        last = Clock::now();
    }
}

// The server's event loops, one per thread. A task of one loop may hold objects of another: the
// server's lists keep every connection (and with it its timers) until the last task that holds the
// server lets it go, which may be a task of any loop. So at the end every loop first drops the
// tasks it still holds while all the loops exist, and only then are the loops freed; freeing them
// one by one would let a later loop's tasks free objects whose loop is already gone.
class Loops {
public:
    explicit Loops(unsigned count) {
        for (unsigned i = 0; i < count; ++i) loops_.push_back(std::make_unique<Loop>(1));
    }
    Loops(const Loops&) = delete;
    Loops& operator=(const Loops&) = delete;
    ~Loops() {
        // A task dropped by one loop may hand work to a loop already passed (a charge given back
        // wakes its next waiter there): a second pass drops that too.
        for (int pass = 0; pass < 2; ++pass)
            for (auto& l : loops_) l->shutdown();
        loops_.clear();
    }

    std::size_t size() const { return loops_.size(); }
    asio::io_context& operator[](std::size_t i) { return *loops_[i]; }

    // Leaves the loops in place for the process's end: work still under way on the blocking pool
    // or the database hands its result to a loop when it ends.
    void leave() {
        for (auto& l : loops_) (void)l.release();
        loops_.clear();
    }

private:
    struct Loop : asio::io_context {
        using asio::io_context::io_context;
        using asio::io_context::shutdown;
    };
    std::vector<std::unique_ptr<Loop>> loops_;
};

}  // namespace

bool serve_http(std::shared_ptr<Service> service, const SocketAddr& bind,
                const std::function<void(const std::string&)>& on_bound, ConnectionLimits limits) {
    const unsigned threads = std::max(1u, std::thread::hardware_concurrency());
    // One single-threaded event loop per thread: a connection lives on one loop, so its
    // completions never wake another thread and need no strand.
    // Declared first, so that everything below that belongs to a loop is gone before the loops.
    Loops loops(threads);
    std::vector<asio::any_io_executor> executors;
    for (unsigned i = 0; i < threads; ++i) executors.push_back(loops[i].get_executor());
    asio::io_context& main_loop = loops[0];

    tcp::endpoint ep(asio::ip::make_address(bind.ip), bind.port);
    tcp::acceptor acceptor(main_loop);
    acceptor.open(ep.protocol());
    acceptor.set_option(asio::socket_base::reuse_address(true));
    acceptor.bind(ep);
    acceptor.listen(asio::socket_base::max_listen_connections);
    // Installed before the address is announced, so a signal sent by whoever reads the
    // announcement always takes the graceful path.
    asio::signal_set signals(main_loop, SIGINT, SIGTERM);
    on_bound(endpoint_text(acceptor.local_endpoint()));

    // Each connection may hold a descriptor or two beside its socket (a body or an answer in a
    // temporary file): the cap must fit the process's limit, raised as far as it may be.
    rlimit files{};
    if (::getrlimit(RLIMIT_NOFILE, &files) == 0) {
        if (files.rlim_cur < files.rlim_max) {
            files.rlim_cur = files.rlim_max;
            ::setrlimit(RLIMIT_NOFILE, &files);
            ::getrlimit(RLIMIT_NOFILE, &files);
        }
        const std::uint64_t fits = files.rlim_cur > 256 ? (files.rlim_cur - 256) / 3 : 1;
        if (fits < limits.max_connections) {
            tracer()->warn("open files limited to {}: at most {} connections instead of {}", files.rlim_cur, fits,
                           limits.max_connections);
            limits.max_connections = static_cast<std::size_t>(fits);
        }
    }
    auto server = std::make_shared<Server>(service, executors, limits);

    // A loop without connections must keep running until shutdown.
    std::vector<asio::executor_work_guard<asio::io_context::executor_type>> keep;
    for (std::size_t i = 0; i < loops.size(); ++i) keep.push_back(asio::make_work_guard(loops[i]));

    // The acceptor is touched only on the main loop: by the accept loop and by the close at shutdown.
    // Work handed to the blocking pool or the database thread, whose result is still to come back
    // to a loop.
    const Db& db = service->state().db;
    auto work_in_flight = [&db] { return blocking_in_flight() > 0 || db.units_in_flight() > 0; };

    asio::co_spawn(main_loop, server->accept_loop(acceptor), asio::detached);
    asio::co_spawn(main_loop, server->log_refusals(), asio::detached);
    asio::co_spawn(
        main_loop,
        [&]() -> awaitable<void> {
            co_await signals.async_wait(asio::as_tuple(asio::use_awaitable));
            boost::system::error_code ec;
            acceptor.close(ec);
            server->begin_shutdown();
            // Requests in progress may finish within the grace period; then whatever is left
            // (a slow client, a long poll, work waiting for its turn) is closed.
            using Clock = std::chrono::steady_clock;
            const auto deadline = Clock::now() + limits.shutdown_grace;
            asio::steady_timer tick(main_loop);
            while (server->active() > 0 && Clock::now() < deadline) co_await pause(tick);
            if (server->active() > 0) {
                tracer()->warn("shutdown: closing {} requests still in progress after {} ms", server->active(),
                               limits.shutdown_grace.count());
                // Their connections are closed and their waits for memory ended, so that they
                // unwind. Those waiting for the blocking pool or the database get a moment for
                // it to come back; those waiting only for time (a long poll) are dropped with the
                // loops, once nothing is under way.
                server->close_all();
                service->state().budget.cancel_waiting();
                const auto unwound = Clock::now() + kUnwind;
                auto quiet_since = Clock::now();
                while (server->active() > 0 && Clock::now() < unwound) {
                    if (work_in_flight()) quiet_since = Clock::now();
                    else if (Clock::now() - quiet_since >= kQuiet) break;
                    co_await pause(tick);
                }
            }
            // Websocket sessions and background tasks are dropped with the runtime.
            for (std::size_t i = 0; i < loops.size(); ++i) loops[i].stop();
        },
        asio::detached);

    // A fault that escapes a handler of the runtime is logged and the thread goes on serving:
    // single connections never end the server.
    auto run = [](asio::io_context& loop) {
        for (;;) {
            try {
                run_spinning(loop);
                return;
            } catch (const std::exception& e) {
                tracer()->error("task failed: {}", e.what());
            } catch (...) {
                tracer()->error("task failed");
            }
        }
    };
    std::vector<std::thread> pool;
    for (unsigned i = 1; i < threads; ++i) pool.emplace_back(run, std::ref(loops[i]));
    run(main_loop);
    for (auto& t : pool) t.join();
    if (!work_in_flight()) {
        // Requests that waited for memory were dropped with their loops' tasks; their places in
        // the budget's queues go too, since the budget outlives the loops.
        service->state().budget.cancel_waiting();
        return true;
    }
    // Work still under way (a large text being built, a transaction) hands its result to a loop
    // when it ends: the loops, and the tasks waiting in them, are left for the process's end
    // instead of being freed under it.
    tracer()->warn("shutdown: {} tasks of the blocking pool and {} of the database still under way", blocking_in_flight(),
                   db.units_in_flight());
    loops.leave();
    return false;
}

}  // namespace zd::http
