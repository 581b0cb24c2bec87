// The room kept for the health check: which connections get its places, and which give theirs up.
#include "http/health_room.hpp"

#include <sys/socket.h>

#include <array>
#include <cerrno>
#include <optional>
#include <utility>

#include "http/server.hpp"

namespace zd::http::detail {

namespace {

// The first bytes socket `fd` holds unread, read without taking them. `got` as recv gives it: 0
// when its client has gone, below 0 (errno set) when nothing has arrived yet or on an error.
struct Peeked {
    std::array<char, 1024> first;
    ssize_t got;
    std::string_view bytes() const { return {first.data(), got > 0 ? static_cast<std::size_t>(got) : 0}; }
};

Peeked peek_at(int fd) {
    Peeked out;
    out.got = ::recv(fd, out.first.data(), out.first.size(), MSG_PEEK | MSG_DONTWAIT);
    return out;
}

}  // namespace

HealthRoom::Head HealthRoom::peek(int fd) {
    const Peeked p = peek_at(fd);
    if (p.got == 0) return Head::Other;
    return judge(p.bytes());
}

HealthRoom::Head HealthRoom::judge(std::string_view bytes) {
    const auto eol = bytes.find("\r\n");
    const std::string_view line = bytes.substr(0, eol);
    const auto space = line.find(' ');
    if (space == std::string_view::npos) {
        // Still within the method (or nothing yet), unless the line has ended without a target.
        if (eol != std::string_view::npos) return Head::Other;
        return std::string_view("GET").starts_with(line) || std::string_view("HEAD").starts_with(line) ? Head::Maybe
                                                                                                     : Head::Other;
    }
    const std::string_view method = line.substr(0, space);
    if (method != "GET" && method != "HEAD") return Head::Other;
    // The target is known once the line has ended: the same path as the router would see.
    if (eol == std::string_view::npos) return Head::Maybe;
    const std::string_view rest = line.substr(space + 1);
    const auto end = rest.find(' ');
    if (end == std::string_view::npos || split_target(rest.substr(0, end)).first != "/api/health") return Head::Other;
    return bytes.find("\r\n\r\n") != std::string_view::npos ? Head::Health : Head::Maybe;
}

namespace {

// How readily a waiting connection gives its place up, from what its socket holds by now (none:
// a whole health request, which is about to be kept).
std::optional<int> yield_rank(const Conn& conn, int fd) {
    const Peeked p = peek_at(fd);
    if (p.got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return conn.heard.load() ? 1 : 2;
    // Its client has gone.
    if (p.got <= 0) return 0;
    switch (HealthRoom::judge(p.bytes())) {
        case HealthRoom::Head::Health: return std::nullopt;
        case HealthRoom::Head::Other: return 0;
        case HealthRoom::Head::Maybe: return 1;
    }
    return 1;
}

}  // namespace

HealthRoom::Taken HealthRoom::take(const std::shared_ptr<Conn>& conn, int fd, bool health) {
    if (health) conn->room_place.store(Conn::Kept);
    std::lock_guard lock(mu_);
    Taken out;
    if (held_.size() < places_) {
        held_.push_back({conn, fd});
        out.taken = true;
        return out;
    }
    // Each failed try is a connection that has just been kept, so this ends.
    for (std::size_t tries = 0; tries < held_.size(); ++tries) {
        std::size_t best = held_.size();
        std::pair<int, std::int64_t> best_rank{0, 0};
        for (std::size_t i = 0; i < held_.size(); ++i) {
            const Conn& c = *held_[i].conn;
            if (c.room_place.load() != Conn::Waiting) continue;
            const auto rank = yield_rank(c, held_[i].fd);
            if (!rank) continue;
            const std::pair<int, std::int64_t> r{*rank, c.opened};
            if (best == held_.size() || r < best_rank) {
                best = i;
                best_rank = r;
            }
        }
        if (best == held_.size()) return out;
        int expected = Conn::Waiting;
        if (!held_[best].conn->room_place.compare_exchange_strong(expected, Conn::Displaced)) continue;
        out.displaced = std::exchange(held_[best].conn, conn);
        held_[best].fd = fd;
        out.taken = true;
        return out;
    }
    return out;
}

bool HealthRoom::keep(Conn& conn) {
    int expected = Conn::Waiting;
    return conn.room_place.compare_exchange_strong(expected, Conn::Kept) || expected == Conn::Kept;
}

void HealthRoom::give_back(Conn& conn) {
    std::lock_guard lock(mu_);
    for (auto& c : held_) {
        if (c.conn.get() != &conn) continue;
        c = std::move(held_.back());
        held_.pop_back();
        return;
    }
}

}  // namespace zd::http::detail
