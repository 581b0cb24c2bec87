// What each client address holds of the server's connections and of the allowance for large
// request heads, and the refusals when one is over its share or the server at its cap.
// Internal to the HTTP server: not for handlers or routes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "http/conn.hpp"
#include "security.hpp"

namespace zd::http::detail {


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
    // address holding the most end for it; one holding its part or more makes room from its own,
    // as at the share: its connection idle longest ends; otherwise `conn` is refused. A refused
    // `conn` counts for no address.
    Admission admit(const std::shared_ptr<Conn>& conn, const security::IpAddr& addr, std::optional<std::size_t> cap);

    void leave(Conn& conn);

    bool take_large(const security::IpAddr& addr, std::uint64_t bytes);

    void give_large(const security::IpAddr& addr, std::uint64_t bytes);

private:
    struct Entry {
        std::vector<std::shared_ptr<Conn>> conns;
        std::uint64_t large = 0;
        bool empty() const { return conns.empty() && large == 0; }
    };

    // A connection of `entry` evicted and no longer counted, and whether it was idle: the one idle
    // longest; with none idle and `busy` allowed, a long poll waiting, else the oldest websocket.
    // None when there is none of these (one that changes while it is chosen is passed over).
    static std::pair<std::shared_ptr<Conn>, bool> evict_locked(Entry& entry, bool busy);

    // At the cap, for `entry` of `addr`: below the address's part, a connection of the address
    // holding the most (the next most when that one has nothing to end); at its part or above,
    // its own connection idle longest.
    std::pair<std::shared_ptr<Conn>, bool> evict_for_locked(const security::IpAddr& addr, Entry& entry, std::size_t cap);

    void leave_locked(Conn& conn);

    const std::size_t connections_;
    const std::uint64_t large_;
    std::mutex mu_;
    std::unordered_map<security::IpAddr, Entry, security::IpAddrHash> map_;
};

// What a refused connection's 503 says, and what the log says.
std::string_view refusal_message(Refusal r);
std::string_view refusal_reason(Refusal r);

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

}  // namespace zd::http::detail
