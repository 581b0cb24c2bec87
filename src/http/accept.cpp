// Accepting connections: each goes to the next event loop in turn, counted in its address's share
// of the connections; at the cap or over a share it makes room or is refused with 503.
#include <algorithm>
#include <tuple>

#include <boost/asio.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <nlohmann/json.hpp>

#include "http/server_impl.hpp"
#include "log.hpp"

namespace zd::http::detail {

Shares::Admission Shares::admit(const std::shared_ptr<Conn>& conn, const security::IpAddr& addr, std::optional<std::size_t> cap) {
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
        std::tie(out.evicted, out.evicted_idle) = evict_for_locked(addr, entry, *cap);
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

void Shares::leave(Conn& conn) {
    std::lock_guard lock(mu_);
    leave_locked(conn);
}

bool Shares::take_large(const security::IpAddr& addr, std::uint64_t bytes) {
    std::lock_guard lock(mu_);
    auto it = map_.try_emplace(addr).first;
    if (it->second.large + bytes > large_) {
        if (it->second.empty()) map_.erase(it);
        return false;
    }
    it->second.large += bytes;
    return true;
}

void Shares::give_large(const security::IpAddr& addr, std::uint64_t bytes) {
    std::lock_guard lock(mu_);
    auto it = map_.find(addr);
    if (it == map_.end()) return;
    it->second.large -= std::min(bytes, it->second.large);
    if (it->second.empty()) map_.erase(it);
}

std::pair<std::shared_ptr<Conn>, bool> Shares::evict_locked(Entry& entry, bool busy) {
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

std::pair<std::shared_ptr<Conn>, bool> Shares::evict_for_locked(const security::IpAddr& addr, Entry& entry,
                                                                std::size_t cap) {
    const std::size_t held = entry.conns.size();
    std::vector<std::pair<std::size_t, Entry*>> holders;
    for (auto& [a, e] : map_)
        if (!e.conns.empty() && a != addr) holders.emplace_back(e.conns.size(), &e);
    const std::size_t part = cap / (holders.size() + 1);
    // Over its part an address gets nothing of the others, but its keep-alive connections waiting
    // for nothing need not shut its new one out.
    if (held >= part) return evict_locked(entry, false);
    std::sort(holders.begin(), holders.end(), [](const auto& x, const auto& y) { return x.first > y.first; });
    for (auto& [size, e] : holders) {
        // Ending one of an address holding hardly more would only move the lack to it.
        if (size <= held + 1) break;
        auto got = evict_locked(*e, true);
        if (got.first) return got;
    }
    return {nullptr, false};
}

void Shares::leave_locked(Conn& conn) {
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

awaitable<void> Server::accept_loop(tcp::acceptor& acceptor) {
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
        std::optional<Refusal> refusal;
        if (at_cap && (trust_proxy_ || !peer.addr)) refusal = Refusal::Cap;
        auto conn = std::make_shared<Conn>(ex);
        if (!refusal && !trust_proxy_ && peer.addr) refusal = admit(conn, *peer.addr, at_cap);
        if (refusal) {
            // The health check must get in whatever the clients hold, or its timer restarts a
            // healthy server: the room kept for it takes connections from this machine only.
            if (!from_this_machine(sock) || !take_health_room(sock, conn)) {
                refuse(std::move(sock), *refusal, peer.addr);
                continue;
            }
            conn->health_only = refusal;
        }
        open_.fetch_add(1);
        active_.fetch_add(1);
        asio::co_spawn(ex, session(std::move(sock), std::move(conn), std::move(peer)),
                       [self = shared_from_this()](std::exception_ptr) {});
    }
}

bool Server::from_this_machine(const tcp::socket& sock) {
    boost::system::error_code ec, lc;
    const auto remote = sock.remote_endpoint(ec);
    const auto local = sock.local_endpoint(lc);
    return !ec && !lc && remote.address() == local.address();
}

bool Server::take_health_room(tcp::socket& sock, const std::shared_ptr<Conn>& conn) {
    if (limits_.health_reserve == 0) return false;
    // The check sends its request as soon as it has connected, so it has usually arrived by now:
    // anything else is refused without taking a place, and a whole health request cannot be
    // displaced. (A client that has closed without sending anything is refused as well.)
    const auto head = HealthRoom::peek(sock.native_handle());
    if (head == HealthRoom::Head::Other) return false;
    auto taken = health_room_.take(conn, sock.native_handle(), head == HealthRoom::Head::Health);
    if (auto displaced = std::move(taken.displaced)) {
        // Ends its wait for a head; it then sends the refusal it would have got.
        asio::post(displaced->executor, [displaced] {
            boost::system::error_code ec;
            if (displaced->stream) displaced->stream->socket().cancel(ec);
        });
    }
    return taken.taken;
}

awaitable<void> Server::log_refusals() {
    asio::steady_timer timer(co_await asio::this_coro::executor);
    while (!stopping_) {
        timer.expires_after(limits_.refusal_log_interval);
        co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
        refusals_.flush();
    }
}

std::optional<Refusal> Server::admit(const std::shared_ptr<Conn>& conn, const security::IpAddr& addr, bool at_cap) {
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

void Server::refuse(tcp::socket sock, Refusal why, const std::optional<security::IpAddr>& addr) {
    refusals_.note(why, addr.value_or(security::IpAddr::unspecified_v4()));
    auto ex = sock.get_executor();
    asio::co_spawn(ex, refused(std::move(sock), why), asio::detached);
}

awaitable<void> Server::refused(tcp::socket sock, Refusal why) {
    beast::tcp_stream stream(std::move(sock));
    co_await write_busy(stream, refusal_message(why));
}

awaitable<void> Server::refuse_request(beast::tcp_stream& stream, Refusal why, const security::IpAddr& addr) {
    refusals_.note(why, addr);
    co_await write_busy(stream, refusal_message(why));
}

awaitable<void> Server::write_busy(beast::tcp_stream& stream, std::string_view message) {
    nlohmann::ordered_json body;
    body["error"] = "unavailable";
    body["message"] = message;
    Response busy = Response::json_text(503, body.dump());
    busy.headers.set("retry-after", "5");
    stream.expires_after(std::chrono::seconds(1));
    if (co_await write_small(stream, busy, 11, false)) co_await linger(stream);
}

awaitable<void> Server::linger(beast::tcp_stream& stream) {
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

}  // namespace zd::http::detail
